// `nuvani-agent --self-test`: proves a build works on the machine that runs it (natively, or a
// phone's build under qemu-user): the parsers on recorded samples, and a TCP flow (raw, and
// framed with early bytes), a UDP flow, a control channel and the refusals, relayed on loopback
// through a Relay of this very process.
#include <asio.hpp>
#include <cstdio>
#include <random>
#include <string>

#include "engine/link/wire.h"
#include "phone/agent/control.h"
#include "phone/agent/dns.h"
#include "phone/agent/relay.h"
#include "phone/agent/status.h"

namespace nuvani::agent {

namespace {

using engine::FlowKind;
using Token = std::array<std::uint8_t, engine::tokenSize>;

// Raised only in check() and read once at the end of runSelfTest(). It needs no lock because
// io.run_for() runs every coroutine on the calling thread.
int failures = 0;

// Records a result and carries on, so one failure doesn't hide the later ones. Code after a failed
// check still runs and can't assume that it passed.
void check(bool ok, const char* what) {
    std::printf("self-test: %-40s %s\n", what, ok ? "ok" : "FAILED");
    if (!ok) failures++;
}

// The checks expect temperature 291 to come out as about 29.1, so the field counts tenths of a
// degree.
constexpr const char* batterySample =
    "Current Battery Service state:\n  AC powered: false\n  USB powered: true\n  Wireless powered: false\n"
    "  Dock powered: false\n  Max charging current: 500000\n  Charge counter: 3102000\n  status: 2\n"
    "  health: 2\n  present: true\n  level: 78\n  scale: 100\n  voltage: 4211\n  temperature: 291\n"
    "  technology: Li-ion\n";
// Several radio types are listed, but primary names the LTE entry. Its rsrp=-97 and level=3 are
// the expected values, not the 2147483647 and level 0 of the others.
constexpr const char* telephonySample =
    "last known state:\n  Phone Id=0\n  mCallState=0\n"
    "  mServiceState={mVoiceRegState=0(IN_SERVICE), mDataRegState=0(IN_SERVICE), mOperatorAlphaLong=Example Mobile, "
    "mOperatorAlphaShort=EXM, getRilDataRadioTechnology=14(LTE)}\n"
    "  mSignalStrength=SignalStrength:{mCdma=CellSignalStrengthCdma: cdmaDbm=2147483647 cdmaEcio=2147483647 level=0,"
    "mGsm=CellSignalStrengthGsm: rssi=2147483647 ber=2147483647 mTa=2147483647 mLevel=0,"
    "mLte=CellSignalStrengthLte: rssi=-67 rsrp=-97 rsrq=-11 rssnr=130 cqi=2147483647 ta=2147483647 level=3,"
    "mNr=CellSignalStrengthNr:{ csiRsrp = 2147483647 ssRsrp = 2147483647 level = 0 },primary=CellSignalStrengthLte}\n"
    "  mDataConnectionState=2\n  mDataConnectionNetworkType=13\n";

void parsers() {
    auto b = parseBattery(batterySample);
    // The temperature is tested for presence before it is dereferenced, then against a range,
    // since 29.1 has no exact binary form.
    check(b.level == 78 && b.charging == true && b.tempC && *b.tempC > 29.0 && *b.tempC < 29.2, "battery parser");
    auto t = parseTelephony(telephonySample);
    check(t.dbm == -97 && t.level == 3 && t.carrier == "Example Mobile" && t.net == "LTE", "telephony parser");
    auto empty = parseTelephony("");
    check(!empty.dbm && !empty.level && empty.carrier.empty() && !parseBattery("garbage\n\0\xff").level, "empty and garbage output");
    auto p = parseGetprop("[ro.product.model]: [Pixel 7]\n[gsm.network.type]: [LTE,Unknown]\n");
    check(p["ro.product.model"] == "Pixel 7" && p["gsm.network.type"] == "LTE,Unknown", "getprop parser");
    auto servers = parseDnsServers("Active default network: 101\n  NetworkAgentInfo{network{101} lp{{DnsAddresses: [ /192.0.2.53,/2001:db8::53 ] }}}\n");
    // The size test comes first because it guards servers[0]. The expected text also shows that
    // the slash before each address must be dropped.
    check(servers.size() == 2 && servers[0].to_string() == "192.0.2.53", "dumpsys connectivity parser");
    auto m = parseControl("{\"t\":\"ping\",\"id\":7,\"ver\":\"0.2.1\"}");
    std::optional<int> tune;
    check(m && answerControl(*m, tune) == std::string("{\"t\":\"pong\",\"id\":7}") && !parseControl("{\"t\":1}"), "control lines");
    // Two big-endian 32-bit numbers, 3 and 12, precede 12 payload bytes, 20 in all. The payload is
    // a bare DNS header whose flags 0x8183 carry response code 3.
    std::uint8_t reply[] = {0, 0, 0, 3, 0, 0, 0, 12, 1, 2, 0x81, 0x83, 0, 1, 0, 0, 0, 0, 0, 0};
    auto r = parseNetdReply(reply);
    check(r.state == NetdReply::State::Answer && r.result == 3 && r.answer.size() == 12, "netd reply");
}

// Builds an open request: two magic bytes, version, kind, the token from offset 4, then seven
// bytes of destination. A control request stops after the head, so its port argument is ignored.
Bytes request(FlowKind kind, const Token& token, std::uint16_t port) {
    // Sized first and filled in place: GCC 12 warns falsely about inserts into a short vector.
    Bytes r(kind == FlowKind::Control ? engine::openHeadSize : engine::openHeadSize + 7);
    r[0] = engine::openMagic0;
    r[1] = engine::openMagic1;
    r[2] = engine::openVersion;
    r[3] = static_cast<std::uint8_t>(kind);
    std::copy(token.begin(), token.end(), r.begin() + 4);
    if (kind == FlowKind::Control) return r;
    // The port goes high byte first: 8080 is 0x1F90 and becomes 31, 144.
    std::uint8_t dest[] = {4, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    std::copy(std::begin(dest), std::end(dest), r.begin() + engine::openHeadSize);
    return r;
}

// Puts a two-byte big-endian length before the payload, so "early bytes" starts with 0, 11.
// Payloads must stay within 65535 bytes or the length wraps. An empty string gives two zero bytes.
Bytes frame(std::string_view s) {
    Bytes b(2 + s.size());
    b[0] = static_cast<std::uint8_t>(s.size() >> 8);
    b[1] = static_cast<std::uint8_t>(s.size());
    std::copy(s.begin(), s.end(), b.begin() + 2);
    return b;
}

using Tcp = asio::ip::tcp;

// Connects, sends the whole request and waits for the one status byte, leaving the socket at the
// first byte after it. If the relay closes without answering, the read throws and the exception
// ends flows().
asio::awaitable<Tcp::socket> open(std::uint16_t agentPort, Bytes req, std::uint8_t& status) {
    auto ex = co_await asio::this_coro::executor;
    Tcp::socket s(ex);
    co_await s.async_connect({asio::ip::address_v4::loopback(), agentPort}, asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
    status = 0xff;
    co_await asio::async_read(s, asio::buffer(&status, 1), asio::use_awaitable);
    co_return s;
}

// Waits for exactly n bytes however the stream was split, and throws if it ends sooner.
asio::awaitable<std::string> readN(Tcp::socket& s, std::size_t n) {
    std::string got(n, '\0');
    co_await asio::async_read(s, asio::buffer(got), asio::use_awaitable);
    co_return got;
}

// A TCP echo server whose clients' end of stream ends their echo, and a UDP one.
asio::awaitable<void> tcpEcho(Tcp::acceptor& a) {
    while (true) {
        // Each client gets its own coroutine, so an open connection doesn't hold up the next
        // accept. The shared pointer keeps the socket alive until that coroutine ends.
        auto c = std::make_shared<Tcp::socket>(co_await a.async_accept(asio::use_awaitable));
        asio::co_spawn(a.get_executor(), [c]() -> asio::awaitable<void> {
            char buf[4096];
            std::error_code ec;
            while (true) {
                std::size_t n = co_await c->async_read_some(asio::buffer(buf), withEc(ec));
                if (ec) break;
                co_await asio::async_write(*c, asio::buffer(buf, n), withEc(ec));
            }
            // Closes only the sending side. Through the relay this becomes the end of stream that
            // the raw TCP check waits for.
            c->shutdown(Tcp::socket::shutdown_send, ec);
        }, asio::detached);
    }
}

asio::awaitable<void> udpEcho(asio::ip::udp::socket& u) {
    // Larger than any UDP payload, so nothing is cut short. An empty datagram gives n = 0 and is
    // sent back empty.
    char buf[65536];
    asio::ip::udp::endpoint from;
    while (true) {
        std::size_t n = co_await u.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        co_await u.async_send_to(asio::buffer(buf, n), from, asio::use_awaitable);
    }
}

// Runs the scenarios one after another, each in its own block so that its sockets close before the
// next begins. An exception skips the rest and reaches the completion handler in relayed().
asio::awaitable<void> flows(std::uint16_t agent, const Token& token, std::uint16_t tcpPort, std::uint16_t udpPort) {
    std::uint8_t st = 0;
    {
        auto s = co_await open(agent, request(FlowKind::TCP, token, tcpPort), st);
        co_await asio::async_write(s, asio::buffer(std::string("hello raw")), asio::use_awaitable);
        auto got = co_await readN(s, 9);
        s.shutdown(Tcp::socket::shutdown_send);
        std::error_code ec;
        char c;
        // Must report eof: a stray extra byte would leave ec clear, and a reset would give another
        // error, so either fails the check.
        co_await s.async_read_some(asio::buffer(&c, 1), withEc(ec));
        check(st == 0 && got == "hello raw" && ec == asio::error::eof, "tcp flow (kind 1), half-close");
    }
    {
        // The first frame rides right behind the request, before the status byte.
        auto req = request(FlowKind::TCPEarly, token, tcpPort);
        auto early = frame("early bytes");
        std::size_t head = req.size();
        req.resize(head + early.size());
        std::copy(early.begin(), early.end(), req.begin() + head);
        auto s = co_await open(agent, req, st);
        auto got = co_await readN(s, 2 + 11);
        // On a framed flow an empty frame marks the end of the data in place of a socket shutdown,
        // and the relay must answer with its own.
        auto end = frame("");
        co_await asio::async_write(s, asio::buffer(end), asio::use_awaitable);
        auto fin = co_await readN(s, 2);
        check(st == 0 && got.substr(2) == "early bytes" && fin == std::string(2, '\0'), "tcp flow (kind 5), early bytes");
    }
    {
        auto s = co_await open(agent, request(FlowKind::UDP, token, udpPort), st);
        auto d = frame("datagram");
        d.resize(d.size() + 2);  // then an empty datagram: its frame is two zero bytes
        co_await asio::async_write(s, asio::buffer(d), asio::use_awaitable);
        auto got = co_await readN(s, 2 + 8 + 2);
        check(st == 0 && got.substr(2, 8) == "datagram" && got.substr(10) == std::string(2, '\0'), "udp flow, empty datagram");
    }
    {
        Token wrong = token;
        // Flipping one bit guarantees a token that differs from the random one.
        wrong[0] ^= 1;
        auto s = co_await open(agent, request(FlowKind::TCP, wrong, tcpPort), st);
        check(st == engine::statusAuthFailed, "wrong token refused");
    }
    {
        Bytes junk{'G', 'E', 'T', ' ', '/'};
        auto s = co_await open(agent, junk, st);
        auto req = request(FlowKind::TCP, token, tcpPort);
        // The token and destination stay valid, so only the kind byte can cause the refusal.
        req[3] = 9;  // no such kind
        auto s2 = co_await open(agent, req, st);
        check(st == engine::statusBadRequest, "garbage and unknown kind refused");
    }
    {
        auto s = co_await open(agent, request(FlowKind::Control, token, 0), st);
        asio::streambuf in;
        // The read may buffer bytes past the newline. The returned count covers just the line, so
        // only that much is consumed and the same buffer serves the next read.
        auto n = co_await asio::async_read_until(s, in, '\n', asio::use_awaitable);
        std::string first(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
        in.consume(n);
        // The next line must be the pong for id 1. A reply to the hello, or a status line in
        // between, would fail the check.
        co_await asio::async_write(s, asio::buffer(std::string("{\"t\":\"hello\",\"id\":0}\n{\"t\":\"ping\",\"id\":1,\"ver\":\"0.2.1\"}\n")),
                                   asio::use_awaitable);
        n = co_await asio::async_read_until(s, in, '\n', asio::use_awaitable);
        std::string second(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
        check(st == 0 && first.rfind("{\"t\":\"status\"", 0) == 0 && second == "{\"t\":\"pong\",\"id\":1}\n", "control channel");
    }
}

void relayed() {
    // Declared first so that it is destroyed last, after the relay, sockets and resolver that use
    // its executor.
    asio::io_context io(1);
    auto ex = io.get_executor();
    Token token;
    std::random_device rd;
    for (auto& b : token) b = static_cast<std::uint8_t>(rd());
    Resolver dns(ex, "/nonexistent");
    StatusReader status(ex, dns, "self-test");
    RelayConfig cfg;
    cfg.token = token;
    Relay relay(ex, cfg, status, dns);
    if (auto err = relay.listenTcp(0)) {
        check(false, err->c_str());
        return;
    }
    auto agentPort = static_cast<std::uint16_t>(std::stoi(relay.where().substr(relay.where().rfind(':') + 1)));
    relay.start();
    // Both echo sockets are bound to system-chosen ports here, before flows() is given their
    // numbers.
    Tcp::acceptor tcp(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::udp::socket udp(io, {asio::ip::address_v4::loopback(), 0});
    asio::co_spawn(io, tcpEcho(tcp), asio::detached);
    asio::co_spawn(io, udpEcho(udp), asio::detached);
    bool done = false;
    asio::co_spawn(io, flows(agentPort, token, tcp.local_endpoint().port(), udp.local_endpoint().port()),
                   [&](std::exception_ptr e) {
                       done = true;
                       if (e) check(false, "relay flows ended with an error");
                       // The echo servers loop forever, so without this stop the run would last
                       // the full 20 seconds even on success.
                       io.stop();
                   });
    // Returns on the stop above or at the time limit; done tells the two apart, so a hung flow
    // counts as a failure.
    io.run_for(std::chrono::seconds(20));
    if (!done) check(false, "relay flows finished in time");
}

}  // namespace

// Returns 0 only if no check failed, and 1 otherwise. The count is never reset, so a second call
// in the same process would include earlier failures.
int runSelfTest() {
    parsers();
    relayed();
    std::printf("self-test: %s\n", failures == 0 ? "passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}

}  // namespace nuvani::agent
