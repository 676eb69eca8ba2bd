// The x86_64 phone agent, run as the PC runs it on a phone (token on standard input, "ready"
// line, exit on standard input's end), against the PC's own tunnel client and control channel.
// The phone's tools (dumpsys, getprop) are scripts on the agent's PATH printing recorded output,
// and netd's dnsproxyd a small server speaking its resnsend command: those two exist only on a
// phone. Run as root, the test moves into a network namespace of its own, where it may let every
// group open ICMP datagram sockets and may answer DNS on 127.0.0.1 port 53.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "engine/link/control.h"
#include "engine/link/protocol.h"
#include "engine/link/tunnel.h"
#include "support/loop.h"

extern char** environ;

using namespace nuvani;
using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using engine::FlowKind;
using testsupport::eventually;
using testsupport::Loop;

namespace {

bool isolated = false;  // in a network namespace of our own

class Isolate : public ::testing::Environment {
public:
    void SetUp() override {
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return;
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
        close(s);
        std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
        isolated = up;
    }
};
[[maybe_unused]] const auto* isolate = ::testing::AddGlobalTestEnvironment(new Isolate);

base::Token testToken() {
    base::Token t;
    for (int i = 0; i < 16; ++i) t.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
    return t;
}

// A folder holding the phone's tools as scripts; `quiet` tools print nothing.
struct Tools {
    std::string dir;
    explicit Tools(bool quiet) {
        char tmpl[] = "/tmp/nuvani-agent-test-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string fx = NUVANI_AGENT_FIXTURES;
        std::string body = quiet ? "exit 0\n"
                                 : "case \"$1\" in\n"
                                   "battery) cat '" + fx + "/battery-android10.txt' ;;\n"
                                   "telephony.registry) cat '" + fx + "/telephony-android10.txt' ;;\n"
                                   "connectivity) echo 'Active default network: 100'; "
                                   "echo '  NetworkAgentInfo{network{100} lp{{DnsAddresses: [ /127.0.0.1 ] }}}' ;;\n"
                                   "esac\n";
        write("dumpsys", body);
        write("getprop", quiet ? "exit 0\n" : "cat '" + fx + "/getprop-android14.txt'\n");
    }
    ~Tools() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void write(const std::string& name, const std::string& body) {
        std::ofstream(dir + "/" + name) << "#!/bin/sh\n" << body;
        chmod((dir + "/" + name).c_str(), 0755);
    }
};

// The agent as a child process; closing its standard input is how the PC ends it.
struct Agent {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string ready;
    std::uint16_t port = 0;

