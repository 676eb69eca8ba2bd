#include "engine/link/control.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/deadline.h"
#include "engine/link/protocol.h"

namespace nuvani::engine {
namespace {

using asio::ip::tcp;

std::int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string message(const char* type, std::int64_t id) {
    nlohmann::json j{{"t", type}, {"id", id}, {"ver", ControlVersion}};
    return j.dump() + "\n";
}

}  // namespace

Control::Control(tcp::socket conn, OnStatusFunc onStatus, ControlLimits limits)
    : strand_(asio::make_strand(conn.get_executor())),
      conn_(std::move(conn)),
      ticker_(strand_),
      limits_(limits),
      onStatus_(std::move(onStatus)) {}

PhoneStatus Control::Status() {
    std::lock_guard lk(mu_);
    return status_;
}

std::chrono::nanoseconds Control::LinkRTT() { return std::chrono::nanoseconds(rtt_.load()); }

base::Signal& Control::Done() { return done_; }

void Control::Close() {
    std::call_once(once_, [this] {
        done_.fire();
        asio::post(strand_, [self = shared_from_this()] {
            std::error_code ignored;
            self->ticker_.cancel();
            self->conn_.close(ignored);
        });
    });
}

void Control::SendTune(std::int64_t rcv) {
    nlohmann::json j{{"t", "tune"}, {"rcv", rcv}};
    asio::post(strand_, [self = shared_from_this(), line = j.dump() + "\n"]() mutable { self->enqueue(std::move(line), false); });
}

asio::awaitable<base::Error> Control::start() {
    auto self = shared_from_this();
    // Nothing else runs on the connection yet, so hello is written directly.
    auto hello = message("hello", 0);
    auto write = [](std::shared_ptr<Control> c, std::string line) -> asio::awaitable<std::error_code> {
        auto [ec, n] = co_await asio::async_write(c->conn_, asio::buffer(line), base::asTuple);
        co_return ec;
    };
    auto r = co_await asio::co_spawn(strand_, base::withTimeout(write(self, hello), limits_.write), asio::use_awaitable);
    std::error_code ec = r ? *r : make_error_code(asio::error::timed_out);
    if (ec) {
        Close();
        co_return ioError("control: write hello", ec);
    }
    asio::co_spawn(strand_, readLoop(), asio::detached);
    asio::co_spawn(strand_, pingLoop(), asio::detached);
    co_return base::Error{};
}

// Lines go out one whole line per write, in order, whoever sent them.
void Control::enqueue(std::string line, bool ping) {
    if (done_.fired()) return;
    outbox_.push_back({std::move(line), ping});
    if (!writing_) {
        writing_ = true;
        asio::co_spawn(strand_, writeLoop(), asio::detached);
    }
}

asio::awaitable<void> Control::writeLoop() {
    auto self = shared_from_this();
    auto write = [](std::shared_ptr<Control> c, std::string line) -> asio::awaitable<std::error_code> {
        auto [ec, n] = co_await asio::async_write(c->conn_, asio::buffer(line), base::asTuple);
        co_return ec;
    };
    while (!outbox_.empty()) {
        Out o = std::move(outbox_.front());
        outbox_.pop_front();
        auto r = co_await base::withTimeout(write(self, std::move(o.line)), limits_.write);
        bool failed = !r || *r;
        // A ping that cannot go out means the link is gone; a failed tune is left to the pinger
        // and the reader to notice.
        if (failed && o.ping) {
            outbox_.clear();
            Close();
        }
    }
    writing_ = false;
}

asio::awaitable<void> Control::pingLoop() {
    auto self = shared_from_this();
    while (!done_.fired()) {
        pingAt_ = nowNanos();
        enqueue(message("ping", ++pingID_), true);
        ticker_.expires_after(limits_.ping);
        co_await ticker_.async_wait(base::asTuple);
    }
}

asio::awaitable<void> Control::readLoop() {
    auto self = shared_from_this();
    // Lines are taken from `start` on, and the buffer is compacted once per read rather than once
    // per line: a phone that sends many short lines at once costs linear time, not quadratic.
    std::string buf;
    std::size_t start = 0;
    std::array<char, 4096> chunk;
    auto readSome = [](std::shared_ptr<Control> c, std::array<char, 4096>* into) -> asio::awaitable<std::tuple<std::error_code, std::size_t>> {
        co_return co_await c->conn_.async_read_some(asio::buffer(*into), base::asTuple);
    };
    for (;;) {
        auto nl = buf.find('\n', start);
        if (nl == std::string::npos) {
            buf.erase(0, start);
            start = 0;
            // A line over the limit ends the channel, as silence, an error or the end of the
            // stream do; silence is a read that waits past the limit.
            if (buf.size() >= MaxControlLine) break;
            auto r = co_await base::withTimeout(readSome(self, &chunk), limits_.read);
            if (!r || std::get<0>(*r)) break;
            buf.append(chunk.data(), std::get<1>(*r));
            continue;
        }
        if (nl + 1 - start > MaxControlLine) break;
        std::string_view line(buf.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = nl + 1;
        handleLine(line);
    }
    Close();
}

void Control::handleLine(std::string_view line) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    std::string type;
    std::int64_t id = 0;
    if (auto it = j.find("t"); it != j.end()) {
        if (!it->is_string()) return;
        type = it->get<std::string>();
    }
    if (auto it = j.find("id"); it != j.end()) {
        if (!it->is_number_integer()) return;
        id = it->get<std::int64_t>();
    }
    // The whole line is one record: a status member of the wrong type makes it malformed,
    // whatever its type.
    PhoneStatus probe;
    if (mergePhoneStatus(j, probe)) return;

    if (type == "pong") {
        auto at = pingAt_.load();
        if (at != 0 && id == pingID_.load()) rtt_ = std::max<std::int64_t>(nowNanos() - at, 1);
    } else if (type == "status" || type == "info") {
        PhoneStatus copy;
        {
            std::lock_guard lk(mu_);
            (void)mergePhoneStatus(j, status_);
            copy = status_;
        }
        if (onStatus_) onStatus_(copy);
    }
}

asio::awaitable<base::Result<std::shared_ptr<ControlAPI>>> openControl(std::shared_ptr<Client> client, OnStatusFunc onStatus,
                                                                       ControlLimits limits) {
    auto conn = co_await client->Open(FlowKind::Control, {});
    if (!conn) co_return conn.error();
    auto c = std::make_shared<Control>(std::move(*conn), std::move(onStatus), limits);
    if (auto err = co_await c->start()) co_return err;
    co_return std::shared_ptr<ControlAPI>(c);
}

asio::awaitable<base::Result<std::shared_ptr<ControlAPI>>> OpenControl(std::shared_ptr<Client> client, OnStatusFunc onStatus) {
    return openControl(std::move(client), std::move(onStatus), ControlLimits{});
}

}  // namespace nuvani::engine
