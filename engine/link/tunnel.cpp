#include <atomic>
#include <deque>
#include <mutex>

#include "base/format.h"
#include "base/deadline.h"
#include "engine/link/protocol.h"
#include "engine/link/tunnelclient.h"

namespace nuvani::engine {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int socketBuffer = 1 << 20;
constexpr int openAttempts = 2;

base::Error tunnelClosed() {
    static const base::Error err = base::Error::New("tunnel closed");
    return err;
}

struct Pooled {
    tcp::socket c;
    Clock::time_point t;
};

// Everything the filler shares with Open and Close. The filler holds it, so it outlives the
// public Client object until the filler has ended.
struct Core {
    Core(asio::any_io_executor e, const ClientLimits& l) : strand(asio::make_strand(e)), limits(l), room(strand), pause(strand) {}

    asio::strand<asio::any_io_executor> strand;
    ClientLimits limits;
    std::string addr;
    tcp::endpoint ep;
    base::Error addrErr;
    base::Token token;

    std::mutex mu;
    std::deque<Pooled> pool;  // under mu

    std::atomic<bool> closed{false};
    // Off once a queued connection could not be handed to another executor (Windows before 8.1
    // cannot): each open then connects for itself and nothing is queued.
    std::atomic<bool> pooling{true};
    std::atomic<bool> framed{true};
    std::atomic<bool> early{true};

    // Both touched on the strand only: `room` wakes the filler when Open took a connection or
    // Close ran, `pause` is its wait after a failed connect.
    asio::steady_timer room;
    asio::steady_timer pause;
};

void closeQuietly(tcp::socket& s) {
    std::error_code ec;
    s.close(ec);
}

// Connects to the forward on the calling coroutine's executor.
asio::awaitable<base::Result<tcp::socket>> rawDial(Core& c) {
    if (c.addrErr) co_return c.addrErr;
    auto ex = co_await asio::this_coro::executor;
    auto sock = std::make_shared<tcp::socket>(ex);
    auto connect = [](std::shared_ptr<tcp::socket> s, tcp::endpoint ep) -> asio::awaitable<std::error_code> {
        auto [ec] = co_await s->async_connect(ep, base::asTuple);
        co_return ec;
    };
    auto r = co_await base::withTimeout(connect(sock, c.ep), c.limits.connect);
    std::error_code ec = r ? *r : make_error_code(asio::error::timed_out);
    if (ec) {
        closeQuietly(*sock);
        co_return base::errorf("connect %s: %w", c.addr, ioError("dial", ec));
    }
    std::error_code ignored;
    sock->set_option(tcp::no_delay(true), ignored);
    sock->set_option(asio::socket_base::receive_buffer_size(socketBuffer), ignored);
    sock->set_option(asio::socket_base::send_buffer_size(socketBuffer), ignored);
    co_return std::move(*sock);
}

// Moves a queued socket (bound to the filler's strand) onto the caller's executor. `unsupported`
// is set when the system cannot move sockets at all.
base::Result<tcp::socket> rehome(tcp::socket s, const asio::any_io_executor& ex, bool& unsupported) {
    std::error_code ec;
    auto proto = s.local_endpoint(ec).protocol();
    if (ec) return ioError("queued connection", ec);
    auto fd = s.release(ec);
    if (ec == asio::error::operation_not_supported) unsupported = true;
    if (ec) return ioError("queued connection", ec);
    tcp::socket out(ex);
    out.assign(proto, fd, ec);
    if (ec) {
        std::error_code ignored;
        s.assign(proto, fd, ignored);  // closed with `s`
        return ioError("queued connection", ec);
    }
    return out;
}

asio::awaitable<void> fill(std::shared_ptr<Core> c) {
    while (!c->closed && c->pooling) {
        auto r = co_await rawDial(*c);
        if (!r) {
            c->pause.expires_after(c->limits.fillPause);
            co_await c->pause.async_wait(base::asTuple);
            continue;
        }
        for (;;) {
            {
                std::lock_guard lk(c->mu);
                // Checked under the lock so that Close's drain, which follows its flag, sees
                // every connection pushed before it.
                if (c->closed || !c->pooling) break;
                if (c->pool.size() < c->limits.capacity) {
                    c->pool.push_back(Pooled{std::move(*r), Clock::now()});
                    break;
                }
            }
            c->room.expires_at(Clock::time_point::max());
            co_await c->room.async_wait(base::asTuple);
        }
        if ((c->closed || !c->pooling) && r.ok() && r->is_open()) closeQuietly(*r);
    }
}

// One attempt's exchange: the request, then the status byte. With an early sender, the flow's
// first bytes follow the request while the status is awaited; `sent` is what they came to.
asio::awaitable<base::Result<int>> readStatus(std::shared_ptr<tcp::socket> s, OpenAnswer* answer) {
    std::uint8_t status = 0;
    auto [ec, m] = co_await asio::async_read(*s, asio::buffer(&status, 1), base::asTuple);
    if (answer) {
        answer->done = true;
        answer->timer.cancel();
    }
    if (ec) co_return ioError("read open status", ec);
    co_return int{status};
}

asio::awaitable<base::Result<int>> exchange(std::shared_ptr<tcp::socket> s, OpenRequest req, EarlySender* early,
                                            std::size_t* sent) {
    using namespace asio::experimental::awaitable_operators;
    auto [ec, n] = co_await asio::async_write(*s, asio::buffer(req.bytes.data(), req.size), base::asTuple);
    if (ec) co_return ioError("write open request", ec);
    if (!early) co_return co_await readStatus(s, nullptr);
    // The sender stops only between frames, when the answer is in; the status read is never
    // cancelled by it. Both end before this returns.
    OpenAnswer answer(co_await asio::this_coro::executor);
    auto [status, k] = co_await (readStatus(s, &answer) && early->send(*s, answer));
    *sent = k;
    co_return status;
}

class TunnelClient : public Client {
public:
    explicit TunnelClient(std::shared_ptr<Core> c) : c_(std::move(c)) {}
    ~TunnelClient() override { Close(); }

