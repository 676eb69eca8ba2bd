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

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "engine/deadline.h"
#include "engine/engine.h"
#include "engine/tunnel.h"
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
            co_await never.async_wait(asTuple);
            co_return base::Error::New("phone: timeout");
        }
        tcp::socket s(ex);
        auto [ec] = co_await s.async_connect(phone_, asTuple);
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
        auto started = Engine::Start(Config{"nvflows", 1500}, ProbeTargets{});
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

}  // namespace
}  // namespace nuvani::engine
