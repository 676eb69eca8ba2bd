// The virtual adapter on Windows: the engine's stack reading and answering packets through a
// simulated Wintun ring (its read-wait event driving the reads), the adapter's configuration plans
// against a simulated IP Helper (what is added, what is withdrawn, what the next start undoes
// after a crash, and calls that fail halfway), and the errors for a missing wintun.dll (for real:
// Wine has none) and an adapter that cannot be created.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <thread>

#include "engine/stack/stack.h"
#include "engine/traffic/engine.h"
#include "platform/files.h"
#include "platform/netcfg.h"
#include "platform/paths.h"
#include "platform/tun.h"
#include "windows/fake_iphelper.h"
#include "windows/fake_wintun.h"

namespace nuvani::platform {
namespace {

using testing::FakeIpHelper;
using testing::FakeWintun;
using Packet = std::vector<std::uint8_t>;

// The simulated IP Helper and an undo record of the test's own for the life of one test.
class WithFakeIpHelper : public ::testing::Test {
protected:
    void SetUp() override { install(); }
    void TearDown() override {
        win::ipHelper() = win::systemIpHelper();
        win::useWintun({});
        std::error_code ec;
        std::filesystem::remove(record_, ec);
        win::setUndoRecordPath({});
    }
    void install() {
        win::ipHelper() = ip.api();
        win::setUndoRecordPath(record_);
    }
    bool recordExists() const { return fileExists(record_); }

