// The real engine's flows against a tunnel client of the test's own whose phone froze: its
// streams connect and then stay silent, never answering and never closing. Taking the client
// away must end every flow that uses it at once.
//
// The process runs in network and mount namespaces of its own, made before any test starts: the
// engine makes an adapter, routes and a resolver file there, none of which may touch the
// machine's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/deadline.h"
#include "engine/traffic/engine.h"
#include "engine/link/tunnel.h"
#include "platform/netcfg.h"
#include "support/loop.h"

namespace nuvani::engine {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::eventually;

std::string g_setupError;

class PrivateNamespaces : public ::testing::Environment {
public:
    void SetUp() override {
        if (geteuid() != 0) {
            g_setupError = "needs root for namespaces and a TUN device";
            return;
        }
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            g_setupError = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            g_setupError = std::string("make mounts private: ") + std::strerror(errno);
            return;
        }
        char dir[] = "/tmp/nuvani-flows-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            g_setupError = "mkdtemp failed";
            return;
        }
        dir_ = dir;
        std::ofstream(dir_ + "/resolv.conf") << "nameserver 198.51.100.2\n";
        if (mount((dir_ + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
            g_setupError = std::string("bind resolv.conf: ") + std::strerror(errno);
            return;
        }
        if (auto err = platform::SetLinkUp(if_nametoindex("lo"), 65536)) g_setupError = "loopback up: " + err.text();
    }
    void TearDown() override {
        if (dir_.empty()) return;
        ::umount2("/etc/resolv.conf", MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

private:
    std::string dir_;
};

[[maybe_unused]] const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateNamespaces);

// A listener that never accepts: the kernel completes every connection into its backlog, and
// whatever the engine sends stays unread. That is a phone that froze with its streams open.
class FrozenPhone {
public:
    FrozenPhone() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 1024) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            ep = tcp::endpoint(asio::ip::address_v4::loopback(), ntohs(a.sin_port));
        }
    }
    ~FrozenPhone() { ::close(fd_); }
    tcp::endpoint ep;

private:
    int fd_ = -1;
};

// Destinations on this port never get past Open: the phone never sends its status byte.
constexpr std::uint16_t kStuckPort = 81;

// A tunnel client whose streams go to the frozen phone.
class FrozenClient : public Client {
public:
    explicit FrozenClient(tcp::endpoint phone) : phone_(phone) {}

    asio::awaitable<base::Result<tcp::socket>> Open(FlowKind, tcp::endpoint dest) override {
        struct Opening {
            explicit Opening(std::atomic<int>& n) : n(n) { ++n; }
            ~Opening() { --n; }
            std::atomic<int>& n;
        } counted(opening);
        auto ex = co_await asio::this_coro::executor;
        if (dest.port() == kStuckPort) {
            asio::steady_timer never(ex, 1h);
            co_await never.async_wait(base::asTuple);
            co_return base::Error::New("phone: timeout");
        }
        tcp::socket s(ex);
        auto [ec] = co_await s.async_connect(phone_, base::asTuple);
        if (ec) co_return base::Error::Sys("connect to the phone", ec);
        co_return std::move(s);
    }
    bool FramedTCP() const override { return false; }
    void Close() override { closed = true; }

    std::atomic<int> opening{0};
    std::atomic<bool> closed{false};

private:
    tcp::endpoint phone_;
};

// A phone whose streams echo whatever they get, so that a DNS query comes back as its answer.
class EchoPhone {
public:
    EchoPhone() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        ep = acceptor_.local_endpoint();
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~EchoPhone() {
        io_.stop();
        thread_.join();
    }
    tcp::endpoint ep;
    std::atomic<int> accepted{0}, ended{0};

private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, s] = co_await acceptor_.async_accept(base::asTuple);
            if (ec) co_return;
            ++accepted;
            asio::co_spawn(io_, echo(std::move(s)), asio::detached);
        }
    }
    asio::awaitable<void> echo(tcp::socket s) {
        std::array<char, 4096> b;
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(b), base::asTuple);
            if (ec) break;
            co_await asio::async_write(s, asio::buffer(b.data(), n), base::asTuple);
        }
        ++ended;
    }
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// A tunnel client whose phone refuses every open.
class RefusingClient : public Client {
public:
    asio::awaitable<base::Result<tcp::socket>> Open(FlowKind, tcp::endpoint) override {
        ++opens;
        co_return base::Error::New("phone: unreachable");
    }
    bool FramedTCP() const override { return false; }
    void Close() override {}
    std::atomic<int> opens{0};
};

