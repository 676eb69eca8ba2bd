#include "engine/traffic/handler.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "engine/policy/dnsfilter.h"
#include "engine/traffic/engine.h"
#include "engine/policy/policy.h"
#include "engine/link/protocol.h"
#include "platform/fdlimit.h"

namespace nuvani::engine {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
// A relayed upload write takes at most this much of the queued bytes at once.
constexpr std::size_t kUploadBatch = 256 * 1024;
// Echo replies are small; a larger one is gathered across reads.
constexpr std::size_t kEchoReadBuffer = 2048;
// How long a write the stack refused for lack of memory waits before it is tried again.
constexpr auto kStackRetry = std::chrono::milliseconds(10);
// An echo frame starts with the request's identifier and sequence number.
constexpr std::size_t kEchoIdSeq = 4;

// The process-wide pool of 64 KiB relay buffers, reused across flows.
class BufferPool {
public:
    std::unique_ptr<std::uint8_t[]> get() {
        std::lock_guard lock(mu_);
        if (free_.empty()) return std::make_unique<std::uint8_t[]>(kRelayBuffer);
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void put(std::unique_ptr<std::uint8_t[]> b) {
        std::lock_guard lock(mu_);
        // Keep no more than a burst's worth; the rest goes back to the allocator.
        if (free_.size() < 256) free_.push_back(std::move(b));
    }

private:
    std::mutex mu_;
    std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

BufferPool& relayBuffers() {
    static BufferPool pool;
    return pool;
}

struct PooledBuffer {
    PooledBuffer() : p(relayBuffers().get()) {}
    ~PooledBuffer() { relayBuffers().put(std::move(p)); }
    std::uint8_t* data() { return p.get(); }
    std::unique_ptr<std::uint8_t[]> p;
};

tcp::endpoint endpointOf(const AddrPort& a) { return {a.addr, a.port}; }

// Counts a flow in one of the active gauges for as long as it lives, whichever way it ends (a
// flow ended with its client leaves by cancellation, past its own clean-up code).
struct activeGauge {
    explicit activeGauge(std::atomic<std::int64_t>& n) : n(n) { n.fetch_add(1, std::memory_order_relaxed); }
    ~activeGauge() { n.fetch_sub(1, std::memory_order_relaxed); }
    activeGauge(const activeGauge&) = delete;
    activeGauge& operator=(const activeGauge&) = delete;
    std::atomic<std::int64_t>& n;
};

std::int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Returns once `last` (nanoseconds, as nowNanos) is more than `idle` ago, checked every second:
// the end of an association nobody uses.
asio::awaitable<void> idleFor(const std::atomic<std::int64_t>& last, std::chrono::nanoseconds idle) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
        tick.expires_after(std::chrono::seconds(1));
        auto [ec] = co_await tick.async_wait(tuple);
        if (ec) co_return;
        if (nowNanos() - last.load(std::memory_order_relaxed) > idle.count()) co_return;
    }
}

// The counting writer's accounting and pacing: every relayed chunk waits on the limits that
// apply, then its bytes are added to the totals and the owner's counters.
struct meter {
    std::atomic<std::uint64_t>* total;
    std::atomic<std::uint64_t>* app;
    policy* limit;                       // the overall (download) limit, or null
    std::shared_ptr<ownerLimit> owner;  // the owner's limit, or null
    bool up;

