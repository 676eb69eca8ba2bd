/*
 * Tests the per-day traffic counts from memory to disk. The first tests use a store whose date and
 * writer are supplied by the test, so days can be changed at will and saves are caught as JSON.
 * The later ones run loadUsage on real files in the data directory, where the date is the real
 * one, and check what is recovered, what is kept aside as a copy and what reaches the log. Those
 * tests share one directory and one log, so a test that depends on a clean start clears the usage
 * files first.
 */
#include "app/usage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/store.h"

namespace nuvani::app {
namespace {

using namespace std::chrono;

// The store asks for the date at each call, so assigning `day` is enough to move it to another
// day. Saves land in `writes`, one document per save, and touch no file.
struct StoreFixture : ::testing::Test {
    year_month_day day = 2025y / March / 15d;
    std::vector<nlohmann::ordered_json> writes;
    usageStore store{[this] { return day; }, [this](const nlohmann::ordered_json& j) { writes.push_back(j); }};
};

TEST_F(StoreFixture, EmptyStoreReportsSevenZeroDaysEndingToday) {
    auto rows = store.last(7);
    ASSERT_EQ(rows.size(), 7u);
    // The range includes today, so seven days ending on the 15th begin on the 9th. Days without an
    // entry still get a row with zero counts.
    const char* want[] = {"2025-03-09", "2025-03-10", "2025-03-11", "2025-03-12", "2025-03-13", "2025-03-14", "2025-03-15"};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(rows[i].Date, want[i]);
        EXPECT_EQ(rows[i].Up + rows[i].Down, 0u);
    }
    EXPECT_EQ(store.today(), 0u);
    EXPECT_EQ(store.month(), 0u);
}

TEST_F(StoreFixture, LastCrossesMonthAndYearBoundaries) {
    day = 2025y / January / 2d;
    auto rows = store.last(3);
    // Counting back from 2 January gives 31 December of the previous year, then 1 and 2 January.
    EXPECT_EQ(rows[0].Date, "2024-12-31");
    EXPECT_EQ(rows[2].Date, "2025-01-02");
}

TEST_F(StoreFixture, GrowthGoesToTheDayOfTheTickAcrossMidnight) {
    day = 2025y / March / 31d;
    store.add(10, 20);
    store.add(1, 2);
    EXPECT_EQ(store.today(), 33u);
    // Both earlier additions stay with 31 March (10 + 1 up, 20 + 2 down). Growth is booked on the
    // date at the time of add(), so the new day starts from zero.
    day = 2025y / April / 1d;  // midnight passed between two ticks
    store.add(5, 5);
    EXPECT_EQ(store.today(), 10u);
    auto rows = store.last(2);
    EXPECT_EQ(rows[0].Date, "2025-03-31");
    EXPECT_EQ(rows[0].Up, 11u);
    EXPECT_EQ(rows[0].Down, 22u);
    EXPECT_EQ(rows[1].Up, 5u);
    EXPECT_EQ(store.month(), 10u);  // April only
}

TEST_F(StoreFixture, MonthCountsOnlyKeysOfTheCurrentMonth) {
    store.fill(nlohmann::ordered_json::parse(R"({"days":{
        "2025-03-01":{"date":"2025-03-01","up":1,"down":2},
        "2025-03-14":{"date":"2025-03-14","up":10,"down":20},
        "2025-02-28":{"date":"2025-02-28","up":100,"down":100},
        "2024-03-15":{"date":"2024-03-15","up":1000,"down":1000},
        "2025-0":{"date":"2025-0","up":5000,"down":5000},
        "":{"up":7000}
    }})"));
    // Only the first two entries count: 1 + 2 + 10 + 20 = 33. The same month of another year is
    // left out, and so are the truncated and empty keys, which a looser prefix match could let in.
    EXPECT_EQ(store.month(), 33u);
}