    FakeIpHelper ip;
    std::string record_ = tempDir() + "\\nuvani-undo-" + std::to_string(::GetCurrentProcessId()) + ".txt";
};

// ---- Packets: IPv4 with the header checksum filled in.

std::uint16_t checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1) sum += std::uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

Packet ipv4(std::uint8_t proto, const std::uint8_t src[4], const std::uint8_t dst[4], const Packet& payload) {
    Packet p(20 + payload.size());
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[8] = 64;
    p[9] = proto;
    std::copy(src, src + 4, p.begin() + 12);
    std::copy(dst, dst + 4, p.begin() + 16);
    auto c = checksum(p.data(), 20);
    p[10] = static_cast<std::uint8_t>(c >> 8);
    p[11] = static_cast<std::uint8_t>(c);
    std::copy(payload.begin(), payload.end(), p.begin() + 20);
    return p;
}

Packet udp(const std::uint8_t src[4], std::uint16_t sport, const std::uint8_t dst[4], std::uint16_t dport,
           const std::string& data) {
    Packet u(8 + data.size());
    u[0] = static_cast<std::uint8_t>(sport >> 8);
    u[1] = static_cast<std::uint8_t>(sport);
    u[2] = static_cast<std::uint8_t>(dport >> 8);
    u[3] = static_cast<std::uint8_t>(dport);
    u[4] = static_cast<std::uint8_t>(u.size() >> 8);
    u[5] = static_cast<std::uint8_t>(u.size());
    std::copy(data.begin(), data.end(), u.begin() + 8);  // checksum 0: none, as IPv4 allows
    return ipv4(17, src, dst, u);
}

Packet echoRequest(const std::uint8_t src[4], const std::uint8_t dst[4], std::uint16_t seq, const std::string& data) {
    Packet m(8 + data.size());
    m[0] = 8;  // echo request
    m[4] = 0x12;
    m[5] = 0x34;
    m[6] = static_cast<std::uint8_t>(seq >> 8);
    m[7] = static_cast<std::uint8_t>(seq);
    std::copy(data.begin(), data.end(), m.begin() + 8);
    auto c = checksum(m.data(), m.size());
    m[2] = static_cast<std::uint8_t>(c >> 8);
    m[3] = static_cast<std::uint8_t>(c);
    return ipv4(1, src, dst, m);
}

// Answers each UDP datagram with itself in capitals and each echo request with its payload.
class Answering : public engine::stack::Handler {
public:
    engine::stack::Stack* stack = nullptr;
    void HandleTCP(std::shared_ptr<engine::stack::TcpConn>) override {}
    void HandleUDP(std::shared_ptr<engine::stack::UdpConn> conn) override {
        std::vector<std::uint8_t> buf(2048);
        while (conn->readable()) {
            std::size_t n = conn->pop(buf);
            for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>(std::toupper(buf[i]));
            (void)conn->send({buf.data(), n});
        }
        conn->close();
    }
    void HandleEcho(engine::stack::EchoRequest req) override {
        if (stack) stack->SendEchoReply(req, req.payload);
    }
};

const std::uint8_t kPC[4] = {198, 18, 0, 1};
const std::uint8_t kServer[4] = {203, 0, 113, 9};

TEST_F(WithFakeIpHelper, StackReadsTheRingAndAnswersThroughIt) {
    FakeWintun ring;
    win::useWintun(ring.api());
    auto dev = OpenTun("Nuvani", 1500);
    ASSERT_TRUE(dev.ok()) << dev.error().text();
    EXPECT_EQ((*dev)->Index(), FakeIpHelper::kIndex);
    EXPECT_EQ(ring.adapterName, L"Nuvani");
    EXPECT_EQ(ring.capacity & (ring.capacity - 1), 0u);
    EXPECT_EQ(ip.interfaces[AF_INET].NlMtu, 1500u);
    EXPECT_EQ(ip.interfaces[AF_INET].Metric, 1u);
    EXPECT_FALSE(ip.interfaces[AF_INET6].UseAutomaticMetric);

    asio::io_context io;
    Answering handler;
    auto stk = engine::stack::Stack::Create(io, **dev, handler);
    ASSERT_TRUE(stk.ok()) << stk.error().text();
    handler.stack = stk->get();
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });

    // Two packets queued before the loop looks, then one more after it has drained the ring and
    // gone back to waiting: only the event can bring that one in.
    ring.push(udp(kPC, 40000, kServer, 53, "hello"));
    ring.push(echoRequest(kPC, kServer, 1, "ping!"));
    auto sent = ring.waitSent(2);
    ASSERT_EQ(sent.size(), 2u);
    ring.push(udp(kPC, 40001, kServer, 5353, "again"));
    sent = ring.waitSent(3);
    ASSERT_EQ(sent.size(), 3u);

    std::map<int, Packet> byProto;
    std::vector<std::string> udpPayloads;
    for (const auto& p : sent) {
        ASSERT_GE(p.size(), 28u);
        EXPECT_EQ(checksum(p.data(), 20), 0) << "a valid IPv4 header";
        EXPECT_TRUE(std::equal(kServer, kServer + 4, p.begin() + 12)) << "answered from the address the PC asked";
        EXPECT_TRUE(std::equal(kPC, kPC + 4, p.begin() + 16));
        if (p[9] == 17) udpPayloads.emplace_back(p.begin() + 28, p.end());
        if (p[9] == 1) {
            EXPECT_EQ(p[20], 0) << "an echo reply";
            EXPECT_EQ(std::string(p.begin() + 28, p.end()), "ping!");
        }
    }
    std::sort(udpPayloads.begin(), udpPayloads.end());
    EXPECT_EQ(udpPayloads, (std::vector<std::string>{"AGAIN", "HELLO"}));

    asio::post(io, [&] {
        (*stk)->Close();
        io.stop();
    });
    loop.join();
    stk->reset();
    dev->reset();
    EXPECT_EQ(ring.lent(), 0u) << "every received packet released";
    EXPECT_TRUE(ring.faults.empty()) << ring.faults.front();
    EXPECT_EQ(ring.openSessions, 0);
    EXPECT_EQ(ring.openAdapters, 0);
}

TEST_F(WithFakeIpHelper, AdapterThatCannotBeCreated) {
    FakeWintun ring;
    ring.createError = ERROR_ACCESS_DENIED;
    win::useWintun(ring.api());
    auto dev = OpenTun("Nuvani", 9000);
    ASSERT_FALSE(dev.ok());
    EXPECT_NE(dev.error().text().find("create adapter Nuvani"), std::string::npos) << dev.error().text();
    EXPECT_NE(dev.error().text().find("(error 5)"), std::string::npos) << dev.error().text();

    // The engine says what the user must do, and starts nothing.
    auto eng = engine::Engine::Start({});
    ASSERT_FALSE(eng.ok());
    EXPECT_EQ(eng.error().text().rfind("create virtual adapter (administrator rights required): create adapter", 0), 0u)
        << eng.error().text();
    EXPECT_EQ(ring.openAdapters, 0);
}