    // Sleeps this flow (a timer on the loop, nothing else waits) for as long as the limits ask.
    asio::awaitable<void> pace(std::size_t n) {
        std::chrono::nanoseconds delay{0};
        if (limit) {
            auto bps = limit->rateBps.load(std::memory_order_relaxed);
            if (bps > 0) delay = std::max(delay, limit->limiter.reserve(n, bps));
        }
        if (owner) {
            auto bps = owner->bps.load(std::memory_order_relaxed);
            if (bps > 0) delay = std::max(delay, owner->bucket(up).reserve(n, bps));
        }
        if (delay.count() > 0) {
            asio::steady_timer t(co_await asio::this_coro::executor, delay);
            co_await t.async_wait(tuple);
        }
    }
    void count(std::size_t n) {
        total->fetch_add(n, std::memory_order_relaxed);
        app->fetch_add(n, std::memory_order_relaxed);
    }
};

// Application to far side. A clean end (the application's FIN) is passed on as a half-close:
// a 0-length frame on a framed stream, a shutdown of the sending side otherwise. An error closes
// both sides.
asio::awaitable<void> pipeUp(std::shared_ptr<stack::TcpConn> conn, tcp::socket& remote, meter m, bool framed) {
    std::vector<asio::const_buffer> bufs;
    std::array<std::uint8_t, frameHeaderSize> hdr{};
    for (;;) {
        co_await conn->waitReadable();
        if (conn->queued() > 0) {
            std::size_t n = conn->peek(framed ? maxFramePayload : kUploadBatch, bufs);
            co_await m.pace(n);
            if (framed) {
                hdr = *frameHeader(n);
                bufs.insert(bufs.begin(), asio::buffer(hdr));
            }
            auto [ec, w] = co_await asio::async_write(remote, bufs, tuple);
            if (ec) break;
            m.count(n);
            conn->consume(n);
            continue;
        }
        if (conn->failed()) break;
        if (conn->finished()) {
            std::error_code ec;
            if (framed) {
                hdr = *frameHeader(0);
                auto [wec, w] = co_await asio::async_write(remote, asio::buffer(hdr), tuple);
                ec = wec;
            } else {
                remote.shutdown(tcp::socket::shutdown_send, ec);
            }
            if (!ec) co_return;
            break;
        }
    }
    std::error_code ignore;
    remote.close(ignore);
    conn->close();
}

// Hands every byte of `data` to the application's side of the flow, waiting for room as often as
// it takes, and counts each part as the stack takes it. The room that sized the read may have
// shrunk during the read or the pacing (other flows grew the shared budget), so a write can take
// less than asked: the rest is kept and written once the application has acknowledged enough.
// False when the flow failed first; its bytes then go nowhere, and the flow ends with a reset.
asio::awaitable<bool> deliver(stack::TcpConn& conn, std::span<const std::uint8_t> data, meter& m) {
    while (!data.empty()) {
        std::size_t n = conn.write(data);
        if (n > 0) {
            conn.flush();
            m.count(n);
            data = data.subspan(n);
            continue;
        }
        if (conn.failed()) co_return false;
        if (conn.writable() > 0) {
            // Room by the budget, but the stack could not take even a segment (its memory ran
            // short): try again shortly rather than spin on the loop.
            asio::steady_timer retry(co_await asio::this_coro::executor, kStackRetry);
            co_await retry.async_wait(tuple);
        } else {
            co_await conn.waitWritable();
        }
        if (conn.failed()) co_return false;
    }
    co_return true;
}

// Far side to application. The far side's end becomes a FIN after the queued bytes; a framed
// stream that stops without its 0-length frame was cut, and the application sees a reset.
asio::awaitable<void> pipeDown(std::shared_ptr<stack::TcpConn> conn, tcp::socket& remote, meter m, bool framed) {
    FrameDecoder frames;
    bool clean = false, cut = false;
    for (;;) {
        co_await conn->waitWritable();
        if (conn->failed()) break;
        // A buffer is taken only once bytes are there, and given back with them: thousands of
        // idle flows hold none.
        auto [wec] = co_await remote.async_wait(tcp::socket::wait_read, tuple);
        if (wec || conn->failed()) break;
        std::size_t room = std::min(conn->writable(), kRelayBuffer);
        if (room == 0) continue;
        PooledBuffer buf;
        auto [ec, n] = co_await remote.async_read_some(asio::buffer(buf.data(), room), tuple);
        if (ec) {
            if (ec == asio::error::eof) (framed ? cut : clean) = true;
            break;
        }
        if (conn->failed()) break;
        if (!framed) {
            co_await m.pace(n);
            if (!co_await deliver(*conn, std::span<const std::uint8_t>(buf.data(), n), m)) break;
            continue;
        }
        // Frames: the payloads are moved together at the front of the buffer for the
        // application; the 0-length frame is the far side's end.
        std::span<const std::uint8_t> in(buf.data(), n);
        std::size_t payload = 0;
        bool end = false;
        while (auto piece = frames.next(in)) {
            if (piece->empty) {
                end = true;
                break;
            }
            std::memmove(buf.data() + payload, piece->bytes.data(), piece->bytes.size());
            payload += piece->bytes.size();
        }
        if (payload > 0) {
            co_await m.pace(payload);
            if (!co_await deliver(*conn, std::span<const std::uint8_t>(buf.data(), payload), m)) break;
        }
        if (end) {
            clean = true;
            break;
        }
    }
    if (clean) {
        conn->shutdownWrite();
        co_return;
    }
    std::error_code ignore;
    remote.close(ignore);
    if (cut) {
        conn->abort();
    } else {
        conn->close();
    }
}

// The application's first bytes, framed behind the open request while the phone connects. They
// stay queued in the stack until the phone accepts, so that a retry on another connection, or a
// phone that refuses early data, gets them again; only then are they consumed and counted.
class earlyBytes : public EarlySender {
public:
    earlyBytes(stack::TcpConn& conn, meter pacing) : conn_(conn), pacing_(std::move(pacing)) {}

