#include "phone/agent/relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <cstring>
#include <map>

#include "phone/agent/control.h"

namespace nuvani::agent {

using namespace asio::experimental::awaitable_operators;
using Socket = asio::generic::stream_protocol::socket;
using engine::FlowKind;

namespace {

// One buffer per direction of a TCP flow; a read waits until the last one was written.
constexpr std::size_t relayBuffer = 32 * 1024;
// Datagrams and control lines waiting for the PC; beyond this a datagram is dropped (as UDP
// would) and a control channel whose PC stops reading is closed.
constexpr std::size_t datagramQueue = 256 * 1024;
constexpr std::size_t controlQueue = 256 * 1024;
constexpr int maxDnsInFlight = 64;
// Echo requests waiting for a reply at once, per flow; more are dropped, as a flood would be.
constexpr std::size_t maxEchoWaiting = 32;
constexpr std::size_t echoHeader = 4;  // identifier, sequence number
constexpr auto acceptPause = std::chrono::milliseconds(100);
constexpr auto refuseWriteLimit = std::chrono::seconds(3);
// The DNS server address the PC's adapter announces; it stands for the phone's own resolver.
constexpr std::array<std::uint8_t, 4> pcDnsAddress{198, 18, 0, 53};
constexpr std::uint16_t dnsPort = 53;

asio::ip::address addressOf(const engine::ParsedOpen& r) {
    if (r.family == 4) return asio::ip::address_v4({r.address[0], r.address[1], r.address[2], r.address[3]});
    asio::ip::address_v6::bytes_type b;
    std::copy(r.address.begin(), r.address.end(), b.begin());
    asio::ip::address_v6 v6(b);
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    return v6;
}

bool isPcDns(const engine::ParsedOpen& r) {
    auto a = addressOf(r);
    return r.port == dnsPort && a.is_v4() && a.to_v4().to_bytes() == pcDnsAddress;
}

const char* kindName(FlowKind k) {
    switch (k) {
    case FlowKind::TCP: return "tcp";
    case FlowKind::UDP: return "udp";
    case FlowKind::Control: return "control";
    case FlowKind::TCPFramed: return "tcp-framed";
    case FlowKind::TCPEarly: return "tcp-early";
    case FlowKind::Echo: return "echo";
    }
    return "?";
}

// Compares in a time that does not depend on where the first difference lies.
bool sameToken(const std::array<std::uint8_t, engine::tokenSize>& a, const std::array<std::uint8_t, engine::tokenSize>& b) {
    std::uint8_t d = 0;
    for (std::size_t i = 0; i < a.size(); i++) d |= a[i] ^ b[i];
    return d == 0;
}

Bytes framed(std::span<const std::uint8_t> payload) {
    Bytes b(engine::frameHeaderSize + payload.size());
    auto h = engine::frameHeader(payload.size());
    b[0] = (*h)[0];
    b[1] = (*h)[1];
    std::copy(payload.begin(), payload.end(), b.begin() + engine::frameHeaderSize);
    return b;
}

// A datagram flow's shared part: the PC's connection and the frames queued for it. Answers that
// finish after the flow ended (a slow DNS query) find it closed and drop what they carry.
struct Datagrams {
    Datagrams(Socket s, const asio::any_io_executor& ex) : client(std::move(s)), out(ex, datagramQueue), idle(ex) {}
    void end() {
        if (closed) return;
        closed = true;
        std::error_code ignored;
        client.close(ignored);
        out.close();
        idle.cancel();
    }
    // Closes the flow once it has been quiet for `limit` (and `busy` says nothing is pending).
    asio::awaitable<void> watchIdle(Clock::duration limit, std::function<bool()> busy = {}) {
        while (!closed) {
            idle.expires_at(last + limit);
            std::error_code ec;
            co_await idle.async_wait(withEc(ec));
            if (closed) co_return;
            if (Clock::now() >= last + limit && !(busy && busy())) end();
            else if (Clock::now() >= last + limit) last = Clock::now();
        }
    }
    Socket client;
    OutQueue out;
    asio::steady_timer idle;
    Clock::time_point last = Clock::now();
    bool closed = false;
    int inFlight = 0;
};

asio::awaitable<void> answerQuery(Resolver& dns, std::shared_ptr<Datagrams> st, Bytes query) {
    auto a = co_await dns.resolve(std::move(query));
    st->inFlight--;
    if (!a || st->closed || a->size() > engine::maxFramePayload) co_return;
    st->last = Clock::now();
    st->out.push(framed(*a));
}

}  // namespace

std::uint8_t statusFor(const std::error_code& ec, bool timedOut) {
    if (timedOut || ec == asio::error::timed_out) return engine::statusTimeout;
    if (ec == asio::error::connection_refused) return engine::statusRefused;
    if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable) return engine::statusUnreachable;
    return engine::statusConnectFailed;
}