// No wintun.dll anywhere Wine looks: the real loader's answer.
TEST_F(WithFakeIpHelper, MissingWintunLibrary) {
    auto api = win::loadWintun();
    ASSERT_FALSE(api.ok()) << "this test needs a machine without wintun.dll";
    EXPECT_NE(api.error().text().find("wintun.dll is missing (it belongs beside nuvani.exe)"), std::string::npos)
        << api.error().text();
    win::useWintun({});
    auto eng = engine::Engine::Start({});
    ASSERT_FALSE(eng.ok());
    EXPECT_EQ(eng.error().text().rfind("create virtual adapter (administrator rights required): wintun.dll is missing", 0),
              0u)
        << eng.error().text();

    // A file of that name beside the program that is no library for this process.
    auto exe = executablePath();
    ASSERT_TRUE(exe.ok());
    std::string planted = exe->substr(0, exe->find_last_of("\\/")) + "\\wintun.dll";
    ASSERT_FALSE(writeFile(planted, "MZ but not a library"));
    api = win::loadWintun();
    (void)removeFile(planted);
    ASSERT_FALSE(api.ok());
    EXPECT_NE(api.error().text().find("wintun.dll cannot be loaded"), std::string::npos) << api.error().text();
}

const char* const kRoutes[] = {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};

