#include <gtest/gtest.h>

#include <memory>

#include "engine/procmap.h"
#include "support/fake_proctable.h"

using namespace std::chrono_literals;
using nuvani::engine::ownerNameFromPath;
using nuvani::engine::procResolver;
using nuvani::engine::SteadyTime;
using nuvani::platform::SocketRow;
using nuvani::testing::FakeProcTable;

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
    // Near the clock's zero on purpose: "never refreshed" must not depend on a large reading.
    SteadyTime now = SteadyTime{} + 1ms;
};

}  // namespace

TEST_F(ResolverFixture, RefreshRules) {
    // One script through the rules: each step optionally changes the tables, moves the clock,
    // looks a port up and states the answer and how often each table has been read by then.
    struct Step {
        const char* what;
        std::chrono::milliseconds advance;
        std::vector<SocketRow> tcpRows, udpRows;  // replace the table when non-empty
        bool udp;
        std::uint16_t port;
        std::string want;
        int tcpReads, udpReads;
    };
    std::vector<Step> steps = {
        {"first TCP lookup reads its table", 0ms, {{kAny, 80, 100}}, {}, false, 80, "firefox", 1, 0},
        {"first UDP lookup reads its own table", 0ms, {}, {{kAdapter, 53, 200}}, true, 53, "chrome.exe", 1, 1},
        {"miss within 50 ms reads nothing", 10ms, {{kAny, 81, 300}}, {}, false, 81, "", 1, 1},
        {"miss at exactly 50 ms still reads nothing", 40ms, {}, {}, false, 81, "", 1, 1},
        {"miss after 50 ms rereads", 1ms, {}, {}, false, 81, "steam", 2, 1},
        {"found port trusted though reused", 1000ms, {{kAny, 81, 100}}, {}, false, 81, "steam", 2, 1},
        {"UDP refresh time is its own", 0ms, {}, {{kAny, 5353, 100}}, true, 5353, "firefox", 2, 2},
        {"other local addresses are not kept", 100ms, {{kLoopback, 82, 100}, {kLan, 83, 100}}, {}, false, 82, "",
         3, 2},
        {"... nor under another address", 100ms, {}, {}, false, 83, "", 4, 2},
        {"a refresh replaces the whole map", 0ms, {}, {}, false, 80, "", 4, 2},
        {"a later row for the same port wins", 100ms, {{kAny, 90, 100}, {kAdapter, 90, 200}}, {}, false, 90,
         "chrome.exe", 5, 2},
        {"unknown pid is named system", 100ms, {{kAny, 91, 999}}, {}, false, 91, "system", 6, 2},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (!s.tcpRows.empty()) table->rows[false] = s.tcpRows;
        if (!s.udpRows.empty()) table->rows[true] = s.udpRows;
        advance(s.advance);
        EXPECT_EQ(resolver->Lookup(s.udp, s.port), s.want);
        EXPECT_EQ(table->reads[false], s.tcpReads);
        EXPECT_EQ(table->reads[true], s.udpReads);
    }
}

TEST_F(ResolverFixture, FailedReadKeepsMapAndCountsAsRefresh) {
    table->rows[false] = {{kAny, 80, 100}};
    EXPECT_EQ(resolver->Lookup(false, 80), "firefox");
    table->failReads = true;
    advance(100ms);
    EXPECT_EQ(resolver->Lookup(false, 81), "");
    EXPECT_EQ(table->reads[false], 2);
    EXPECT_EQ(resolver->Lookup(false, 80), "firefox");  // old map kept
    EXPECT_EQ(resolver->Lookup(false, 81), "");         // and no reread within 50 ms
    EXPECT_EQ(table->reads[false], 2);
}

TEST_F(ResolverFixture, NameCacheLivesTenMinutes) {
    table->rows[false] = {{kAny, 80, 100}, {kAny, 81, 999}};
    EXPECT_EQ(resolver->Lookup(false, 80), "firefox");
    EXPECT_EQ(resolver->Lookup(false, 81), "system");
    EXPECT_EQ(table->pathQueries, 2);

    // A process that becomes nameable, or a reused id, is still answered from the cache...
    table->paths[999] = "/usr/bin/curl";
    table->paths[100] = "/usr/bin/wget";
    advance(600s);
    EXPECT_EQ(resolver->Lookup(false, 81), "system");
    EXPECT_EQ(resolver->Lookup(false, 80), "firefox");
    EXPECT_EQ(table->pathQueries, 2);
    // ...until the whole cache is dropped, more than 600 s after it was started.
    advance(1ms);
    EXPECT_EQ(resolver->Lookup(false, 81), "curl");
    EXPECT_EQ(resolver->Lookup(false, 80), "wget");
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
    EXPECT_EQ(resolver->Lookup(true, 53), "system");
}

TEST_F(ResolverFixture, TryLookupAnswersOnlyWhatNeedsNoRead) {
    table->rows[false] = {{kAny, 80, 100}, {kAny, 81, 300}};
    EXPECT_EQ(resolver->TryLookup(false, 80), std::nullopt) << "never read: only a worker may read";
    EXPECT_EQ(resolver->Lookup(false, 80), "firefox");

    struct Case {
        const char* what;
        std::chrono::milliseconds advance;
        std::uint16_t port;
        std::optional<std::string> want;
    };
    std::vector<Case> cases = {
        {"known port, cached name", 0ms, 80, "firefox"},
        {"known port, name never asked for", 0ms, 81, std::nullopt},
        {"unknown port within 50 ms", 10ms, 82, ""},
        {"unknown port once a reread is due", 41ms, 82, std::nullopt},
        {"known port after the name cache expired", 600s, 80, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        advance(c.advance);
        EXPECT_EQ(resolver->TryLookup(false, c.port), c.want);
    }
    EXPECT_EQ(table->reads[false], 1);
    EXPECT_EQ(table->pathQueries, 1);

    // Another lookup in progress: the caller goes to a worker rather than wait.
    advance(-600s - 51ms);
    std::lock_guard busy(resolver->mu);
    EXPECT_EQ(resolver->TryLookup(false, 80), std::nullopt);
}