    asio::awaitable<std::size_t> send(tcp::socket& s, OpenAnswer& answer) override {
        std::size_t sent = 0;
        std::vector<asio::const_buffer> bufs;
        std::array<std::uint8_t, frameHeaderSize> hdr{};
        for (;;) {
            if (answer.done || conn_.failed()) co_return sent;
            if (conn_.queued() > sent) {
                std::size_t n = conn_.peek(maxFramePayload, bufs, sent);
                co_await pacing_.pace(n);
                hdr = *frameHeader(n);
                bufs.insert(bufs.begin(), asio::buffer(hdr));
                auto [ec, w] = co_await asio::async_write(s, bufs, tuple);
                if (ec) co_return sent;
                sent += n;
                continue;
            }
            // The application's FIN goes after the status, with the rest of the flow.
            if (conn_.finReceived()) {
                if (!answer.done) co_await answer.timer.async_wait(tuple);
                co_return sent;
            }
            co_await (conn_.waitReadable(sent) || answer.timer.async_wait(tuple));
        }
    }

private:
    stack::TcpConn& conn_;
    meter pacing_;
};

}  // namespace

namespace {
// "192.0.2.1:443", "[2001:db8::1]:443"
std::string textOf(const AddrPort& a) {
    if (a.addr.is_v6()) return base::strprintf("[%s]:%d", a.addr.to_string(), a.port);
    return base::strprintf("%s:%d", a.addr.to_string(), a.port);
}
}  // namespace

AddrPort toAddrPort(std::span<const std::uint8_t> addr, std::uint16_t port) {
    AddrPort a;
    a.port = port;
    if (addr.size() == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(addr.begin(), addr.end(), b.begin());
        a.addr = asio::ip::address_v4(b);
        a.valid = true;
    } else if (addr.size() == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(addr.begin(), addr.end(), b.begin());
        asio::ip::address_v6 v6(b);
        if (v6.is_v4_mapped()) {
            a.addr = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
        } else {
            a.addr = v6;
        }
        a.valid = true;
    }
    return a;
}

// The worker pool's side of the hop below. A plain coroutine function with its arguments by
// value: capturing lambdas handed to co_spawn are destroyed wrongly by this compiler.
namespace {
asio::awaitable<std::optional<PhysicalInterface>> lookupPhysical(std::string adapter) {
    co_return physicalInterface(adapter);
}
}  // namespace

// A flow's per-application counters, for a flow that goes on before its owner is known (a DNS
// query): what is counted before then is kept and handed over once the owner has a name. Loop
// thread only; shared by the flow and the look-up that names its owner, whichever ends last.
struct ownerCounter {
    std::shared_ptr<appCounter> app;  // null until the owner is known
    std::uint64_t up = 0, down = 0;   // counted before then

