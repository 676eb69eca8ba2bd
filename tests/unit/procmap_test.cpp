#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "engine/policy/procmap.h"
#include "support/fake_proctable.h"
#include "support/loop.h"

using namespace std::chrono_literals;
using nuvani::engine::ownerNameFromPath;
using nuvani::engine::ownerQueue;
using nuvani::engine::procResolver;
using nuvani::engine::SteadyTime;
using nuvani::platform::FlowSocket;
using nuvani::platform::SocketId;
using nuvani::platform::SocketRow;
using nuvani::testing::FakeProcTable;
using nuvani::testsupport::eventually;
using nuvani::testsupport::Loop;

namespace {

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

constexpr const char* kAny = "0.0.0.0";
constexpr const char* kAdapter = "198.18.0.1";
constexpr const char* kAdapter6 = "fd00:4e56::1";
constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kLan = "192.168.1.10";
constexpr const char* kWeb = "93.184.216.34";

// A table row on `local`, not connected unless `remote` is given.
SocketRow row(const char* local, std::uint16_t port, std::uint32_t pid, const char* remote = kAny,
              std::uint16_t remotePort = 0) {
    return SocketRow{ip(local), port, ip(remote), remotePort, pid};
}

// A flow from `port` of `local` to a web server.
FlowSocket flowFrom(bool udp, std::uint16_t port, const char* local = kAdapter, const char* remote = kWeb,
                    std::uint16_t remotePort = 443) {
    return FlowSocket{udp, ip(local), port, ip(remote), remotePort};
}

struct ResolverFixture : ::testing::Test {
    void SetUp() override {
        table = std::make_shared<FakeProcTable>();
        table->paths = {{100, "/usr/bin/firefox"}, {200, "C:\\Program Files\\Google\\Chrome.EXE"},
                        {300, "/opt/Game/Steam"}};
        resolver = std::make_unique<procResolver>(table, [this] { return now; });
    }
    void advance(std::chrono::milliseconds d) { now += d; }

    std::shared_ptr<FakeProcTable> table;
    std::unique_ptr<procResolver> resolver;
    // Near the clock's zero on purpose: "never" must not depend on a large reading.
    SteadyTime now = SteadyTime{} + 1ms;
};

}  // namespace