    Agent(const std::string& tokenLine, const std::vector<std::string>& extra, const std::string& pathPrefix) {
        int pin[2], pout[2];
        EXPECT_EQ(pipe2(pin, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(pout, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
        posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
        std::vector<std::string> args{NUVANI_AGENT, "--tcp", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; e++)
            if (std::string_view(*e).substr(0, 5) != "PATH=") env.push_back(*e);
        env.push_back("PATH=" + pathPrefix + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid, NUVANI_AGENT, &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(pin[0]);
        close(pout[1]);
        in = pin[1];
        out = pout[0];
        if (!tokenLine.empty()) {
            EXPECT_EQ(::write(in, tokenLine.data(), tokenLine.size()), static_cast<ssize_t>(tokenLine.size()));
        }
        ready = line(10s);
        auto colon = ready.rfind(':');
        if (ready.rfind("ready tcp:127.0.0.1:", 0) == 0) port = static_cast<std::uint16_t>(std::stoi(ready.substr(colon + 1)));
    }
    ~Agent() {
        if (in >= 0) close(in);
        if (pid > 0 && !exited(5s)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(out);
    }
    std::string line(std::chrono::milliseconds limit) {
        std::string l;
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(out, &c, 1) != 1) break;
            if (c == '\n') return l;
            l += c;
        }
        return l;
    }
    // Waits for the agent to end; its exit status in `code`.
    bool exited(std::chrono::milliseconds limit, int* code = nullptr) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                if (code) *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

std::string tokenLine() { return testToken().hex() + "\n"; }

// Loopback peers for the flows: a TCP echo that ends its side when the client does, a UDP echo.
struct Peers {
    Loop loop;
    std::unique_ptr<tcp::acceptor> tcpEcho = std::make_unique<tcp::acceptor>(loop.io, tcp::endpoint{asio::ip::address_v4::loopback(), 0});
    std::unique_ptr<udp::socket> udpEcho = std::make_unique<udp::socket>(loop.io, udp::endpoint{asio::ip::address_v4::loopback(), 0});

    Peers() {
        asio::co_spawn(loop.io, acceptLoop(*tcpEcho), asio::detached);
        asio::co_spawn(loop.io, udpLoop(*udpEcho), asio::detached);
    }
    // The loop stops before the sockets go: a coroutine that has just sent would otherwise wait
    // on a socket destroyed under it.
    ~Peers() { loop.stop(); }
    static asio::awaitable<void> acceptLoop(tcp::acceptor& a) {
        while (true) {
            auto c = std::make_shared<tcp::socket>(co_await a.async_accept(asio::use_awaitable));
            asio::co_spawn(a.get_executor(), echo(c), asio::detached);
        }
    }
    static asio::awaitable<void> echo(std::shared_ptr<tcp::socket> c) {
        char buf[8192];
        std::error_code ec;
        while (true) {
            std::size_t n = co_await c->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            co_await asio::async_write(*c, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
        }
        c->shutdown(tcp::socket::shutdown_send, ec);
    }
    static asio::awaitable<void> udpLoop(udp::socket& u) {
        char buf[65536];
        udp::endpoint from;
        while (true) {
            std::size_t n = co_await u.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
            co_await u.async_send_to(asio::buffer(buf, n), from, asio::use_awaitable);
        }
    }
    tcp::endpoint tcpDest() { return tcpEcho->local_endpoint(); }
    tcp::endpoint udpDest() { return {asio::ip::address_v4::loopback(), udpEcho->local_endpoint().port()}; }
};

std::vector<std::uint8_t> frame(std::string_view s) {
    std::vector<std::uint8_t> b(2 + s.size());
    b[0] = static_cast<std::uint8_t>(s.size() >> 8);
    b[1] = static_cast<std::uint8_t>(s.size());
    std::copy(s.begin(), s.end(), b.begin() + 2);
    return b;
}

// Reads one whole frame's payload from a blocking socket.
std::string readFrame(tcp::socket& s) {
    std::uint8_t h[2];
    asio::read(s, asio::buffer(h));
    std::string p((h[0] << 8) | h[1], '\0');
    asio::read(s, asio::buffer(p));
    return p;
}

// A raw connection `s` to the agent that sends `bytes` and returns the status byte (or -1 when
// the agent closed without one); `end` closes the sending side after the bytes.
int rawStatus(tcp::socket& s, std::uint16_t port, const std::vector<std::uint8_t>& bytes, bool end = false) {
    s.connect({asio::ip::address_v4::loopback(), port});
    std::error_code ec;
    asio::write(s, asio::buffer(bytes), ec);
    if (end) s.shutdown(tcp::socket::shutdown_send, ec);
    std::uint8_t st;
    asio::read(s, asio::buffer(&st, 1), ec);
    return ec ? -1 : st;
}

int rawStatus(std::uint16_t port, const std::vector<std::uint8_t>& bytes, bool end = false) {
    asio::io_context io;
    tcp::socket s(io);
    return rawStatus(s, port, bytes, end);
}

// A DNS query for "example.test" A with the given id.
std::vector<std::uint8_t> query(std::uint16_t id) {
    std::vector<std::uint8_t> q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (std::string_view label : {"example", "test"}) {
        q.push_back(static_cast<std::uint8_t>(label.size()));
        q.insert(q.end(), label.begin(), label.end());
    }
    for (int b : {0, 0, 1, 0, 1}) q.push_back(static_cast<std::uint8_t>(b));
    return q;
}

// The answer a resolver gives to `q`: one A record with `addr`.
std::vector<std::uint8_t> answer(std::vector<std::uint8_t> q, std::array<std::uint8_t, 4> addr) {
    q[2] |= 0x80;  // a response
    q[3] = 0x80;   // recursion available, no error
    q[7] = 1;      // one answer
    for (int b : {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4}) q.push_back(static_cast<std::uint8_t>(b));
    q.insert(q.end(), addr.begin(), addr.end());
    return q;
}

std::vector<std::uint8_t> unbase64(std::string_view s) {
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52 : c == '+' ? 62 : c == '/' ? 63 : -1;
        if (v < 0) continue;
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

// netd's dnsproxyd as far as resnsend goes: a command line ending in NUL, then the rcode word,
// the length word and the answer. `refuse` answers as a netd without the command does.
struct FakeNetd {
    Loop loop;
    std::string path;
    bool refuse;
    std::atomic<int> commands{0};
    std::mutex mu;
    std::string lastCommand;
    std::unique_ptr<asio::local::stream_protocol::acceptor> acc;

    FakeNetd(std::string p, bool refuse) : path(std::move(p)), refuse(refuse) {
        acc = std::make_unique<asio::local::stream_protocol::acceptor>(loop.io, asio::local::stream_protocol::endpoint(path));
        asio::co_spawn(loop.io, serve(*acc), asio::detached);
    }
    // The loop stops first: a connection served as the test ends would go back to an acceptor
    // already gone.
    ~FakeNetd() { loop.stop(); }
    asio::awaitable<void> serve(asio::local::stream_protocol::acceptor& a) {
        while (true) {
            auto s = co_await a.async_accept(asio::use_awaitable);
            std::string cmd;
            co_await asio::async_read_until(s, asio::dynamic_buffer(cmd), '\0', asio::use_awaitable);
            commands++;
            cmd.resize(cmd.find('\0'));
            {
                std::lock_guard l(mu);
                lastCommand = cmd;
            }
            std::vector<std::uint8_t> reply;
            if (refuse) {
                std::string text = "500 0 Command not recognized";
                reply.assign(text.begin(), text.end());
                reply.push_back(0);
            } else {
                auto a = answer(unbase64(cmd.substr(cmd.rfind(' ') + 1)), {192, 0, 2, 77});
                std::uint32_t n = static_cast<std::uint32_t>(a.size());
                reply = {0, 0, 0, 0, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                         static_cast<std::uint8_t>(n)};
                reply.insert(reply.end(), a.begin(), a.end());
            }
            co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
        }
    }
};

// Asks the agent's DNS flow one query and returns the A record's last byte (0 when no answer).
int resolveThrough(engine::Client& client, Loop& loop, std::uint16_t id) {
    auto r = loop.run(client.Open(FlowKind::UDP, {asio::ip::make_address("198.18.0.53"), 53}));
    if (!r.ok()) return -1;
    tcp::socket s = std::move(*r);
    s.non_blocking(false);
    auto q = query(id);
    std::vector<std::uint8_t> f{static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())};
    f.insert(f.end(), q.begin(), q.end());
    asio::write(s, asio::buffer(f));
    // An unanswered query stays unanswered, as a lost datagram would: wait a while, not forever.
    pollfd p{s.native_handle(), POLLIN, 0};
    if (poll(&p, 1, 3000) != 1) return 0;
    auto a = readFrame(s);
    if (a.size() < 4 || static_cast<std::uint8_t>(a[0]) != (id >> 8) || static_cast<std::uint8_t>(a[1]) != (id & 0xff)) return 0;
    return static_cast<std::uint8_t>(a.back());
}

}  // namespace

TEST(AgentTunnel, TokenOnStdinAcceptedAndAWrongOneRefused) {
    Tools tools(false);
    Peers peers;
    Agent agent(tokenLine(), {}, tools.dir);
    ASSERT_NE(agent.port, 0) << "ready line: " << agent.ready;

    auto client = engine::NewClient(peers.loop.io.get_executor(), agent.addr(), testToken());
    auto r = peers.loop.run(client->Open(FlowKind::TCP, peers.tcpDest()));
    ASSERT_TRUE(r.ok()) << r.error().text();
    client->Close();

    base::Token wrong = testToken();
    wrong.bytes[15] ^= 0x40;
    auto bad = engine::NewClient(peers.loop.io.get_executor(), agent.addr(), wrong);
    auto refused = peers.loop.run(bad->Open(FlowKind::TCP, peers.tcpDest()));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(engine::statusOf(refused.error()), engine::statusAuthFailed);
    bad->Close();

    // No token line at all, or not 32 hex digits: the agent refuses to start.
    for (std::string line : {std::string("\n"), std::string("xyz\n"), testToken().hex().substr(2) + "\n"}) {
        Agent none(line, {}, tools.dir);
        int code = 0;
        EXPECT_TRUE(none.exited(5s, &code)) << line;
        EXPECT_EQ(code, 2) << line;
        EXPECT_EQ(none.port, 0);
    }
}

TEST(AgentTunnel, TcpFlowsRawFramedAndEarly) {
    Tools tools(false);
    Peers peers;
    Agent agent(tokenLine(), {}, tools.dir);
    ASSERT_NE(agent.port, 0);
    auto client = engine::NewClient(peers.loop.io.get_executor(), agent.addr(), testToken());

    {
        // Raw: the PC's half-close reaches the destination, whose own end comes back.
        auto r = peers.loop.run(client->Open(FlowKind::TCP, peers.tcpDest()));
        ASSERT_TRUE(r.ok()) << r.error().text();
        tcp::socket s = std::move(*r);
        s.non_blocking(false);
        std::string big(200000, 'x');
        for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
        std::thread writer([&] {
            asio::write(s, asio::buffer(big));
            s.shutdown(tcp::socket::shutdown_send);
        });
        std::string got;
        std::error_code ec;
        asio::read(s, asio::dynamic_buffer(got), ec);
        writer.join();
        EXPECT_EQ(ec, asio::error::eof);
        EXPECT_EQ(got, big);
    }
    {
        // Framed: bytes in frames, each direction ended by an empty frame.
        auto r = peers.loop.run(client->Open(FlowKind::TCPFramed, peers.tcpDest()));
        ASSERT_TRUE(r.ok()) << r.error().text();
        tcp::socket s = std::move(*r);
        s.non_blocking(false);
        auto f = frame("framed bytes");
        auto end = frame("");
        f.insert(f.end(), end.begin(), end.end());
        asio::write(s, asio::buffer(f));
        std::string payload;
        while (true) {
            auto p = readFrame(s);
            if (p.empty()) break;
            payload += p;
        }
        EXPECT_EQ(payload, "framed bytes");
    }
    {
        // Early: the first frame rides behind the request, before the status byte.
        auto req = engine::encodeOpen(FlowKind::TCPEarly, peers.tcpDest(), testToken());
        std::vector<std::uint8_t> bytes(req.span().begin(), req.span().end());
        auto f = frame("early");
        bytes.insert(bytes.end(), f.begin(), f.end());
        asio::io_context io;
        tcp::socket s(io);
        EXPECT_EQ(rawStatus(s, agent.port, bytes), 0);
        EXPECT_EQ(readFrame(s), "early");
    }
    {
        // A destination that refuses: status 3, and the early bytes go with the connection.
        asio::io_context io;
        tcp::acceptor closed(io, {asio::ip::address_v4::loopback(), 0});
        auto dest = closed.local_endpoint();
        closed.close();
        auto req = engine::encodeOpen(FlowKind::TCPEarly, dest, testToken());
        std::vector<std::uint8_t> bytes(req.span().begin(), req.span().end());
        auto f = frame("lost");
        bytes.insert(bytes.end(), f.begin(), f.end());
        EXPECT_EQ(rawStatus(agent.port, bytes), engine::statusRefused);
    }
    client->Close();
}

TEST(AgentTunnel, UdpAndEcho) {
    Tools tools(false);
    Peers peers;
    Agent agent(tokenLine(), {}, tools.dir);
    ASSERT_NE(agent.port, 0);
    auto client = engine::NewClient(peers.loop.io.get_executor(), agent.addr(), testToken());

    auto r = peers.loop.run(client->Open(FlowKind::UDP, peers.udpDest()));
    ASSERT_TRUE(r.ok()) << r.error().text();
    tcp::socket s = std::move(*r);
    s.non_blocking(false);
    std::string large(60000, 'u');
    auto f = frame("one");
    for (auto& part : {frame(""), frame(large)}) f.insert(f.end(), part.begin(), part.end());
    asio::write(s, asio::buffer(f));
    EXPECT_EQ(readFrame(s), "one");
    EXPECT_EQ(readFrame(s), "");
    EXPECT_EQ(readFrame(s), large);

    // Echo: answered when this machine lets us open ICMP datagram sockets (our own namespace
    // does), refused as "bad request" otherwise, as a phone that cannot ping.
    auto e = peers.loop.run(client->Open(FlowKind::Echo, {asio::ip::address_v4::loopback(), 0}));
    if (!isolated) {
        if (!e.ok()) {
            EXPECT_EQ(engine::statusOf(e.error()), engine::statusBadRequest);
            GTEST_SKIP() << "ICMP datagram sockets not allowed here; echo refused as expected";
        }
    }
    ASSERT_TRUE(e.ok()) << e.error().text();
    tcp::socket es = std::move(*e);
    es.non_blocking(false);
    // Identifier 0x1234, sequence 7, payload: the reply frame repeats all three.
    std::string req = std::string("\x12\x34\x00\x07", 4) + "ping payload";
    asio::write(es, asio::buffer(frame(req)));
    EXPECT_EQ(readFrame(es), req);
    client->Close();
}

TEST(AgentTunnel, ControlChannelReportsTheToolsStatus) {
    Tools tools(false);
    Peers peers;
    Agent agent(tokenLine(), {}, tools.dir);
    ASSERT_NE(agent.port, 0);
    auto client = engine::NewClient(peers.loop.io.get_executor(), agent.addr(), testToken());
    std::mutex mu;
    engine::PhoneStatus last;
    auto c = peers.loop.run(engine::OpenControl(client, [&](const engine::PhoneStatus& s) {
        std::lock_guard l(mu);
        last = s;
    }));
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto control = *c;
    EXPECT_TRUE(eventually([&] {
        std::lock_guard l(mu);
        return last.Battery == 64;
    }, 8s));
    {
        std::lock_guard l(mu);
        EXPECT_TRUE(last.Charging);
        EXPECT_DOUBLE_EQ(last.TempC, 30.5);
        EXPECT_EQ(last.SignalDbm, -101);
        EXPECT_EQ(last.SignalLevel, 3);
        EXPECT_EQ(last.Carrier, "T-Mobile");
        EXPECT_EQ(last.Net, "LTE");
        EXPECT_EQ(last.Model, "Pixel 8");
        EXPECT_EQ(last.Android, "14");
    }
    EXPECT_TRUE(eventually([&] { return control->LinkRTT() > 0ns; }));
    control->SendTune(1 << 20);
    // The channel outlives several ping periods: the agent answers every ping.
    std::this_thread::sleep_for(5s);
    EXPECT_FALSE(control->Done().fired());
    control->Close();
    client->Close();
}

TEST(AgentTunnel, DumpsysPrintingNothingReadsAsUnknown) {
    Tools tools(true);
    Peers peers;
    Agent agent(tokenLine(), {}, tools.dir);
    ASSERT_NE(agent.port, 0);
    auto client = engine::NewClient(peers.loop.io.get_executor(), agent.addr(), testToken());
    std::atomic<int> reports{0};
    std::mutex mu;
    engine::PhoneStatus last;
    last.Battery = -1;
    auto c = peers.loop.run(engine::OpenControl(client, [&](const engine::PhoneStatus& s) {
        std::lock_guard l(mu);
        last = s;
        reports++;
    }));
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_TRUE(eventually([&] { return reports >= 2; }, 6s));
    {
        std::lock_guard l(mu);
        EXPECT_EQ(last.Battery, 0);
        EXPECT_EQ(last.SignalDbm, 0);
        EXPECT_EQ(last.Carrier, "");
        EXPECT_EQ(last.AppVersion, NUVANI_VERSION_TEXT);
    }
    (*c)->Close();
    client->Close();
}

TEST(AgentTunnel, DnsThroughNetdElsePlainDns) {
    Tools tools(false);
    Peers peers;
    {
        // netd answers: its answer (192.0.2.77) comes back, and it was asked as libnetd_client asks.
        FakeNetd netd(tools.dir + "/dnsproxyd", false);
        Agent agent(tokenLine(), {"--dnsproxyd", netd.path}, tools.dir);
        ASSERT_NE(agent.port, 0);
        auto client = engine::NewClient(peers.loop.io.get_executor(), agent.addr(), testToken());
        EXPECT_EQ(resolveThrough(*client, peers.loop, 0x4242), 77);
        std::lock_guard l(netd.mu);
        EXPECT_EQ(netd.lastCommand.rfind("resnsend 0 0 ", 0), 0u) << netd.lastCommand;
        client->Close();
    }
    if (!isolated) GTEST_SKIP() << "plain DNS needs port 53 on a loopback of our own (root)";
    // A netd without resnsend: plain DNS to the server dumpsys connectivity names (127.0.0.1).
    Loop dnsLoop;
    auto server = std::make_unique<udp::socket>(dnsLoop.io, udp::endpoint{asio::ip::address_v4::loopback(), 53});
    asio::co_spawn(dnsLoop.io, [](udp::socket& sock) -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(512);
        udp::endpoint from;
        while (true) {
            std::size_t n = co_await sock.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
            auto a = answer({buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)}, {192, 0, 2, 88});
            co_await sock.async_send_to(asio::buffer(a), from, asio::use_awaitable);
        }
    }(*server), asio::detached);
    FakeNetd netd(tools.dir + "/dnsproxyd-old", true);
    Agent agent(tokenLine(), {"--dnsproxyd", netd.path}, tools.dir);
    ASSERT_NE(agent.port, 0);
    auto client = engine::NewClient(peers.loop.io.get_executor(), agent.addr(), testToken());
    // The first query may come before the agent has read dumpsys connectivity: the PC's stub
    // retries, and so does this test.
    int got = 0;
    for (int i = 0; i < 10 && got != 88; i++) got = resolveThrough(*client, peers.loop, static_cast<std::uint16_t>(0x100 + i));
    EXPECT_EQ(got, 88);
    EXPECT_GE(netd.commands.load(), 1);
    client->Close();
    dnsLoop.stop();
}

TEST(AgentTunnel, BadInputIsRefusedAndTheAgentLivesOn) {
    Tools tools(false);
    Peers peers;
    Agent agent(tokenLine(), {}, tools.dir);
    ASSERT_NE(agent.port, 0);
    auto good = engine::encodeOpen(FlowKind::TCP, peers.tcpDest(), testToken());
    std::vector<std::uint8_t> request(good.span().begin(), good.span().end());

    auto unknownKind = request;
    unknownKind[3] = 9;
    auto badFamily = request;
    badFamily[20] = 5;
    auto badVersion = request;
    badVersion[2] = 2;
    std::vector<std::uint8_t> http{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'};
    for (auto& bytes : {unknownKind, badFamily, badVersion, http}) EXPECT_EQ(rawStatus(agent.port, bytes), engine::statusBadRequest);
    // A request cut short, and connections closed without a word: no status, nothing breaks.
    EXPECT_EQ(rawStatus(agent.port, std::vector<std::uint8_t>(request.begin(), request.begin() + 10), true), -1);
    std::vector<std::uint8_t> noise(4000);
    for (std::size_t i = 0; i < noise.size(); i++) noise[i] = static_cast<std::uint8_t>(i * 7919);
    noise[0] = 'N';
    noise[1] = 'V';
    noise[2] = 1;
    noise[3] = 3;  // a control request with a wrong token, then noise
    EXPECT_EQ(rawStatus(agent.port, noise), engine::statusAuthFailed);

    auto client = engine::NewClient(peers.loop.io.get_executor(), agent.addr(), testToken());
    auto r = peers.loop.run(client->Open(FlowKind::TCP, peers.tcpDest()));
    EXPECT_TRUE(r.ok()) << r.error().text();
    client->Close();
}

TEST(AgentTunnel, ExitsWhenStdinEndsOnHangupAndWithoutControl) {
    Tools tools(false);
    {
        Agent agent(tokenLine(), {}, tools.dir);
        ASSERT_NE(agent.port, 0);
        close(agent.in);
        agent.in = -1;
        int code = -1;
        EXPECT_TRUE(agent.exited(3s, &code));
        EXPECT_EQ(code, 0);
    }
    {
        Agent agent(tokenLine(), {}, tools.dir);
        ASSERT_NE(agent.port, 0);
        kill(agent.pid, SIGHUP);
        EXPECT_TRUE(agent.exited(3s));
    }
    {
        // No control channel within the stated time: the agent leaves by itself.
        Agent agent(tokenLine(), {"--idle-exit", "1"}, tools.dir);
        ASSERT_NE(agent.port, 0);
        EXPECT_TRUE(agent.exited(4s));
    }
}