TEST_F(StoreFixture, SaveKeepsExactlyOneYear) {
    // Thirteen months back, one day short of a year, exactly a year, and today.
    store.fill(nlohmann::ordered_json::parse(R"({"days":{
        "2024-02-15":{"up":1,"down":1},
        "2024-03-14":{"up":1,"down":1},
        "2024-03-15":{"up":1,"down":1},
        "2025-03-15":{"up":1,"down":1}
    }})"));
    store.save();
    ASSERT_EQ(writes.size(), 1u);
    auto keys = writes[0]["days"];
    std::vector<std::string> kept;
    for (auto it = keys.begin(); it != keys.end(); ++it) kept.push_back(it.key());
    // The cutoff day itself is kept: with today at 2025-03-15, the entry of 2024-03-15 stays and
    // that of 2024-03-14 goes.
    EXPECT_EQ(kept, (std::vector<std::string>{"2024-03-15", "2025-03-15"}));

    day = 2025y / March / 16d;  // the next day's save lets the year-old entry go
    store.save();
    EXPECT_FALSE(writes[1]["days"].contains("2024-03-15"));
}

TEST(Retention, TwentyNinthOfFebruaryRollsToFirstOfMarch) {
    // One year before 29 February 2024 would be 29 February 2023, which does not exist, so the
    // cutoff moves on to 1 March. The other two dates exist a year earlier and keep their month
    // and day.
    EXPECT_EQ(dateString(retentionCutoff(2024y / February / 29d)), "2023-03-01");
    EXPECT_EQ(dateString(retentionCutoff(2025y / March / 1d)), "2024-03-01");
    EXPECT_EQ(dateString(retentionCutoff(2028y / February / 28d)), "2027-02-28");
}

TEST_F(StoreFixture, FileFormatIsDaysKeyedByDateInAscendingOrder) {
    // The later day is added first, so the ascending order in the output must come from the dates
    // and not from the order of the calls.
    day = 2025y / March / 2d;
    store.add(3, 4);
    day = 2025y / March / 1d;
    store.add(1, 2);
    EXPECT_EQ(store.encode().dump(),
              R"({"days":{"2025-03-01":{"date":"2025-03-01","up":1,"down":2},"2025-03-02":{"date":"2025-03-02","up":3,"down":4}}})");
}

// Damaged files load what they can and never throw.
TEST_F(StoreFixture, DamagedFilesLoadAsFarAsTheyCan) {
    struct Case {
        const char* name;
        const char* json;
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> want;
    };
    // Damage is contained at the smallest level: a bad count becomes 0 while its neighbour is
    // kept, and a bad entry is dropped while the other days load. Negative, fractional and text
    // counts are bad; 18446744073709551615, the largest 64-bit value, is still good.
    const Case cases[] = {
        {"days null", R"({"days":null})", {}},
        {"days not an object", R"({"days":[1,2,3]})", {}},
        {"not an object", R"([])", {}},
        {"entry not an object", R"({"days":{"2025-03-01":5,"2025-03-02":{"up":1,"down":2}}})", {{"2025-03-02", {1, 2}}}},
        {"impossible counts", R"({"days":{"2025-03-01":{"up":-5,"down":"lots"},"2025-03-02":{"up":1.5,"down":18446744073709551615}}})",
         {{"2025-03-01", {0, 0}}, {"2025-03-02", {0, 18446744073709551615ull}}}},
        {"keys in another case", R"({"Days":{"2025-03-01":{"UP":7,"Down":8}}})", {{"2025-03-01", {7, 8}}}},
        {"date disagreeing with its key", R"({"days":{"2025-03-01":{"date":"1999-01-01","up":1}}})", {{"2025-03-01", {1, 0}}}},
    };
    for (const auto& c : cases) {
        usageStore s([this] { return day; });
        s.fill(nlohmann::ordered_json::parse(c.json));
        auto got = s.days();
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> flat;
        for (const auto& [k, d] : got) {
            // The key decides the date: an entry under 2025-03-01 that says 1999-01-01 comes back
            // with the date of its key.
            EXPECT_EQ(d.Date, k) << c.name;
            flat[k] = {d.Up, d.Down};
        }
        EXPECT_EQ(flat, c.want) << c.name;
    }
}

