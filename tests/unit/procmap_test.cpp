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
using nuvani::platform::SocketRow;
using nuvani::testing::FakeProcTable;
using nuvani::testsupport::eventually;
using nuvani::testsupport::Loop;

namespace {

constexpr std::uint32_t kAny = 0;
constexpr std::uint32_t kAdapter = 0xC6120001;     // 198.18.0.1
constexpr std::uint32_t kLoopback = 0x7F000001;    // 127.0.0.1
constexpr std::uint32_t kLan = 0xC0A8010A;         // 192.168.1.10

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
        {"nothing is known before the first read", {{kAny, 80, 100}}, {}, false, false, 80, "", 0, 0},
        {"a read lists the wildcard address", {}, {}, false, true, 80, "firefox", 1, 0},
        {"the UDP table is read apart", {}, {{kAdapter, 53, 200}}, true, true, 53, "chrome.exe", 1, 1},
        {"a port opened since the read is unknown until the next", {{kAny, 81, 300}}, {}, false, false, 81, "", 1, 1},
        {"... which lists it", {}, {}, false, true, 81, "steam", 2, 1},
        {"a listed port is trusted though reused", {{kAny, 81, 100}}, {}, false, false, 81, "steam", 2, 1},
        {"other local addresses are not kept", {{kLoopback, 82, 100}, {kLan, 83, 100}}, {}, false, true, 82, "", 3, 1},
        {"... nor under another address", {}, {}, false, false, 83, "", 3, 1},
        {"a read replaces the whole map", {}, {}, false, false, 80, "", 3, 1},
        {"a later row for the same port wins", {{kAny, 90, 100}, {kAdapter, 90, 200}}, {}, false, true, 90,
         "chrome.exe", 4, 1},
        {"unknown pid is named system", {{kAny, 91, 999}}, {}, false, true, 91, "system", 5, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (!s.tcpRows.empty()) table->rows[false] = s.tcpRows;
        if (!s.udpRows.empty()) table->rows[true] = s.udpRows;
        std::uint16_t ports[] = {s.port};
        std::string got = s.reread ? resolver->ReadAndResolve(s.udp, ports).at(0) : resolver->Resolve(s.udp, s.port);
        EXPECT_EQ(got, s.want);
        EXPECT_EQ(table->reads[false], s.tcpReads);
        EXPECT_EQ(table->reads[true], s.udpReads);
    }
}

TEST_F(ResolverFixture, FailedReadKeepsMap) {
    table->rows[false] = {{kAny, 80, 100}};
    std::uint16_t ports[] = {80, 81};
    EXPECT_EQ(resolver->ReadAndResolve(false, ports), (std::vector<std::string>{"firefox", ""}));
    table->failReads = true;
    table->rows[false] = {{kAny, 81, 300}};
    EXPECT_EQ(resolver->ReadAndResolve(false, ports), (std::vector<std::string>{"firefox", ""}));
    EXPECT_EQ(table->reads[false], 2);
}

TEST_F(ResolverFixture, NameCacheLivesTenMinutes) {
    table->rows[false] = {{kAny, 80, 100}, {kAny, 81, 999}};
    std::uint16_t ports[] = {80, 81};
    EXPECT_EQ(resolver->ReadAndResolve(false, ports), (std::vector<std::string>{"firefox", "system"}));
    EXPECT_EQ(table->pathQueries, 2);

    // A process that becomes nameable, or a reused id, is still answered from the cache...
    table->paths[999] = "/usr/bin/curl";
    table->paths[100] = "/usr/bin/wget";
    advance(600s);
    EXPECT_EQ(resolver->Resolve(false, 81), "system");
    EXPECT_EQ(resolver->Resolve(false, 80), "firefox");
    EXPECT_EQ(table->pathQueries, 2);
    // ...until the whole cache is dropped, more than 600 s after it was started.
    advance(1ms);
    EXPECT_EQ(resolver->Resolve(false, 81), "curl");
    EXPECT_EQ(resolver->Resolve(false, 80), "wget");
    EXPECT_EQ(table->pathQueries, 4);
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
    table->rows[true] = {{kAny, 53, 100}};
    std::uint16_t ports[] = {53};
    EXPECT_EQ(resolver->ReadAndResolve(true, ports).at(0), "system");
}