    void add(bool isUp, std::size_t n) {
        if (app) {
            (isUp ? app->up : app->down).fetch_add(n, std::memory_order_relaxed);
        } else {
            (isUp ? up : down) += n;
        }
    }
    void settle(std::shared_ptr<appCounter> c) {
        app = std::move(c);
        app->up.fetch_add(std::exchange(up, 0), std::memory_order_relaxed);
        app->down.fetch_add(std::exchange(down, 0), std::memory_order_relaxed);
    }
};

handler::handler(Engine* eng) : e(eng), log_(eng->cfg.Log) {
    if (auto procs = e->pol->procs) {
        owners_ = std::make_unique<ownerQueue>(e->loop->get_executor(), e->workers.get_executor(), std::move(procs));
    }
}

handler::~handler() = default;

asio::awaitable<std::string> handler::ownerOffLoop(bool udp, AddrPort src, AddrPort dst) {
    // Only the adapter's own address needs the process tables; the rest is known at once.
    std::string quick = ownerOf(src.addr, [] { return std::string("?"); });
    if (quick != "?") co_return quick;
    std::string name;
    if (owners_) name = co_await owners_->Owner(platform::FlowSocket{udp, src.addr, src.port, dst.addr, dst.port});
    co_return name.empty() ? std::string(kFallbackOwner) : name;
}

asio::awaitable<std::optional<PhysicalInterface>> handler::physicalOffLoop() {
    co_return co_await asio::co_spawn(e->workers, lookupPhysical(e->cfg.Name), asio::use_awaitable);
}

void flowTies::add(flowTie* t) { byClient_[t->client_].insert(t); }

void flowTies::remove(flowTie* t) {
    auto it = byClient_.find(t->client_);
    if (it == byClient_.end()) return;
    it->second.erase(t);
    if (it->second.empty()) byClient_.erase(it);
}

void flowTies::cut(const Client* client) {
    auto it = byClient_.find(client);
    if (it == byClient_.end()) return;
    auto tied = std::move(it->second);
    byClient_.erase(it);
    // The woken flows run later, from the loop's queue, so none of them can touch this set now.
    for (flowTie* t : tied) {
        t->held_ = false;
        t->cut_ = true;
        if (t->tcp_) t->tcp_->abort();
        if (t->udp_) t->udp_->close();
        t->signal_.notify();
    }
}

flowTie::flowTie(flowTies& all, const Client* client, asio::any_io_executor ex, stack::TcpConn* tcp,
                 stack::UdpConn* udp)
    : all_(all), client_(client), tcp_(tcp), udp_(udp), held_(true), signal_(std::move(ex)) {
    all_.add(this);
}

flowTie::~flowTie() { release(); }

void flowTie::release() {
    if (!held_) return;
    held_ = false;
    all_.remove(this);
}

asio::awaitable<void> flowTie::cut() {
    // One wait: the cut is its only waker, and a cancellation (the flow ended first) ends it too.
    if (!cut_) co_await signal_.wait();
}

void handler::HandleTCP(std::shared_ptr<stack::TcpConn> conn) {
    asio::co_spawn(*e->loop, tiedFlow(std::move(conn), &handler::tcpFlow), asio::detached);
}

void handler::HandleUDP(std::shared_ptr<stack::UdpConn> conn) {
    asio::co_spawn(*e->loop, tiedFlow(std::move(conn), &handler::udpFlow), asio::detached);
}

template <class Conn>
asio::awaitable<void> handler::tiedFlow(std::shared_ptr<Conn> conn, flowBody<Conn> body) {
    highest_ = std::max(highest_, ++running_);
    struct counted {
        std::int64_t& n;
        ~counted() { --n; }
    } running{running_};
    // No phone, no flow. Otherwise the flow is tied in the same turn of the loop that read the
    // client: a detach after that read reaches it, whatever it is waiting for by then.
    if (auto client = e->client.load()) {
        stack::TcpConn* tcp = nullptr;
        stack::UdpConn* udp = nullptr;
        if constexpr (std::is_same_v<Conn, stack::TcpConn>) {
            tcp = conn.get();
        } else {
            udp = conn.get();
        }
        flowTie tie(ties_, client.get(), co_await asio::this_coro::executor, tcp, udp);
        co_await ((this->*body)(conn, std::move(client), tie) || tie.cut());
    }
    conn->close();
}