TEST_F(WithFakeIpHelper, ConfigureRouteAndWithdrawExactly) {
    struct Case {
        const char* name;
        bool dnsApi;
        std::optional<std::wstring> before;  // the interface's DNS value before we touch it
        std::vector<std::string> dnsCalls;   // setting ours, then withdrawing it
    };
    const Case cases[] = {
        {"SetInterfaceDnsSettings, servers before", true, L"10.1.1.1", {"dns api \"198.18.0.53\"", "dns api \"10.1.1.1\""}},
        {"SetInterfaceDnsSettings, none before", true, std::nullopt, {"dns api \"198.18.0.53\"", "dns api \"\""}},
        {"registry, servers before", false, L"10.1.1.1,10.1.1.2",
         {"dns registry \"198.18.0.53\"", "dns registry \"10.1.1.1,10.1.1.2\""}},
        {"registry, none before", false, std::nullopt, {"dns registry \"198.18.0.53\"", "dns registry removed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ip = FakeIpHelper();
        ip.hasDnsApi = c.dnsApi;
        if (c.before) ip.registry[FakeIpHelper::dnsKey()] = *c.before;
        // Left by someone else: another interface's address, and an old one of ours.
        ip.addresses = {std::to_string(FakeIpHelper::kLuid) + " 169.254.3.4/16", "99 192.168.1.20/24"};
        ip.routes.insert(std::to_string(FakeIpHelper::kLuid) + " 128.0.0.0/1");  // already there
        install();
        const auto idx = FakeIpHelper::kIndex;

        ASSERT_FALSE(ReplaceAddress(idx, "198.18.0.1/16"));
        ASSERT_FALSE(ReplaceAddress(idx, "fd00:4e56::1/64"));
        EXPECT_EQ(ip.calls, (std::vector<std::string>{"delete address 169.254.3.4/16", "add address 198.18.0.1/16",
                                                      "add address fd00:4e56::1/64"}));
        EXPECT_EQ(ip.tablesOut(), 0) << "every address table freed";
        ip.calls.clear();

        ASSERT_FALSE(SetDNS(idx, "Nuvani", {"198.18.0.53"}));
        for (const char* r : kRoutes) ASSERT_FALSE(AddRoute(idx, r, 1)) << r;
        for (const char* r : kRoutes) EXPECT_TRUE(*HasRoute(idx, r)) << r;
        EXPECT_TRUE(recordExists()) << "what was added is on record while routed";

        for (const char* r : kRoutes) (void)DeleteRoute(idx, r, 1);
        ASSERT_FALSE(SetDNS(idx, "Nuvani", {}));
        std::vector<std::string> want = {c.dnsCalls[0], "add route 0.0.0.0/1 metric 1", "add route ::/1 metric 1",
                                         "add route 8000::/1 metric 1", "delete route 0.0.0.0/1",
                                         "delete route 128.0.0.0/1", "delete route ::/1", "delete route 8000::/1",
                                         c.dnsCalls[1]};
        EXPECT_EQ(ip.calls, want);
        EXPECT_TRUE(ip.routes.empty());
        EXPECT_EQ(ip.addresses.back(), std::to_string(FakeIpHelper::kLuid) + " fd00:4e56::1/64");
        if (c.before) {
            EXPECT_EQ(ip.registry[FakeIpHelper::dnsKey()], *c.before);
        } else if (!c.dnsApi) {
            EXPECT_EQ(ip.registry.count(FakeIpHelper::dnsKey()), 0u);
        }
        EXPECT_FALSE(recordExists()) << "nothing left to undo";
    }
}

// A process that dies while routed: the next one's start undoes exactly what the record lists.
TEST_F(WithFakeIpHelper, NextStartUndoesWhatACrashLeft) {
    ip.registry[FakeIpHelper::dnsKey()] = L"10.9.9.9";
    install();
    const auto idx = FakeIpHelper::kIndex;
    ASSERT_FALSE(SetDNS(idx, "Nuvani", {"198.18.0.53"}));
    ASSERT_FALSE(AddRoute(idx, "0.0.0.0/1", 1));
    ASSERT_FALSE(AddRoute(idx, "128.0.0.0/1", 1));
    // ... and the process is gone. The next one finds the routes still there (the adapter stayed)
    // and the DNS value in the interface's registry key.
    ip.calls.clear();
    RecoverDNS();
    EXPECT_EQ(ip.calls, (std::vector<std::string>{"dns api \"10.9.9.9\"", "delete route 0.0.0.0/1",
                                                  "delete route 128.0.0.0/1"}));
    EXPECT_TRUE(ip.routes.empty());
    EXPECT_EQ(ip.registry[FakeIpHelper::dnsKey()], L"10.9.9.9");
    EXPECT_FALSE(recordExists());
    ip.calls.clear();
    RecoverDNS();
    EXPECT_TRUE(ip.calls.empty()) << "a clean start touches nothing";

    // Routes that vanished with the adapter, and a DNS call that fails while the interface is gone
    // (the registry still takes the value back).
    ASSERT_FALSE(SetDNS(idx, "Nuvani", {"198.18.0.53"}));
    ASSERT_FALSE(AddRoute(idx, "::/1", 1));
    ip.routes.clear();
    ip.failures = {{"SetInterfaceDnsSettings", 4, ERROR_NOT_FOUND}};
    ip.calls.clear();
    RecoverDNS();
    EXPECT_EQ(ip.calls, (std::vector<std::string>{"dns registry \"10.9.9.9\""}));
    EXPECT_FALSE(recordExists());
}

TEST_F(WithFakeIpHelper, CallsThatFailHalfwayLeaveNothingUnrecorded) {
    const auto idx = FakeIpHelper::kIndex;
    // The second route fails: the first stays recorded (so withdrawal or the next start removes
    // it), the failed one is not.
    ip.failures = {{"CreateIpForwardEntry2", 2, ERROR_ACCESS_DENIED}};
    install();
    ASSERT_FALSE(SetDNS(idx, "Nuvani", {"198.18.0.53"}));
    ASSERT_FALSE(AddRoute(idx, "0.0.0.0/1", 1));
    auto err = AddRoute(idx, "128.0.0.0/1", 1);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("add route 128.0.0.0/1"), std::string::npos) << err.text();
    for (const char* r : kRoutes) (void)DeleteRoute(idx, r, 1);
    ASSERT_FALSE(SetDNS(idx, "Nuvani", {}));
    EXPECT_TRUE(ip.routes.empty());
    EXPECT_FALSE(recordExists());

    // Setting the DNS server fails: reported, and the withdrawal still puts the old value back.
    ip = FakeIpHelper();
    ip.registry[FakeIpHelper::dnsKey()] = L"10.1.1.1";
    ip.failures = {{"SetInterfaceDnsSettings", 1, ERROR_INVALID_FUNCTION}};
    install();
    err = SetDNS(idx, "Nuvani", {"198.18.0.53"});
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("SetInterfaceDnsSettings"), std::string::npos) << err.text();
    ASSERT_FALSE(SetDNS(idx, "Nuvani", {}));
    EXPECT_EQ(ip.registry[FakeIpHelper::dnsKey()], L"10.1.1.1");
    EXPECT_FALSE(recordExists());

    // The undo record cannot be written: nothing is changed at all.
    ip = FakeIpHelper();
    install();
    std::string blocker = record_ + ".file";
    ASSERT_FALSE(writeFile(blocker, "a file where the record's folder would be"));
    win::setUndoRecordPath(blocker + "\\undo.txt");
    EXPECT_TRUE(AddRoute(idx, "0.0.0.0/1", 1));
    EXPECT_TRUE(SetDNS(idx, "Nuvani", {"198.18.0.53"}));
    EXPECT_TRUE(ip.routes.empty());
    EXPECT_TRUE(ip.calls.empty());
    (void)removeFile(blocker);
}