    asio::awaitable<base::Result<tcp::socket>> Open(FlowKind kind, tcp::endpoint dest) override {
        if (kind == FlowKind::TCPFramed && !c_->framed) kind = FlowKind::TCP;
        auto r = co_await open(kind, dest);
        if (kind == FlowKind::TCPFramed && statusOf(r.error()) == statusBadRequest) {
            // A phone app without framed TCP: plain TCP for the rest of this client's life.
            c_->framed = false;
            r = co_await open(FlowKind::TCP, dest);
        }
        co_return r;
    }

    bool FramedTCP() const override { return c_->framed; }

    asio::awaitable<base::Result<OpenedTCP>> OpenTCP(tcp::endpoint dest, EarlySender* early) override {
        if (early && c_->early) {
            std::size_t sent = 0;
            auto r = co_await open(FlowKind::TCPEarly, dest, early, &sent);
            if (r) co_return OpenedTCP{std::move(*r), FlowKind::TCPEarly, sent};
            if (statusOf(r.error()) != statusBadRequest) co_return r.error();
            // A phone app from before early data: framed (or plain) opens from now on. The
            // bytes it refused are still the flow's, sent again below.
            c_->early = false;
        }
        co_return co_await Client::OpenTCP(dest, nullptr);
    }

    void Close() override {
        bool was = false;
        if (!c_->closed.compare_exchange_strong(was, true)) return;
        asio::post(c_->strand, [c = c_] {
            c->room.cancel();
            c->pause.cancel();
        });
        std::deque<Pooled> drained;
        {
            std::lock_guard lk(c_->mu);
            drained.swap(c_->pool);
        }
        for (auto& p : drained) closeQuietly(p.c);
    }

private:
    // A queued connection younger than the freshness limit (older ones are closed on the way),
    // or a new one.
    asio::awaitable<base::Result<tcp::socket>> get(bool fresh) {
        auto ex = co_await asio::this_coro::executor;
        while (!fresh && c_->pooling) {
            std::optional<Pooled> p;
            std::size_t left = 0;
            {
                std::lock_guard lk(c_->mu);
                if (c_->pool.empty()) break;
                p.emplace(std::move(c_->pool.front()));
                c_->pool.pop_front();
                left = c_->pool.size();
            }
            // The filler, which runs on another thread, is woken once half the queue is used
            // rather than for every connection taken: waking a thread costs more than a flow's
            // share of the refill.
            if (left <= c_->limits.capacity / 2) asio::post(c_->strand, [c = c_] { c->room.cancel(); });
            if (Clock::now() - p->t >= c_->limits.freshness) {
                closeQuietly(p->c);
                continue;
            }
            bool unsupported = false;
            auto r = rehome(std::move(p->c), ex, unsupported);
            if (r) co_return r;
            if (unsupported) {
                // The filler ends at its next turn; what it queued is closed here.
                c_->pooling = false;
                std::deque<Pooled> drained;
                {
                    std::lock_guard lk(c_->mu);
                    drained.swap(c_->pool);
                }
                for (auto& q : drained) closeQuietly(q.c);
            }
        }
        co_return co_await rawDial(*c_);
    }