asio::awaitable<void> handler::tcpFlow(std::shared_ptr<stack::TcpConn> conn, std::shared_ptr<Client> client,
                                       flowTie& tie) {
    AddrPort source = toAddrPort({conn->remote.addr, conn->remote.len}, conn->remote.port);
    AddrPort destination = toAddrPort({conn->local.addr, conn->local.len}, conn->local.port);
    std::string name = co_await ownerOffLoop(false, source, destination);
    policy& pol = *e->pol;
    if (pol.isBlocked(name)) {
        log_.write(base::strprintf("flow %d: TCP to %s refused: %s is blocked", conn->id, textOf(destination), name));
        conn->close();
        co_return;
    }
    bool direct = pol.isDirect(name);
    // The physical path does not need the phone: such a flow outlives the client.
    if (direct) tie.release();

    auto limit = pol.ownerLimit(name);
    base::Result<tcp::socket> remote = base::Error::New("not opened");
    bool framed = false;
    std::size_t early = 0;
    if (direct) {
        auto via = co_await physicalOffLoop();
        if (!via) {
            remote = errNoPhysical();
        } else {
            remote = co_await dialPhysical(*via, endpointOf(destination));
        }
    } else {
        // A half-close must travel inside the stream (adb's forward turns it into a full
        // close), so a framed kind is asked for while the phone app knows one; the first bytes
        // ride behind the request where the app takes them.
        earlyBytes first(*conn, meter{nullptr, nullptr, nullptr, limit, true});
        auto opened = co_await client->OpenTCP(e->dnsAddrs.phoneEndpoint(endpointOf(destination)), &first);
        if (opened) {
            remote = std::move(opened->sock);
            framed = opened->kind != FlowKind::TCP;
            early = opened->early;
        } else {
            remote = opened.error();
        }
    }
    if (!remote) {
        // "phone: connect failed" is the destination's fault, not the tunnel's; an open cut short
        // by taking the client away is nobody's.
        if (!tie.isCut() && (direct || statusOf(remote.error()) != 2)) e->stats.openFailed(remote.error());
        if (platform::OutOfDescriptors(remote.error()))
            log_.write(base::strprintf("flow %d: TCP refused: this process is out of file descriptors", conn->id));
        if (!tie.isCut())
            log_.write(base::strprintf("flow %d: TCP to %s%s failed: %s", conn->id, textOf(destination),
                                       direct ? " (direct)" : "", remote.error().text()));
        conn->close();
        co_return;
    }
    tcp::socket sock = std::move(*remote);
    if (conn->failed()) {
        std::error_code ignore;
        sock.close(ignore);
        co_return;
    }

    activeGauge active(e->stats.TCPActive);
    auto counter = pol.counter(name);
    // Direct traffic never reaches the engine's totals: it goes to counters nobody reads.
    std::atomic<std::uint64_t> privateUp{0}, privateDown{0};
    meter up{direct ? &privateUp : &e->stats.Up, &counter->up, nullptr, limit, true};
    meter down{direct ? &privateDown : &e->stats.Down, &counter->down, &pol, limit, false};
    // The phone took the early bytes: they have left.
    up.count(early);
    conn->consume(early);
    co_await (pipeUp(conn, sock, up, framed) && pipeDown(conn, sock, down, framed));
    conn->close();
    std::error_code ignore;
    sock.close(ignore);
}