Relay::Relay(asio::any_io_executor ex, RelayConfig cfg, const StatusReader& status, Resolver& dns)
    : ex_(ex), cfg_(cfg), status_(status), dns_(dns), acceptor_(ex) {}

std::optional<std::string> Relay::listenTcp(std::uint16_t port) {
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    asio::generic::stream_protocol::endpoint gep(ep);
    std::error_code ec;
    acceptor_.open(gep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(gep, ec);
    if (!ec) acceptor_.listen(1024, ec);
    if (ec) return "listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
    auto bound = acceptor_.local_endpoint(ec);
    sockaddr_in sin{};
    std::memcpy(&sin, bound.data(), std::min(sizeof sin, static_cast<std::size_t>(bound.size())));
    where_ = "tcp:127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    return std::nullopt;
}

std::optional<std::string> Relay::listenAbstract(const std::string& name) {
    if (name.empty() || name.size() > 100) return std::string("abstract socket name must be 1 to 100 bytes");
    asio::local::stream_protocol::endpoint ep(std::string(1, '\0') + name);
    asio::generic::stream_protocol::endpoint gep(ep);
    std::error_code ec;
    acceptor_.open(gep.protocol(), ec);
    if (!ec) acceptor_.bind(gep, ec);
    if (!ec) acceptor_.listen(1024, ec);
    // In use: another agent (a second PC, or one left from an earlier session) holds the name.
    if (ec) return "listen on localabstract:" + name + ": " + ec.message();
    where_ = "localabstract:" + name;
    return std::nullopt;
}

void Relay::start() { asio::co_spawn(ex_, acceptLoop(), asio::detached); }

void Relay::stop() {
    std::error_code ignored;
    acceptor_.close(ignored);
}

asio::awaitable<void> Relay::acceptLoop() {
    asio::steady_timer pause(ex_);
    while (acceptor_.is_open()) {
        Socket s(ex_);
        std::error_code ec;
        co_await acceptor_.async_accept(s, withEc(ec));
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        if (ec) {
            // Out of descriptors: the listener stays readable, so wait a moment rather than spin.
            std::fprintf(stderr, "nuvani-agent: accept: %s\n", ec.message().c_str());
            pause.expires_after(acceptPause);
            co_await pause.async_wait(withEc(ec));
            continue;
        }
        int one = 1;
        setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on Unix sockets
        asio::co_spawn(ex_, serve(std::move(s)), asio::detached);
    }
}

asio::awaitable<void> Relay::refuse(Socket& s, std::uint8_t status) {
    // The status byte is best effort: the PC may be gone already, and the connection closes anyway.
    std::error_code ec;
    {
        Deadline guard(ex_, refuseWriteLimit, s);
        co_await asio::async_write(s, asio::buffer(&status, 1), withEc(ec));
    }
    // What the PC sent after the request (early frames) is dropped here: closing with unread bytes
    // would reset the connection, and the PC could lose the status byte with it.
    s.non_blocking(true, ec);
    std::uint8_t scrap[4096];
    while (!ec && s.is_open()) s.read_some(asio::buffer(scrap), ec);
    s.shutdown(asio::socket_base::shutdown_send, ec);
    s.close(ec);
}

asio::awaitable<void> Relay::serve(Socket s) {
    std::array<std::uint8_t, engine::openRequestMax> req{};
    std::size_t have = 0;
    std::error_code ec;
    {
        Deadline guard(ex_, cfg_.idleBeforeRequest, s);
        while (true) {
            auto need = engine::openNeeded({req.data(), have});
            if (!need) {
                guard.disarm();
                std::fprintf(stderr, "nuvani-agent: refused a malformed request\n");
                co_await refuse(s, engine::statusBadRequest);
                co_return;
            }
            if (have >= *need) break;
            // Exactly what the request needs: the flow's own first bytes stay in the socket.
            std::size_t n = co_await s.async_read_some(asio::buffer(req.data() + have, *need - have), withEc(ec));
            if (ec) co_return;  // closed without a request: the PC's unused pooled connection
            if (have == 0) guard.reset(cfg_.requestDeadline);
            have += n;
        }
    }
    auto open = engine::parseOpen({req.data(), have});
    if (!open) {
        co_await refuse(s, engine::statusBadRequest);
        co_return;
    }
    if (!sameToken(open->token, cfg_.token)) {
        std::fprintf(stderr, "nuvani-agent: refused a request with a wrong token\n");
        co_await refuse(s, engine::statusAuthFailed);
        co_return;
    }
    switch (open->kind) {
    case FlowKind::Control: co_await controlFlow(std::move(s)); break;
    case FlowKind::TCP: co_await tcpFlow(std::move(s), *open, false); break;
    case FlowKind::TCPFramed:
    case FlowKind::TCPEarly: co_await tcpFlow(std::move(s), *open, true); break;
    case FlowKind::UDP:
        if (isPcDns(*open)) co_await dnsFlow(std::move(s));
        else co_await udpFlow(std::move(s), *open);
        break;
    case FlowKind::Echo: co_await echoFlow(std::move(s), *open); break;
    }
}

asio::awaitable<void> Relay::tcpFlow(Socket s, const engine::ParsedOpen& req, bool framed) {
    std::uint64_t id = nextId_++;
    asio::ip::tcp::endpoint target(addressOf(req), req.port);
    if (isPcDns(req)) {
        // DNS over TCP to the PC's DNS address (a resolver retrying a truncated answer) goes to
        // the phone's own DNS server, as the companion app does.
        if (dns_.servers().empty()) {
            co_await refuse(s, engine::statusUnreachable);
            co_return;
        }
        target = {dns_.servers().front(), dnsPort};
    }
    asio::ip::tcp::socket dest(ex_);
    std::error_code ec;
    bool timedOut = false;
    dest.open(target.protocol(), ec);
    if (!ec) {
        dest.set_option(asio::ip::tcp::no_delay(true), ec);
        if (receiveBuffer_ > 0) dest.set_option(asio::socket_base::receive_buffer_size(receiveBuffer_), ec);
        ec.clear();
        // Early frames (kind 5) wait in the PC's connection meanwhile: they go out once connected
        // and are dropped with the connection when the connect fails.
        Deadline guard(ex_, cfg_.connectTimeout, dest);
        co_await dest.async_connect(target, withEc(ec));
        timedOut = guard.expired();
    }
    if (ec) {
        auto st = statusFor(ec, timedOut);
        std::fprintf(stderr, "nuvani-agent: flow %llu %s to port %u: %s\n", static_cast<unsigned long long>(id),
                     kindName(req.kind), req.port, ec.message().c_str());
        co_await refuse(s, st);
        co_return;
    }
    std::uint8_t ok = engine::statusOK;
    co_await asio::async_write(s, asio::buffer(&ok, 1), withEc(ec));
    if (ec) co_return;

    bool upEnded = false, downEnded = false;
    auto closeBoth = [&] {
        std::error_code ignored;
        s.close(ignored);
        dest.close(ignored);
    };
    Bytes upBuf(relayBuffer), downBuf(engine::frameHeaderSize + relayBuffer);

    auto up = [&]() -> asio::awaitable<void> {
        engine::FrameDecoder dec;
        std::error_code e;
        while (true) {
            std::size_t n = co_await s.async_read_some(asio::buffer(upBuf), withEc(e));
            if (e == asio::error::eof && !framed) {
                dest.shutdown(asio::socket_base::shutdown_send, e);
                upEnded = true;
                if (downEnded) closeBoth();
                co_return;
            }
            // Framed: closing the connection ends the flow, and before both ends of stream aborts it.
            if (e) break;
            if (!framed) {
                co_await asio::async_write(dest, asio::buffer(upBuf.data(), n), withEc(e));
                if (e) break;
                continue;
            }
            if (upEnded) continue;  // nothing may follow the end of stream
            std::span<const std::uint8_t> in(upBuf.data(), n);
            while (auto p = dec.next(in)) {
                if (p->empty) {
                    dest.shutdown(asio::socket_base::shutdown_send, e);
                    upEnded = true;
                    if (downEnded) {
                        closeBoth();
                        co_return;
                    }
                    break;
                }
                co_await asio::async_write(dest, asio::buffer(p->bytes.data(), p->bytes.size()), withEc(e));
                if (e) break;
            }
            if (e) break;
        }
        closeBoth();
    };
    auto down = [&]() -> asio::awaitable<void> {
        std::size_t off = framed ? engine::frameHeaderSize : 0;
        std::error_code e;
        while (true) {
            std::size_t n = co_await dest.async_read_some(asio::buffer(downBuf.data() + off, relayBuffer), withEc(e));
            if (e == asio::error::eof) {
                if (framed) {
                    downBuf[0] = downBuf[1] = 0;  // the empty frame: end of stream
                    co_await asio::async_write(s, asio::buffer(downBuf.data(), 2), withEc(e));
                    if (e) break;
                } else {
                    s.shutdown(asio::socket_base::shutdown_send, e);
                }
                downEnded = true;
                if (upEnded) closeBoth();
                co_return;
            }
            if (e) break;
            if (framed) {
                auto h = engine::frameHeader(n);
                downBuf[0] = (*h)[0];
                downBuf[1] = (*h)[1];
            }
            co_await asio::async_write(s, asio::buffer(downBuf.data(), n + off), withEc(e));
            if (e) break;
        }
        closeBoth();
    };
    co_await (up() && down());
    closeBoth();
}

asio::awaitable<void> Relay::udpFlow(Socket s, const engine::ParsedOpen& req) {
    auto st = std::make_shared<Datagrams>(std::move(s), ex_);
    asio::ip::udp::endpoint target(addressOf(req), req.port);
    asio::ip::udp::socket udp(ex_);
    std::error_code ec;
    udp.open(target.protocol(), ec);
    if (!ec && receiveBuffer_ > 0) udp.set_option(asio::socket_base::receive_buffer_size(receiveBuffer_), ec);
    // Connected: the kernel checks the route now (an unreachable destination gets its status
    // byte) and passes replies from the destination only.
    if (!ec) udp.connect(target, ec);
    if (!ec) udp.non_blocking(true, ec);
    if (ec) {
        co_await refuse(st->client, statusFor(ec, false));
        co_return;
    }
    st->out.push(Bytes{engine::statusOK});
    auto end = [&] {
        st->end();
        std::error_code ignored;
        udp.close(ignored);
    };

    auto up = [&]() -> asio::awaitable<void> {
        engine::FrameAssembler frames;
        Bytes buf(relayBuffer);
        std::error_code e;
        while (!st->closed) {
            std::size_t n = co_await st->client.async_read_some(asio::buffer(buf), withEc(e));
            if (e) break;
            st->last = Clock::now();
            std::span<const std::uint8_t> in(buf.data(), n);
            while (auto d = frames.next(in)) {
                // A datagram the socket cannot take right now is dropped, as UDP would.
                udp.send(asio::buffer(d->data(), d->size()), 0, e);
            }
        }
        end();
    };
    auto down = [&]() -> asio::awaitable<void> {
        Bytes buf(engine::frameHeaderSize + engine::maxFramePayload);
        std::error_code e;
        while (!st->closed) {
            std::size_t n = co_await udp.async_receive(asio::buffer(buf.data() + 2, engine::maxFramePayload), withEc(e));
            // A port-unreachable from an earlier datagram: the association lives on.
            if (e == asio::error::connection_refused) continue;
            if (e) break;
            st->last = Clock::now();
            st->out.push(framed({buf.data() + 2, n}));
        }
        end();
    };
    auto writer = [&]() -> asio::awaitable<void> {
        co_await st->out.drain(st->client);
        end();
    };
    co_await (up() && down() && writer() && st->watchIdle(cfg_.udpIdle));
    end();
}

asio::awaitable<void> Relay::dnsFlow(Socket s) {
    auto st = std::make_shared<Datagrams>(std::move(s), ex_);
    st->out.push(Bytes{engine::statusOK});
    auto up = [&]() -> asio::awaitable<void> {
        engine::FrameAssembler frames;
        Bytes buf(relayBuffer);
        std::error_code e;
        while (!st->closed) {
            std::size_t n = co_await st->client.async_read_some(asio::buffer(buf), withEc(e));
            if (e) break;
            st->last = Clock::now();
            std::span<const std::uint8_t> in(buf.data(), n);
            while (auto q = frames.next(in)) {
                // Beyond this many unanswered queries the flow is flooded: drop, as UDP would.
                if (st->inFlight >= maxDnsInFlight) continue;
                st->inFlight++;
                asio::co_spawn(ex_, answerQuery(dns_, st, Bytes(q->begin(), q->end())), asio::detached);
            }
        }
        st->end();
    };
    auto writer = [&]() -> asio::awaitable<void> {
        co_await st->out.drain(st->client);
        st->end();
    };
    co_await (up() && writer() && st->watchIdle(cfg_.dnsIdle, [&] { return st->inFlight > 0; }));
    st->end();
}

asio::awaitable<void> Relay::echoFlow(Socket s, const engine::ParsedOpen& req) {
    auto st = std::make_shared<Datagrams>(std::move(s), ex_);
    auto addr = addressOf(req);
    bool v6 = addr.is_v6();
    // A datagram ICMP socket: open to the shell user (ping_group_range), the kernel fills in the
    // identifier and checksum and hands back only this socket's replies.
    asio::generic::datagram_protocol proto(v6 ? AF_INET6 : AF_INET, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
    asio::generic::datagram_protocol::socket icmp(ex_);
    std::error_code ec;
    icmp.open(proto, ec);
    if (ec) {
        std::fprintf(stderr, "nuvani-agent: echo: no ICMP socket here: %s\n", ec.message().c_str());
        co_await refuse(st->client, engine::statusBadRequest);  // as a phone that cannot ping
        co_return;
    }
    sockaddr_storage sa{};
    std::size_t salen;
    if (v6) {
        auto* p = reinterpret_cast<sockaddr_in6*>(&sa);
        p->sin6_family = AF_INET6;
        auto b = addr.to_v6().to_bytes();
        std::memcpy(&p->sin6_addr, b.data(), 16);
        salen = sizeof(sockaddr_in6);
    } else {
        auto* p = reinterpret_cast<sockaddr_in*>(&sa);
        p->sin_family = AF_INET;
        auto b = addr.to_v4().to_bytes();
        std::memcpy(&p->sin_addr, b.data(), 4);
        salen = sizeof(sockaddr_in);
    }
    icmp.connect(asio::generic::datagram_protocol::endpoint(&sa, salen, proto.protocol()), ec);
    if (!ec) icmp.non_blocking(true, ec);
    if (ec) {
        co_await refuse(st->client, statusFor(ec, false));
        co_return;
    }
    st->out.push(Bytes{engine::statusOK});
    struct Waiting {
        Bytes frame;
        Clock::time_point sent;
    };
    std::map<std::uint16_t, Waiting> waiting;
    std::uint16_t nextSeq = 0;
    auto end = [&] {
        st->end();
        std::error_code ignored;
        icmp.close(ignored);
    };
    auto up = [&]() -> asio::awaitable<void> {
        engine::FrameAssembler frames;
        Bytes buf(relayBuffer);
        std::error_code e;
        while (!st->closed) {
            std::size_t n = co_await st->client.async_read_some(asio::buffer(buf), withEc(e));
            if (e) break;
            std::span<const std::uint8_t> in(buf.data(), n);
            while (auto f = frames.next(in)) {
                st->last = Clock::now();
                // A frame too short to name its request, or one too many waiting, goes unanswered.
                if (f->size() < echoHeader || waiting.size() >= maxEchoWaiting) continue;
                std::uint16_t seq = ++nextSeq;
                Bytes pkt(8 + f->size() - echoHeader);
                pkt[0] = v6 ? 128 : 8;  // echo request
                pkt[6] = static_cast<std::uint8_t>(seq >> 8);
                pkt[7] = static_cast<std::uint8_t>(seq);
                std::copy(f->begin() + echoHeader, f->end(), pkt.begin() + 8);
                icmp.send(asio::buffer(pkt), 0, e);
                if (!e) waiting[seq] = {Bytes(f->begin(), f->end()), Clock::now()};
                e.clear();
            }
        }
        end();
    };
    auto down = [&]() -> asio::awaitable<void> {
        Bytes buf(8 + engine::maxFramePayload);
        std::error_code e;
        while (!st->closed) {
            std::size_t n = co_await icmp.async_receive(asio::buffer(buf), withEc(e));
            if (e == asio::error::connection_refused || e == asio::error::host_unreachable || e == asio::error::network_unreachable)
                continue;  // an error report for one request; the others may still be answered
            if (e) break;
            if (n < 8 || buf[0] != (v6 ? 129 : 0)) continue;
            std::uint16_t seq = static_cast<std::uint16_t>((buf[6] << 8) | buf[7]);
            auto it = waiting.find(seq);
            if (it == waiting.end()) continue;
            auto& f = it->second.frame;
            if (n - 8 != f.size() - echoHeader || !std::equal(buf.begin() + 8, buf.begin() + n, f.begin() + echoHeader)) continue;
            st->last = Clock::now();
            st->out.push(framed(f));
            waiting.erase(it);
        }
        end();
    };
    auto sweep = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(ex_);
        std::error_code e;
        while (!st->closed) {
            t.expires_after(std::chrono::seconds(1));
            co_await t.async_wait(withEc(e));
            auto now = Clock::now();
            std::erase_if(waiting, [&](auto& w) { return now - w.second.sent >= cfg_.echoTimeout; });
        }
    };
    auto writer = [&]() -> asio::awaitable<void> {
        co_await st->out.drain(st->client);
        end();
    };
    co_await (up() && down() && sweep() && writer() && st->watchIdle(cfg_.udpIdle, [&] { return !waiting.empty(); }));
    end();
}

asio::awaitable<void> Relay::controlFlow(Socket s) {
    controls_++;
    if (onControls) onControls(controls_);
    OutQueue out(ex_, controlQueue);
    asio::steady_timer tick(ex_);
    bool closed = false;
    auto end = [&] {
        if (closed) return;
        closed = true;
        std::error_code ignored;
        s.close(ignored);
        out.close();
        tick.cancel();
    };
    auto send = [&](std::string line) {
        line += '\n';
        // A PC that stops reading must not make the agent buffer without bound.
        if (!out.push(Bytes(line.begin(), line.end()))) end();
    };
    out.push(Bytes{engine::statusOK});
    send(statusLine(status_.status()));
    auto lastInput = Clock::now();

    auto reader = [&]() -> asio::awaitable<void> {
        Bytes buf(controlLineMax);
        std::size_t have = 0;
        std::error_code e;
        while (!closed) {
            std::size_t n = co_await s.async_read_some(asio::buffer(buf.data() + have, buf.size() - have), withEc(e));
            if (e) break;
            lastInput = Clock::now();
            have += n;
            std::size_t start = 0;
            for (std::size_t i = 0; i < have && !closed; i++) {
                if (buf[i] != '\n') continue;
                std::size_t stop = i;
                if (stop > start && buf[stop - 1] == '\r') stop--;
                std::string_view line(reinterpret_cast<const char*>(buf.data() + start), stop - start);
                if (auto m = parseControl(line)) {
                    std::optional<int> tune;
                    if (auto a = answerControl(*m, tune)) send(*a);
                    if (tune) receiveBuffer_ = *tune;
                }
                start = i + 1;
            }
            std::copy(buf.begin() + start, buf.begin() + have, buf.begin());
            have -= start;
            if (have == buf.size()) {
                std::fprintf(stderr, "nuvani-agent: control: a line over %zu bytes; closing\n", buf.size());
                break;
            }
        }
        end();
    };
    auto ticker = [&]() -> asio::awaitable<void> {
        std::error_code e;
        while (!closed) {
            tick.expires_after(cfg_.statusEvery);
            co_await tick.async_wait(withEc(e));
            if (closed) break;
            if (Clock::now() - lastInput >= cfg_.controlIdle) {
                std::fprintf(stderr, "nuvani-agent: control: the PC is silent; closing\n");
                break;
            }
            send(statusLine(status_.status()));
        }
        end();
    };
    auto writer = [&]() -> asio::awaitable<void> {
        co_await out.drain(s);
        end();
    };
    co_await (reader() && ticker() && writer());
    end();
    controls_--;
    if (onControls) onControls(controls_);
}

}  // namespace nuvani::agent