// A client that is never asked for a flow here: the engine only routes while one is attached.
class IdleClient : public engine::Client {
public:
    asio::awaitable<base::Result<asio::ip::tcp::socket>> Open(engine::FlowKind, asio::ip::tcp::endpoint) override {
        co_return base::Error::New("no phone in this test");
    }
    bool FramedTCP() const override { return false; }
    void Close() override { ++closed; }
    int closed = 0;
};

// The engine on the simulated adapter: attaching routes the PC through it and detaching takes
// exactly that back; a route that cannot be added leaves nothing of the attempt behind.
TEST_F(WithFakeIpHelper, EngineRoutesAndTakesBackAHalfDoneAttempt) {
    FakeWintun ring;
    win::useWintun(ring.api());
    install();
    auto eng = engine::Engine::Start({});
    ASSERT_TRUE(eng.ok()) << eng.error().text();
    EXPECT_EQ(ring.adapterName, L"Nuvani");
    EXPECT_FALSE((*eng)->UsingPhone());
    EXPECT_TRUE(ip.routes.empty()) << "no route before a client";
    EXPECT_EQ(ip.registry[FakeIpHelper::dnsKey()], L"") << "the adapter starts without DNS servers";

    auto client = std::make_shared<IdleClient>();
    ASSERT_FALSE((*eng)->Attach(client));
    EXPECT_TRUE((*eng)->UsingPhone());
    EXPECT_EQ(ip.routes.size(), 4u);
    EXPECT_EQ(ip.registry[FakeIpHelper::dnsKey()], L"198.18.0.53");
    ASSERT_FALSE((*eng)->Attach(nullptr));
    EXPECT_FALSE((*eng)->UsingPhone());
    EXPECT_TRUE(ip.routes.empty());
    EXPECT_EQ(ip.registry[FakeIpHelper::dnsKey()], L"");
    EXPECT_FALSE(recordExists());

    // The second IPv4 route fails: the engine reports it and takes back the DNS server and the
    // route it had added.
    ip.failures = {{"CreateIpForwardEntry2", 6, ERROR_ACCESS_DENIED}};
    auto err = (*eng)->Attach(std::make_shared<IdleClient>());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind("add route 128.0.0.0/1: ", 0), 0u) << err.text();
    EXPECT_FALSE((*eng)->UsingPhone());
    EXPECT_TRUE(ip.routes.empty());
    EXPECT_EQ(ip.registry[FakeIpHelper::dnsKey()], L"");
    EXPECT_FALSE(recordExists());
    (*eng)->Close();
    EXPECT_EQ(ring.openAdapters, 0);
}

}  // namespace
}  // namespace nuvani::platform