asio::awaitable<void> handler::udpFlow(std::shared_ptr<stack::UdpConn> conn, std::shared_ptr<Client> client,
                                       flowTie& tie) {
    AddrPort destination = toAddrPort({conn->local.addr, conn->local.len}, conn->local.port);
    AddrPort source = toAddrPort({conn->remote.addr, conn->remote.len}, conn->remote.port);
    policy& pol = *e->pol;
    // DNS goes through the phone whoever asks, a blocked or direct application included: its
    // owner only picks the counter, so a query never waits for it.
    bool dns = destination.port == kDNSPort;
    auto counter = std::make_shared<ownerCounter>();
    if (dns) {
        // Asked at once, beside the relay, while the program still holds its socket.
        asio::co_spawn(*e->loop, attributeLater(counter, source, destination), asio::detached);
    } else {
        std::string name = co_await ownerOffLoop(true, source, destination);
        if (pol.isBlocked(name)) {
            log_.write(base::strprintf("flow %d: UDP to %s refused: %s is blocked", conn->id, textOf(destination), name));
            conn->close();
            co_return;
        }
        if (pol.isDirect(name)) {
            tie.release();
            co_await udpDirect(conn, destination, pol.counter(name));
            co_return;
        }
        counter->settle(pol.counter(name));
    }
    // A query the data saver refuses is answered here: nothing is sent and nothing is counted.
    auto refusedHere = [&](std::span<const std::uint8_t> d) {
        auto q = dnsQueryName(d);
        if (!q.ok || !pol.dnsBlocked(q.name)) return false;
        log_.write(base::strprintf("flow %d: DNS query for %s refused by the data saver", conn->id, q.name));
        auto answer = dnsRefusal(d, q.end);
        if (!answer.empty()) (void)conn->send(answer);
        return true;
    };
    // DNS queries are sorted before anything is opened, so that a refusal never waits on the
    // phone (nor goes unanswered when the phone cannot open), and an association of refused
    // queries costs no stream at all.
    std::vector<std::vector<std::uint8_t>> pending;
    if (dns) {
        std::vector<std::uint8_t> d(maxFramePayload);
        while (conn->readable()) {
            std::size_t n = conn->pop(d);
            if (!refusedHere({d.data(), n})) pending.emplace_back(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
        }
        if (pending.empty()) {
            conn->close();
            co_return;
        }
    }
    auto opened = co_await client->Open(FlowKind::UDP, e->dnsAddrs.phoneEndpoint(endpointOf(destination)));
    if (!opened) {
        if (platform::OutOfDescriptors(opened.error()))
            log_.write(base::strprintf("flow %d: UDP refused: this process is out of file descriptors", conn->id));
        if (!tie.isCut())
            log_.write(base::strprintf("flow %d: UDP to %s failed: %s", conn->id, textOf(destination), opened.error().text()));
        conn->close();
        co_return;
    }
    tcp::socket sock = std::move(*opened);
    activeGauge active(e->stats.UDPActive);
    std::atomic<std::int64_t> last{nowNanos()};
    auto idle = dns ? std::chrono::nanoseconds(kDNSIdle) : std::chrono::nanoseconds(kUDPIdle);
    // DNS queries sent and not answered yet: a DNS association ends with its last answer (a
    // later query starts a new one), rather than holding its stream and buffers for kDNSIdle.
    int unanswered = 0;

    auto upload = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> d(maxFramePayload);
        std::size_t next = 0;  // the queries sorted before the open go first
        for (;;) {
            std::span<const std::uint8_t> datagram;
            if (next < pending.size()) {
                datagram = pending[next++];
            } else {
                co_await conn->waitReadable();
                if (!conn->readable()) co_return;
                datagram = {d.data(), conn->pop(d)};
                last.store(nowNanos(), std::memory_order_relaxed);
                if (dns && refusedHere(datagram)) continue;
            }
            auto hdr = frameHeader(datagram.size());
            if (!hdr) continue;
            std::size_t n = datagram.size();
            // Counted before the write, so that an answer to an earlier query arriving meanwhile
            // does not end the association under this one.
            if (dns) ++unanswered;
            std::array<asio::const_buffer, 2> frame{asio::buffer(*hdr), asio::buffer(datagram.data(), n)};
            auto [ec, w] = co_await asio::async_write(sock, frame, tuple);
            if (ec) co_return;
            e->stats.Up.fetch_add(n, std::memory_order_relaxed);
            counter->add(true, n);
        }
    };
    auto download = [&]() -> asio::awaitable<void> {
        // Frames are cut out of large reads; one spread over reads is gathered.
        std::vector<std::uint8_t> buf(kRelayBuffer);
        FrameAssembler frames;
        for (;;) {
            auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), tuple);
            if (ec) co_return;
            std::span<const std::uint8_t> in(buf.data(), n);
            while (auto datagram = frames.next(in)) {
                last.store(nowNanos(), std::memory_order_relaxed);
                if (conn->send(*datagram)) co_return;
                e->stats.Down.fetch_add(datagram->size(), std::memory_order_relaxed);
                counter->add(false, datagram->size());
                // The last answer ends a DNS association, unless a query is still queued.
                if (dns && --unanswered <= 0 && !conn->readable()) co_return;
            }
        }
    };
    // The first of the three to end tears the association down; the others are cancelled.
    co_await (upload() || download() || idleFor(last, idle));
    conn->close();
    std::error_code ignore;
    sock.close(ignore);
}