// What loadUsage makes of the file in the data directory (a temporary one in these tests).
TEST(LoadUsage, ReadsWhatItCanAndSavesWholeFiles) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(std::getenv("XDG_CONFIG_HOME")) / "Nuvani";
    fs::create_directories(dir);
    struct Case {
        const char* name;
        std::string content;
        std::size_t days;
    } cases[] = {
        {"not JSON", "{\"days\": {\"2025-03-01\": {\"up\": 1", 0},
        {"byte-order mark", "\xEF\xBB\xBF{\"days\":{\"2025-03-01\":{\"up\":1,\"down\":2}}}", 1},
        {"days null", "{\"days\":null}", 0},
        {"empty", "", 0},
    };
    for (const auto& c : cases) {
        // The stream is a temporary that closes at the end of this statement, so the whole content
        // is on disk before loadUsage reads it. Binary mode keeps the bytes exact.
        std::ofstream(dir / kUsageFile, std::ios::binary) << c.content;
        auto store = loadUsage();
        EXPECT_EQ(store->days().size(), c.days) << c.name;
    }
    // The file still holds the last case, the empty one, so this store starts without any days.
    auto store = loadUsage();
    store->add(5, 6);
    store->save();
    std::ifstream in(dir / kUsageFile);
    auto j = nlohmann::json::parse(in);
    EXPECT_EQ(j["days"][today()]["down"], 6);
    EXPECT_FALSE(fs::exists(dir / (std::string(kUsageFile) + ".tmp")));
}

namespace fs = std::filesystem;

// The data directory of this test binary (a temporary one), where the process's log lives too.
fs::path dataDirectory() {
    // XDG_CONFIG_HOME must be set before this is called, since a path cannot be built from a null
    // pointer.
    return fs::path(std::getenv("XDG_CONFIG_HOME")) / "Nuvani";
}

// A missing file reads as an empty string, the same as an empty one, so LogWatch also works before
// the log exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Starts a case with no usage file and no copies of earlier ones.
void clearUsageFiles() {
    // The match is on the start of the name, so usage.json.bad and usage.json.tmp go as well,
    // while nuvani.log stays.
    fs::create_directories(dataDirectory());
    for (const auto& e : fs::directory_iterator(dataDirectory()))
        if (e.path().filename().string().rfind(kUsageFile, 0) == 0) fs::remove(e.path());
}

// What the log gained since it was made.
class LogWatch {
public:
    // Remembers the length of the log, so a watch must be made just before the call it observes.
    // The log may only grow while it is in use, as substr throws when the start lies past the end.
    LogWatch() : start_(slurp(dataDirectory() / "nuvani.log").size()) {}
    std::string added() const { return slurp(dataDirectory() / "nuvani.log").substr(start_); }

private:
    std::size_t start_;
};