// A standard query for an A record of `name`, with ID 0x1234.
std::vector<std::uint8_t> dnsQuery(const std::string& name) {
    std::vector<std::uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start <= name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

// An application's socket on the PC, blocking, with a 5 s limit on every call.
struct AppSocket {
    AppSocket(int type, std::uint16_t port) {
        fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "203.0.113.9", &to.sin_addr);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~AppSocket() { ::close(fd); }
    // How a read ends now: "reset", "closed", "timed out" (5 s and nothing), "would block" or
    // "data".
    std::string read(bool wait = true) const {
        char b[64];
        ssize_t n = ::recv(fd, b, sizeof b, wait ? 0 : MSG_DONTWAIT);
        if (n > 0) return "data";
        if (n == 0) return "closed";
        if (errno == ECONNRESET) return "reset";
        if (errno == EAGAIN || errno == EWOULDBLOCK) return wait ? "timed out" : "would block";
        return std::strerror(errno);
    }
    int fd;
    bool connected = false;
};

struct FlowsFixture : ::testing::Test {
    void SetUp() override {
        if (!g_setupError.empty()) GTEST_SKIP() << g_setupError;
        auto started = Engine::Start(Config{"nvflows", 1500, {}}, ProbeTargets{});
        ASSERT_TRUE(started) << started.error().text();
        engine = std::move(*started);
        client = std::make_shared<FrozenClient>(phone.ep);
        ASSERT_FALSE(engine->Attach(client));
    }
    void TearDown() override {
        if (engine) engine->Close();
    }

    // Every handler the loop had queued before this call has run.
    void syncLoop() { asio::post(*engine->loop, asio::use_future).get(); }

    FrozenPhone phone;
    std::unique_ptr<Engine> engine;
    std::shared_ptr<FrozenClient> client;
};

TEST_F(FlowsFixture, TakingTheClientAwayEndsItsFlows) {
    struct Case {
        const char* what;
        std::function<base::Error(Engine&, const std::shared_ptr<Client>&)> takeAway;
    };
    FrozenPhone nextPhone;
    const std::vector<Case> cases = {
        {"Detach of the attached client", [](Engine& e, const std::shared_ptr<Client>& c) { return e.Detach(c); }},
        {"Attach of another client",
         [&](Engine& e, const std::shared_ptr<Client>&) {
             return e.Attach(std::make_shared<FrozenClient>(nextPhone.ep));
         }},
        {"Attach(null)", [](Engine& e, const std::shared_ptr<Client>&) { return e.Attach(nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (engine->client.load() != client) {
            ASSERT_FALSE(engine->Attach(client));
        }

        // A connection relayed to the frozen phone, one still opening, and a UDP association.
        AppSocket relayed(SOCK_STREAM, 80);
        ASSERT_TRUE(relayed.connected);
        ASSERT_TRUE(eventually([&] { return engine->Stats().TCPActive == 1; })) << engine->Stats().TCPActive;
        AppSocket opening(SOCK_STREAM, kStuckPort);
        ASSERT_TRUE(opening.connected);
        ASSERT_TRUE(eventually([&] { return client->opening == 1; }));
        AppSocket datagrams(SOCK_DGRAM, 5353);
        ASSERT_EQ(::send(datagrams.fd, "q", 1, 0), 1);
        ASSERT_TRUE(eventually([&] { return engine->Stats().UDPActive == 1; }));
        ASSERT_EQ(relayed.read(false), "would block");

        ASSERT_FALSE(c.takeAway(*engine, client));
        EXPECT_TRUE(client->closed);
        EXPECT_EQ(relayed.read(), "reset");
        EXPECT_EQ(opening.read(), "reset");
        EXPECT_TRUE(eventually([&] {
            auto s = engine->Stats();
            return s.TCPActive == 0 && s.UDPActive == 0 && client->opening == 0;
        })) << "TCP " << engine->Stats().TCPActive << " UDP " << engine->Stats().UDPActive << " opening " << client->opening;
        // Nothing of it was counted as the tunnel failing.
        EXPECT_EQ(engine->Stats().OpenFails, 0u);

        client = std::make_shared<FrozenClient>(phone.ep);
    }
}

TEST_F(FlowsFixture, DetachOfAnotherClientLeavesTheFlowsAlone) {
    AppSocket relayed(SOCK_STREAM, 80);
    ASSERT_TRUE(relayed.connected);
    ASSERT_TRUE(eventually([&] { return engine->Stats().TCPActive == 1; }));

    // A session that ended late detaches its own, long replaced client.
    auto stale = std::make_shared<FrozenClient>(phone.ep);
    ASSERT_FALSE(engine->Detach(stale));
    EXPECT_TRUE(stale->closed);
    EXPECT_FALSE(client->closed);
    // Whatever the detach posted to the loop has run, twice over, and the flow is still there.
    syncLoop();
    syncLoop();
    EXPECT_EQ(engine->Stats().TCPActive, 1);
    EXPECT_EQ(relayed.read(false), "would block");
    EXPECT_TRUE(engine->UsingPhone());
}

// A query the data saver refuses is answered on the PC before anything is opened, so even a
// phone that refuses every open cannot leave it unanswered; the others still go to the phone.
TEST_F(FlowsFixture, RefusedQueriesAreAnsweredWithoutThePhone) {
    engine->SetDataSaver({"game-updates"});
    auto refusing = std::make_shared<RefusingClient>();
    ASSERT_FALSE(engine->Attach(refusing));
    AppSocket app(SOCK_DGRAM, 53);
    auto blocked = dnsQuery("cdn.steamcontent.com");
    ASSERT_EQ(::send(app.fd, blocked.data(), blocked.size(), 0), static_cast<ssize_t>(blocked.size()));
    std::uint8_t answer[512];
    ssize_t n = ::recv(app.fd, answer, sizeof answer, 0);
    ASSERT_GE(n, 12) << "no answer";
    EXPECT_EQ(answer[0], 0x12);
    EXPECT_EQ(answer[1], 0x34);
    EXPECT_NE(answer[2] & 0x80, 0) << "a response";
    EXPECT_EQ(refusing->opens, 0) << "nothing was opened for it";

    auto allowed = dnsQuery("example.com");
    ASSERT_EQ(::send(app.fd, allowed.data(), allowed.size(), 0), static_cast<ssize_t>(allowed.size()));
    EXPECT_TRUE(eventually([&] { return refusing->opens == 1; }));
}

// A DNS association ends with the answer to its last query instead of holding its stream for
// the idle time, and a later query from the same socket starts a new one.
TEST_F(FlowsFixture, DNSAssociationEndsWithItsAnswer) {
    EchoPhone echo;
    ASSERT_FALSE(engine->Attach(std::make_shared<FrozenClient>(echo.ep)));
    AppSocket app(SOCK_DGRAM, 53);
    for (int round = 1; round <= 2; ++round) {
        auto q = dnsQuery("example.com");
        ASSERT_EQ(::send(app.fd, q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
        std::uint8_t answer[512];
        ASSERT_EQ(::recv(app.fd, answer, sizeof answer, 0), static_cast<ssize_t>(q.size())) << "round " << round;
        // Well inside the 15 s a DNS association used to be held.
        EXPECT_TRUE(eventually([&] { return echo.ended == round && engine->Stats().UDPActive == 0; }, 3s))
            << "round " << round << ": streams ended " << echo.ended << ", UDP " << engine->Stats().UDPActive;
    }
    EXPECT_EQ(echo.accepted, 2);
}

}  // namespace
}  // namespace nuvani::engine