asio::awaitable<void> handler::attributeLater(std::shared_ptr<ownerCounter> counter, AddrPort src, AddrPort dst) {
    // The association's bytes are the asking program's once it is known, however soon the
    // association has ended by then.
    std::string name = co_await ownerOffLoop(true, src, dst);
    counter->settle(e->pol->counter(name));
}

asio::awaitable<void> handler::udpDirect(std::shared_ptr<stack::UdpConn> conn, AddrPort dest,
                                         std::shared_ptr<appCounter> counter) {
    auto via = co_await physicalOffLoop();
    if (!via) {
        conn->close();
        co_return;
    }
    auto dialed = dialPhysicalUDP(co_await asio::this_coro::executor, *via, {dest.addr, dest.port});
    if (!dialed) {
        conn->close();
        co_return;
    }
    udp::socket sock = std::move(*dialed);
    // Each direction ends after 60 s of silence; the first to end closes both.
    auto download = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(maxFramePayload);
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (;;) {
            t.expires_after(kDirectUDPIdle);
            auto r = co_await (sock.async_receive(asio::buffer(buf), tuple) || t.async_wait(tuple));
            if (r.index() != 0) co_return;
            auto [ec, n] = std::get<0>(r);
            if (ec) co_return;
            if (conn->send({buf.data(), n})) co_return;
            counter->down.fetch_add(n, std::memory_order_relaxed);
        }
    };
    auto upload = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(maxFramePayload);
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (;;) {
            t.expires_after(kDirectUDPIdle);
            auto r = co_await (conn->waitReadable() || t.async_wait(tuple));
            if (r.index() != 0 || !conn->readable()) co_return;
            std::size_t n = conn->pop(buf);
            auto [ec, w] = co_await sock.async_send(asio::buffer(buf.data(), n), tuple);
            if (ec) co_return;
            counter->up.fetch_add(n, std::memory_order_relaxed);
        }
    };
    co_await (download() || upload());
    conn->close();
    std::error_code ignore;
    sock.close(ignore);
}

// ---------------------------------------------------------------------------------------------
// Echo

struct handler::echoFlow {
    explicit echoFlow(asio::any_io_executor ex) : wake(std::move(ex)) {}
    std::string key;
    stack::EchoRequest first;  // whose addresses the replies swap; its payload is not kept
    std::deque<stack::EchoRequest> queued;
    stack::Signal wake;
    std::atomic<std::int64_t> last{nowNanos()};
    bool ended = false;
};

namespace {
std::string echoKey(const stack::EchoRequest& r) {
    std::string k(reinterpret_cast<const char*>(r.src), r.addrLen);
    k.append(reinterpret_cast<const char*>(r.dst), r.addrLen);
    k.push_back(static_cast<char>(r.id >> 8));
    k.push_back(static_cast<char>(r.id & 0xff));
    return k;
}
}  // namespace