TEST(LoadUsage, DamagedFileIsKeptAsideBeforeTheFirstSave) {
    struct Case {
        const char* name;
        std::string file;
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> want;
    };
    // Unlike a null `days`, a list is damage. One count of the wrong type is enough to have the
    // file kept aside, even though the rest of it loads.
    const Case cases[] = {
        {"not JSON", "{\"days\": {\"2025-03-01\": {\"up\": 1", {}},
        {"empty", "", {}},
        {"days a list", R"({"days":[1,2,3]})", {}},
        {"a count of the wrong type",
         R"({"days":{"2025-03-01":{"up":"lots","down":4},"2025-03-02":{"up":1,"down":2}}})",
         {{"2025-03-01", {0, 4}}, {"2025-03-02", {1, 2}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearUsageFiles();
        std::ofstream(dataDirectory() / kUsageFile, std::ios::binary) << c.file;
        LogWatch log;
        auto store = loadUsage();
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> got;
        for (const auto& [k, d] : store->days()) got[k] = {d.Up, d.Down};
        EXPECT_EQ(got, c.want);
        // The copy must hold the original bytes, not a rewritten form of what could be parsed, so
        // that nothing the loader dropped is lost.
        EXPECT_EQ(slurp(dataDirectory() / "usage.json.bad"), c.file);
        EXPECT_NE(log.added().find("usage.json.bad"), std::string::npos) << log.added();

        // Saving replaces usage.json, so from here on the damaged content survives only in the
        // copy.
        store->add(5, 6);
        store->save();
        auto saved = nlohmann::json::parse(slurp(dataDirectory() / kUsageFile));
        EXPECT_EQ(saved["days"][today()]["down"], 6);
        EXPECT_EQ(slurp(dataDirectory() / "usage.json.bad"), c.file) << "the save left the copy alone";
    }
}

TEST(LoadUsage, GoodFilesAreLeftQuiet) {
    // A null `days` loads as an empty store and counts as a sound file: no log line and no copy.
    for (const char* file : {R"({"days":{"2025-03-01":{"date":"2025-03-01","up":1,"down":2}}})", R"({"days":null})"}) {
        clearUsageFiles();
        std::ofstream(dataDirectory() / kUsageFile, std::ios::binary) << file;
        LogWatch log;
        (void)loadUsage();
        EXPECT_EQ(log.added(), "") << file;
        EXPECT_FALSE(fs::exists(dataDirectory() / "usage.json.bad")) << file;
    }
}

// A real file cut off after every byte: loading never crashes, keeps the exact bytes aside, and
// gives a store that counts and saves.
TEST(LoadUsage, EveryPrefixOfARealFile) {
    clearUsageFiles();
    // This store writes through the real saveJSON, so the file under test has exactly the form the
    // app produces. saveJSON returns something that tests false on success.
    usageStore written([] { return 2025y / March / 15d; },
                       [](const nlohmann::ordered_json& j) { ASSERT_FALSE(saveJSON(kUsageFile, j)); });
    written.fill(nlohmann::ordered_json::parse(R"({"days":{
        "2025-03-13":{"up":1000,"down":20000},
        "2025-03-14":{"up":18446744073709551615,"down":0},
        "2025-03-15":{"up":7,"down":8}}})"));
    written.save();
    const std::string full = slurp(dataDirectory() / kUsageFile);
    ASSERT_GT(full.size(), 150u);
    // Both ends are included: n = 0 is an empty file and n = full.size() the undamaged one, the
    // only length that must load without a copy.
    for (std::size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        clearUsageFiles();
        std::string cut = full.substr(0, n);
        std::ofstream(dataDirectory() / kUsageFile, std::ios::binary) << cut;
        auto store = loadUsage();
        if (n < full.size()) {
            // This holds for the last cut too because the file ends with its closing brace; after
            // a trailing newline, losing one byte would still leave valid JSON.
            ASSERT_TRUE(store->days().empty());
            ASSERT_EQ(slurp(dataDirectory() / "usage.json.bad"), cut);
        } else {
            ASSERT_EQ(store->days().size(), 3u);
            ASSERT_FALSE(fs::exists(dataDirectory() / "usage.json.bad"));
        }
        store->add(1, 2);
        // The store runs on the real date, which is not among the three days in the file, so today
        // is just 1 + 2.
        ASSERT_EQ(store->today(), 3u);
        store->save();
        // With exceptions switched off, parse returns a discarded value for bad JSON, so a broken
        // save fails the assertion below with the cut length in the trace.
        auto saved = nlohmann::json::parse(slurp(dataDirectory() / kUsageFile), nullptr, false);
        ASSERT_FALSE(saved.is_discarded());
        ASSERT_EQ(saved["days"][today()]["up"], 1);
        if (n < full.size()) {
            ASSERT_EQ(slurp(dataDirectory() / "usage.json.bad"), cut);
        }
    }
}

TEST(UsageReportJSON, AppsIsNullWithoutEngineAndRowsOtherwise) {
    UsageReport r;
    r.Days = {{"2025-03-15", 1, 2}};
    r.Month = 3;
    EXPECT_EQ(nlohmann::ordered_json(r).dump(), R"({"days":[{"date":"2025-03-15","up":1,"down":2}],"month":3,"apps":null})");
    // An engine that has seen no app and a missing engine can be told apart, as `apps` is null
    // only while the optional is unset.
    r.Apps = std::vector<engine::AppUsage>{{"steam.exe", 2, 95, true, false}};
    EXPECT_EQ(nlohmann::ordered_json(r)["apps"].dump(),
              R"([{"name":"steam.exe","up":2,"down":95,"blocked":true,"direct":false}])");
}

}  // namespace
}  // namespace nuvani::app