    asio::awaitable<base::Result<tcp::socket>> open(FlowKind kind, const tcp::endpoint& dest,
                                                     EarlySender* early = nullptr, std::size_t* sent = nullptr) {
        if (c_->closed) co_return tunnelClosed();
        const OpenRequest req = encodeOpen(kind, dest, c_->token);
        base::Error last;
        for (int attempt = 0; attempt < openAttempts; ++attempt) {
            auto got = co_await get(attempt > 0);
            if (!got) co_return got.error();
            auto sock = std::make_shared<tcp::socket>(std::move(*got));
            // The retry goes without early bytes: a phone app that refuses the kind may reset a
            // connection that still holds unread bytes, and the reset can overtake its answer
            // (Windows drops received data on a reset), so only a clean retry is sure to hear it.
            if (attempt > 0 && sent) *sent = 0;
            auto r = co_await base::withTimeout(exchange(sock, req, attempt == 0 ? early : nullptr, sent),
                                          c_->limits.openDeadline);
            if (!r) {
                last = ioError("read open status", make_error_code(asio::error::timed_out));
            } else if (!r->ok()) {
                last = r->error();
            } else if (r->value() != 0) {
                closeQuietly(*sock);
                co_return makeStatusError(static_cast<std::uint8_t>(r->value()));
            } else {
                co_return std::move(*sock);
            }
            closeQuietly(*sock);
        }
        co_return last;
    }

    std::shared_ptr<Core> c_;
};

}  // namespace

std::shared_ptr<Client> NewClientWithLimits(asio::any_io_executor ex, const std::string& addr, const base::Token& token,
                                  const ClientLimits& limits) {
    auto c = std::make_shared<Core>(ex, limits);
    c->addr = addr;
    c->token = token;
    auto colon = addr.rfind(':');
    std::error_code ec;
    asio::ip::address ip;
    unsigned long port = 0;
    if (colon != std::string::npos) {
        ip = asio::ip::make_address(addr.substr(0, colon), ec);
        char* end = nullptr;
        port = std::strtoul(addr.c_str() + colon + 1, &end, 10);
        if (!ec && (*end != '\0' || end == addr.c_str() + colon + 1 || port > 65535)) ec = make_error_code(asio::error::invalid_argument);
    } else {
        ec = make_error_code(asio::error::invalid_argument);
    }
    if (ec)
        c->addrErr = base::errorf("tunnel address %q: %w", addr, ioError("parse", ec));
    else
        c->ep = tcp::endpoint(ip, static_cast<unsigned short>(port));
    asio::co_spawn(c->strand, fill(c), asio::detached);
    return std::make_shared<TunnelClient>(std::move(c));
}

std::shared_ptr<Client> NewClient(asio::any_io_executor ex, const std::string& addr, const base::Token& token) {
    return NewClientWithLimits(std::move(ex), addr, token, ClientLimits{});
}

}  // namespace nuvani::engine