void handler::HandleEcho(stack::EchoRequest req) {
    auto client = e->client.load();
    if (!client) return;
    auto& f = echoes_[echoKey(req)];
    if (!f || f->ended) {
        f = std::make_shared<echoFlow>(e->loop->get_executor());
        f->key = echoKey(req);
        f->first = req;
        f->first.payload.clear();
        asio::co_spawn(*e->loop, echoRun(f, std::move(client)), asio::detached);
    }
    if (f->queued.size() >= kEchoQueue) return;
    f->queued.push_back(std::move(req));
    f->wake.notify();
}

asio::awaitable<void> handler::echoRun(std::shared_ptr<echoFlow> f, std::shared_ptr<Client> client) {
    {
        flowTie tie(ties_, client.get(), co_await asio::this_coro::executor, nullptr, nullptr);
        co_await (echoRelay(f, client) || tie.cut());
    }
    f->ended = true;
    auto it = echoes_.find(f->key);
    if (it != echoes_.end() && it->second == f) echoes_.erase(it);
}

asio::awaitable<void> handler::echoRelay(std::shared_ptr<echoFlow> f, std::shared_ptr<Client> client) {
    AddrPort dst = toAddrPort({f->first.dst, f->first.addrLen}, 0);
    // A phone that cannot ping answers "bad request": the requests go unanswered, as they would
    // on a network that drops them. Never a reply made up here.
    auto opened = co_await client->Open(FlowKind::Echo, endpointOf(dst));
    if (!opened) co_return;
    tcp::socket sock = std::move(*opened);
    auto counter = e->pol->counter(kFallbackOwner);

    auto upload = [&]() -> asio::awaitable<void> {
        for (;;) {
            while (f->queued.empty()) co_await f->wake.wait();
            stack::EchoRequest r = std::move(f->queued.front());
            f->queued.pop_front();
            f->last.store(nowNanos(), std::memory_order_relaxed);
            // Identifier and sequence number, then the payload: as much as one frame holds.
            std::size_t n = std::min<std::size_t>(r.payload.size(), maxFramePayload - kEchoIdSeq);
            std::array<std::uint8_t, kEchoIdSeq> idSeq{static_cast<std::uint8_t>(r.id >> 8), static_cast<std::uint8_t>(r.id),
                                                       static_cast<std::uint8_t>(r.seq >> 8), static_cast<std::uint8_t>(r.seq)};
            auto hdr = *frameHeader(kEchoIdSeq + n);
            std::array<asio::const_buffer, 3> frame{asio::buffer(hdr), asio::buffer(idSeq), asio::buffer(r.payload.data(), n)};
            auto [ec, w] = co_await asio::async_write(sock, frame, tuple);
            if (ec) co_return;
            e->stats.Up.fetch_add(n, std::memory_order_relaxed);
            counter->up.fetch_add(n, std::memory_order_relaxed);
        }
    };
    auto download = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(kEchoReadBuffer);
        FrameAssembler frames;
        for (;;) {
            auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), tuple);
            if (ec) co_return;
            std::span<const std::uint8_t> in(buf.data(), n);
            while (auto body = frames.next(in)) {
                if (body->size() < kEchoIdSeq) continue;  // names no request
                f->last.store(nowNanos(), std::memory_order_relaxed);
                stack::EchoRequest to = f->first;
                to.id = static_cast<std::uint16_t>(((*body)[0] << 8) | (*body)[1]);
                to.seq = static_cast<std::uint16_t>(((*body)[2] << 8) | (*body)[3]);
                auto payload = body->subspan(kEchoIdSeq);
                if (e->stk) e->stk->SendEchoReply(to, payload);
                e->stats.Down.fetch_add(payload.size(), std::memory_order_relaxed);
                counter->down.fetch_add(payload.size(), std::memory_order_relaxed);
            }
        }
    };
    co_await (upload() || download() || idleFor(f->last, kEchoIdle));
    std::error_code ignore;
    sock.close(ignore);
}

}  // namespace nuvani::engine