TEST_F(ResolverFixture, PeekAnswersOnlyWhatNeedsNoIO) {
    table->rows[false] = {{kAny, 80, 100}, {kAny, 81, 300}};
    auto peek = [&](std::uint16_t port) {
        auto s = resolver->Peek(false, port);
        return std::string(s.listed ? "listed" : "unlisted") + (s.name ? " " + *s.name : "");
    };
    EXPECT_EQ(peek(80), "unlisted") << "never read";
    std::uint16_t ports[] = {80};
    (void)resolver->ReadAndResolve(false, ports);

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

// A flow from `port` of the adapter to a web server.
nuvani::platform::FlowSocket flowOn(bool udp, std::uint16_t port) {
    return {udp, nuvani::engine::kAdapterIPv4, port, 0x5DB8D822, 443};
}

struct QueueFixture : ::testing::Test {
    void SetUp() override {
        table = std::make_shared<FakeProcTable>();
        table->paths = {{100, "/usr/bin/firefox"}, {300, "/opt/Game/Steam"}};
        resolver = std::make_shared<procResolver>(table);
        queue = std::make_unique<ownerQueue>(loop.io.get_executor(), workers.get_executor(), resolver);
    }
    void TearDown() override { workers.join(); }

    std::string owner(bool udp, std::uint16_t port) { return loop.run(queue->Owner(flowOn(udp, port))); }

    std::shared_ptr<FakeProcTable> table;
    std::shared_ptr<procResolver> resolver;
    Loop loop;
    asio::thread_pool workers{2};
    std::unique_ptr<ownerQueue> queue;
};

asio::awaitable<void> ask(ownerQueue& q, std::uint16_t port, std::string& out, std::atomic<int>& done) {
    out = co_await q.Owner(flowOn(false, port));
    ++done;
}

}  // namespace

TEST_F(QueueFixture, PortListedAfterTheReadThatMissedItIsItsProgram) {
    table->rows[false] = {{kAny, 80, 100}};
    EXPECT_EQ(owner(false, 80), "firefox") << "the first lookup reads the table";
    auto first = table->readTimesOf(false).at(0);
    // A program opens port 81 30 ms after that read; its flow is asked for at once, well within
    // the interval, when only that read has been made.
    table->later[false] = {{SocketRow{kAny, 81, 300}, first + 30ms}};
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
        table->rows[false].push_back({kAny, static_cast<std::uint16_t>(kFirst + i), 100});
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
    table->rows[true] = {{kAny, 5353, 100}};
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
    table->rows[false] = {{kAny, 80, 100}, {kAny, 81, 300}};
    EXPECT_EQ(owner(false, 80), "firefox");
    EXPECT_EQ(owner(false, 81), "steam");
    EXPECT_EQ(table->readCount(false), 1);
    EXPECT_EQ(table->pathQueries, 2);
}

// Where the system answers for single sockets, each flow is answered for its own socket: no
// table read, no wait for the interval, even for ports opened one after the other.
TEST_F(QueueFixture, PerSocketAnswersNeedNoTableRead) {
    table->flowOwners = {{80, 100}, {81, 300}, {82, 0}};
    EXPECT_EQ(owner(false, 80), "firefox");
    EXPECT_EQ(owner(false, 81), "steam");
    EXPECT_EQ(owner(true, 81), "steam");
    EXPECT_EQ(owner(false, 82), "") << "a socket no visible process holds";
    EXPECT_EQ(table->readCount(false) + table->readCount(true), 0);
    // A socket the system does not show is left to the tables, which do list it.
    table->rows[false] = {{kAny, 83, 300}};
    EXPECT_EQ(owner(false, 83), "steam");
    EXPECT_EQ(table->readCount(false), 1);
    EXPECT_EQ(table->flowQueries, 5);
}