TEST_F(ResolverFixture, TableRules) {
    // One script through the rules: each step optionally replaces a table, rereads it or not,
    // then states the owner of a port and how often each table has been read by then.
    struct Step {
        const char* what;
        std::vector<SocketRow> tcpRows, udpRows;  // replace the table when non-empty
        bool udp;
        bool reread;
        std::uint16_t port;
        std::string want;
        int tcpReads, udpReads;
    };
    std::vector<Step> steps = {
        {"nothing is known before the first read", {row(kAny, 80, 100)}, {}, false, false, 80, "", 0, 0},
        {"a read lists the wildcard address", {}, {}, false, true, 80, "firefox", 1, 0},
        {"the UDP table is read apart", {}, {row(kAdapter, 53, 200)}, true, true, 53, "chrome.exe", 1, 1},
        {"a port opened since the read is unknown until the next", {row(kAny, 81, 300)}, {}, false, false, 81, "", 1, 1},
        {"... which lists it", {}, {}, false, true, 81, "steam", 2, 1},
        {"an unconnected row is trusted until the next read", {row(kAny, 81, 100)}, {}, false, false, 81, "steam", 2, 1},
        {"other local addresses are not kept", {row(kLoopback, 82, 100), row(kLan, 83, 100)}, {}, false, true, 82, "", 3, 1},
        {"... nor under another address", {}, {}, false, false, 83, "", 3, 1},
        {"a read replaces the whole map", {}, {}, false, false, 80, "", 3, 1},
        {"a later row for the same port wins", {row(kAny, 90, 100), row(kAdapter, 90, 200)}, {}, false, true, 90,
         "chrome.exe", 4, 1},
        {"unknown pid is named system", {row(kAny, 91, 999)}, {}, false, true, 91, "system", 5, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (!s.tcpRows.empty()) table->rows[false] = s.tcpRows;
        if (!s.udpRows.empty()) table->rows[true] = s.udpRows;
        FlowSocket flows[] = {flowFrom(s.udp, s.port)};
        std::string got = s.reread ? resolver->ReadAndResolve(s.udp, flows).at(0) : resolver->Resolve(flows[0]);
        EXPECT_EQ(got, s.want);
        EXPECT_EQ(table->reads[false], s.tcpReads);
        EXPECT_EQ(table->reads[true], s.udpReads);
    }
}

TEST_F(ResolverFixture, FailedReadKeepsMap) {
    table->rows[false] = {row(kAny, 80, 100)};
    FlowSocket flows[] = {flowFrom(false, 80), flowFrom(false, 81)};
    EXPECT_EQ(resolver->ReadAndResolve(false, flows), (std::vector<std::string>{"firefox", ""}));
    table->failReads = true;
    table->rows[false] = {row(kAny, 81, 300)};
    EXPECT_EQ(resolver->ReadAndResolve(false, flows), (std::vector<std::string>{"firefox", ""}));
    EXPECT_EQ(table->reads[false], 2);
}

TEST_F(ResolverFixture, NameCacheLivesTenMinutes) {
    table->rows[false] = {row(kAny, 80, 100), row(kAny, 81, 999)};
    FlowSocket flows[] = {flowFrom(false, 80), flowFrom(false, 81)};
    EXPECT_EQ(resolver->ReadAndResolve(false, flows), (std::vector<std::string>{"firefox", "system"}));
    EXPECT_EQ(table->pathQueries, 2);

    // A process that becomes nameable, or a reused id, is still answered from the cache...
    table->paths[999] = "/usr/bin/curl";
    table->paths[100] = "/usr/bin/wget";
    advance(600s);
    EXPECT_EQ(resolver->Resolve(flows[1]), "system");
    EXPECT_EQ(resolver->Resolve(flows[0]), "firefox");
    EXPECT_EQ(table->pathQueries, 2);
    // ...until the whole cache is dropped, more than 600 s after it was started.
    advance(1ms);
    EXPECT_EQ(resolver->Resolve(flows[1]), "curl");
    EXPECT_EQ(resolver->Resolve(flows[0]), "wget");
    EXPECT_EQ(table->pathQueries, 4);
}

// Which row of a read is the flow's socket: by the flow's local address and port, and by its far
// end where the row is connected. Each case is one table and one flow.
TEST_F(ResolverFixture, RowsAreMatchedToTheFlowsSocket) {
    struct Case {
        const char* what;
        std::vector<SocketRow> rows;
        FlowSocket flow;
        std::string want;
    };
    std::vector<Case> cases = {
        {"an IPv6 row of the adapter's IPv6 address is kept", {row(kAdapter6, 5000, 100)},
         flowFrom(false, 5000, kAdapter6, "2001:db8:1::2"), "firefox"},
        {"an IPv6 wildcard takes IPv6 flows", {row("::", 5001, 100)}, flowFrom(false, 5001, kAdapter6, "2001:db8:1::2"),
         "firefox"},
        {"... and IPv4 ones (a dual-stack socket)", {row("::", 5001, 100)}, flowFrom(false, 5001), "firefox"},
        {"an IPv4 wildcard takes no IPv6 flow", {row(kAny, 5002, 100)}, flowFrom(false, 5002, kAdapter6, "2001:db8:1::2"),
         ""},
        {"an IPv6 row of another address is dropped", {row("2001:db8::5", 5003, 100), row("::1", 5003, 100)},
         flowFrom(false, 5003, kAdapter6, "2001:db8:1::2"), ""},
        {"the adapter's IPv4 address is no IPv6 flow's", {row(kAdapter, 5004, 100)},
         flowFrom(false, 5004, kAdapter6, "2001:db8:1::2"), ""},
        {"a v4-mapped row is the adapter's IPv4 address", {row("::ffff:198.18.0.1", 5005, 100)}, flowFrom(false, 5005),
         "firefox"},
        {"a port reused by another process: the old connection's row is not this flow's",
         {row(kAdapter, 5006, 100, "192.0.2.7", 443)}, flowFrom(false, 5006), ""},
        {"... the new connection's row is", {row(kAdapter, 5006, 100, "192.0.2.7", 443), row(kAdapter, 5006, 300, kWeb, 443)},
         flowFrom(false, 5006), "steam"},
        {"the same far end on another far port is another socket", {row(kAdapter, 5007, 100, kWeb, 80)},
         flowFrom(false, 5007), ""},
        {"the whole four-tuple wins over a listener on the port", {row(kAdapter, 5008, 300, kWeb, 443), row(kAny, 5008, 100)},
         flowFrom(false, 5008), "steam"},
        {"UDP: a connected socket and an unconnected one on another address",
         {row(kAdapter, 5009, 300, kWeb, 443), row(kLan, 5009, 100)}, flowFrom(true, 5009), "steam"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        table->rows[c.flow.udp] = c.rows;
        FlowSocket flows[] = {c.flow};
        EXPECT_EQ(resolver->ReadAndResolve(c.flow.udp, flows).at(0), c.want);
    }
}

// Where the system answers for one socket, what it says is remembered by the socket; a socket
// of another user's process that we may not look into is "system" at once. One script: each step
// sets what the system shows at a local port, then asks for the flow from that port.
TEST_F(ResolverFixture, PerSocketAnswersAreRememberedBySocket) {
    table->perSocketQuery = true;
    struct Step {
        const char* what;
        std::uint16_t port;
        std::optional<SocketId> socket;  // what the system shows there; nullopt: gone
        std::uint32_t holder;            // the process holding it, 0: none we can see
        bool othersReadable;
        std::string want;
        int scans;  // looks through processes by then
    };
    std::vector<Step> steps = {
        {"our own socket: its holder is looked for", 80, SocketId{11, 1000}, 100, false, "firefox", 1},
        {"asked again (a UDP socket to another peer): remembered", 80, SocketId{11, 1000}, 100, false, "firefox", 1},
        {"another user's socket we may not look into: system at once", 53, SocketId{22, 102}, 300, false, "", 1},
        {"... and again, without trying anything", 53, SocketId{22, 102}, 300, false, "", 1},
        {"another user's socket where we may look (the administrator)", 54, SocketId{33, 0}, 300, true, "steam", 2},
        {"the program closed its socket before the lookup (it exited)", 81, std::nullopt, 0, false, "", 2},
        {"a socket nobody we can see holds any more: system, remembered", 82, SocketId{55, 1000}, 0, false, "", 3},
        {"... not looked for again", 82, SocketId{55, 1000}, 300, false, "", 3},
        {"a port reused by another process is a new socket: its own owner", 80, SocketId{44, 1000}, 300, false, "steam", 4},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        table->sockets[s.port] = s.socket;
        if (s.socket) table->holders[s.socket->inode] = s.holder;
        table->othersReadable = s.othersReadable;
        EXPECT_EQ(resolver->ResolveFlow(flowFrom(true, s.port)), s.want);
        EXPECT_EQ(table->ownerScans, s.scans);
    }
    EXPECT_EQ(table->readCount(false) + table->readCount(true), 0) << "no table is read";
    // A system that cannot tell leaves the flow to the tables.
    EXPECT_EQ(resolver->ResolveFlow(flowFrom(true, 99)), std::nullopt);
}

TEST(OwnerName, LastComponentLowerCased) {
    struct Case {
        std::string path, want;
    };
    std::vector<Case> cases = {
        {"C:\\Program Files\\Google\\Chrome\\Application\\Chrome.EXE", "chrome.exe"},
        {"/usr/lib/firefox-esr/Firefox-ESR", "firefox-esr"},
        {"C:\\mixed/Sep\\Tool.exe", "tool.exe"},
        {"bare.exe", "bare.exe"},
        {"/trailing/", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ownerNameFromPath(c.path), c.want) << c.path;
}

TEST_F(ResolverFixture, PathWithoutFileNameIsSystem) {
    table->paths[100] = "/";
    table->rows[true] = {row(kAny, 53, 100)};
    FlowSocket flows[] = {flowFrom(true, 53)};
    EXPECT_EQ(resolver->ReadAndResolve(true, flows).at(0), "system");
}

TEST_F(ResolverFixture, PeekAnswersOnlyWhatNeedsNoIO) {
    table->rows[false] = {row(kAny, 80, 100), row(kAny, 81, 300)};
    auto peek = [&](std::uint16_t port) {
        auto s = resolver->Peek(flowFrom(false, port));
        return std::string(s.listed ? "listed" : "unlisted") + (s.name ? " " + *s.name : "");
    };
    EXPECT_EQ(peek(80), "unlisted") << "never read";
    FlowSocket flows[] = {flowFrom(false, 80)};
    (void)resolver->ReadAndResolve(false, flows);

    struct Case {
        const char* what;
        std::chrono::milliseconds advance;
        std::uint16_t port;
        std::string want;
    };
    std::vector<Case> cases = {
        {"listed port, named process", 0ms, 80, "listed firefox"},
        {"listed port, process never named", 0ms, 81, "listed"},
        {"unlisted port", 0ms, 82, "unlisted"},
        {"listed port after the name cache expired", 601s, 80, "listed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        advance(c.advance);
        EXPECT_EQ(peek(c.port), c.want);
    }
    EXPECT_EQ(table->reads[false], 1);
    EXPECT_EQ(table->pathQueries, 1);
}

// ---------------------------------------------------------------------------------------------
// The queue of flows waiting for their owner, on a loop of its own with a real clock.

namespace {

struct QueueFixture : ::testing::Test {
    void SetUp() override {
        table = std::make_shared<FakeProcTable>();
        table->paths = {{100, "/usr/bin/firefox"}, {300, "/opt/Game/Steam"}};
        resolver = std::make_shared<procResolver>(table);
        queue = std::make_unique<ownerQueue>(loop.io.get_executor(), workers.get_executor(), resolver);
    }
    void TearDown() override { workers.join(); }

    std::string owner(bool udp, std::uint16_t port) { return loop.run(queue->Owner(flowFrom(udp, port))); }
    std::string owner(const FlowSocket& f) { return loop.run(queue->Owner(f)); }

    std::shared_ptr<FakeProcTable> table;
    std::shared_ptr<procResolver> resolver;
    Loop loop;
    asio::thread_pool workers{2};
    std::unique_ptr<ownerQueue> queue;
};

asio::awaitable<void> ask(ownerQueue& q, std::uint16_t port, std::string& out, std::atomic<int>& done) {
    out = co_await q.Owner(flowFrom(false, port));
    ++done;
}

}  // namespace

TEST_F(QueueFixture, PortListedAfterTheReadThatMissedItIsItsProgram) {
    table->rows[false] = {row(kAny, 80, 100)};
    EXPECT_EQ(owner(false, 80), "firefox") << "the first lookup reads the table";
    auto first = table->readTimesOf(false).at(0);
    // A program opens port 81 30 ms after that read; its flow is asked for at once, well within
    // the interval, when only that read has been made.
    table->later[false] = {{row(kAny, 81, 300), first + 30ms}};
    EXPECT_EQ(owner(false, 81), "steam");
    auto reads = table->readTimesOf(false);
    ASSERT_EQ(reads.size(), 2u);
    // Timed where the reads run, on a worker: each start reaches it a hop after the loop timed
    // it, and on a loaded machine one hop can take milliseconds longer than the other. A queue
    // that ignored the interval would read twice within a millisecond.
    EXPECT_GE(reads[1] - reads[0], 25ms) << "reads are the interval apart, give or take a hop";
    // A port that the fresh read does not list either has no owner.
    EXPECT_EQ(owner(false, 82), "");
    EXPECT_EQ(table->readCount(false), 3);
    EXPECT_EQ(table->readCount(true), 0) << "the UDP table is never read for TCP flows";
}

TEST_F(QueueFixture, OneReadAnswersTenThousandWaitingFlows) {
    constexpr int kFlows = 10'000;
    constexpr std::uint16_t kFirst = 20'000;
    // Every other port is listed.
    for (int i = 0; i < kFlows; i += 2) {
        table->rows[false].push_back(row(kAny, static_cast<std::uint16_t>(kFirst + i), 100));
    }
    std::vector<std::string> got(kFlows);
    std::atomic<int> done{0};
    // All of them arrive in one turn of the loop, as a burst the stack hands over at once.
    asio::post(loop.io, [&] {
        for (int i = 0; i < kFlows; ++i)
            asio::co_spawn(loop.io, ask(*queue, static_cast<std::uint16_t>(kFirst + i), got[i], done), asio::detached);
    });
    ASSERT_TRUE(eventually([&] { return done == kFlows; }, 30s)) << done << " answered";
    EXPECT_EQ(table->readCount(false), 1);
    EXPECT_EQ(table->pathQueries, 1);
    int wrong = 0;
    for (int i = 0; i < kFlows; ++i) wrong += got[i] != (i % 2 == 0 ? "firefox" : "");
    EXPECT_EQ(wrong, 0);
}

TEST_F(QueueFixture, KnownOwnerNeedsNoWorker) {
    table->rows[true] = {row(kAny, 5353, 100)};
    EXPECT_EQ(owner(true, 5353), "firefox");
    // Both workers held: an answer that needed one could not come.
    std::promise<void> release;
    auto held = release.get_future().share();
    std::atomic<int> holding{0};
    for (int i = 0; i < 2; ++i) {
        asio::post(workers, [held, &holding] {
            ++holding;
            held.wait();
        });
    }
    bool bothHeld = eventually([&] { return holding == 2; });
    std::string got = bothHeld ? owner(true, 5353) : "";
    release.set_value();
    ASSERT_TRUE(bothHeld);
    EXPECT_EQ(got, "firefox");
    EXPECT_EQ(table->readCount(true), 1);
}

TEST_F(QueueFixture, ListedPortWithUnnamedProcessIsNamedWithoutAReread) {
    table->rows[false] = {row(kAny, 80, 100), row(kAny, 81, 300)};
    EXPECT_EQ(owner(false, 80), "firefox");
    EXPECT_EQ(owner(false, 81), "steam");
    EXPECT_EQ(table->readCount(false), 1);
    EXPECT_EQ(table->pathQueries, 2);
}


// A TCP row connected elsewhere is not the new flow's socket, however recent the read: the port
// was someone else's, so the flow waits for a read that lists its own connection.
TEST_F(QueueFixture, ReusedPortWaitsForAReadThatListsTheNewConnection) {
    table->rows[false] = {row(kAdapter, 80, 100, "192.0.2.7", 443)};
    EXPECT_EQ(owner(flowFrom(false, 80, kAdapter, "192.0.2.7")), "firefox");
    table->rows[false] = {row(kAdapter, 80, 300, kWeb, 443)};
    EXPECT_EQ(owner(flowFrom(false, 80)), "steam");
    EXPECT_EQ(table->readCount(false), 2);
}

// Where the system answers for single sockets, each flow is answered for its own socket: no
// table read, no wait for the interval, IPv6 flows alike.
TEST_F(QueueFixture, PerSocketAnswersNeedNoTableRead) {
    table->perSocketQuery = true;
    table->sockets = {{80, SocketId{1, 1000}}, {81, SocketId{2, 1000}}, {82, std::nullopt}};
    table->holders = {{1, 100}, {2, 300}};
    EXPECT_EQ(owner(false, 80), "firefox");
    EXPECT_EQ(owner(flowFrom(false, 81, kAdapter6, "2001:db8:1::2")), "steam");
    EXPECT_EQ(owner(false, 82), "") << "a socket closed before the lookup";
    EXPECT_EQ(table->readCount(false) + table->readCount(true), 0);
    // A socket the system cannot tell about is left to the tables, which do list it.
    table->rows[false] = {row(kAny, 83, 300)};
    EXPECT_EQ(owner(false, 83), "steam");
    EXPECT_EQ(table->readCount(false), 1);
    EXPECT_EQ(table->socketQueries, 4);
}

// However slow the system's answer, the loop goes on: the lookup waits on a worker.
TEST_F(QueueFixture, SlowPerSocketLookupLeavesTheLoopFree) {
    table->perSocketQuery = true;
    table->sockets = {{80, SocketId{1, 1000}}};
    table->holders = {{1, 100}};
    std::promise<void> release;
    auto held = release.get_future().share();
    std::atomic<bool> looking{false};
    table->beforeFind = [&] {
        looking = true;
        held.wait();
    };
    std::string got;
    std::atomic<int> done{0};
    asio::co_spawn(loop.io, ask(*queue, 80, got, done), asio::detached);
    ASSERT_TRUE(eventually([&] { return looking.load(); }));
    std::promise<void> served;
    asio::post(loop.io, [&] { served.set_value(); });
    bool loopFree = served.get_future().wait_for(5s) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(loopFree);
    ASSERT_TRUE(eventually([&] { return done == 1; }));
    EXPECT_EQ(got, "firefox");
}
