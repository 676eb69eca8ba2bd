// Bytes up and down per local calendar day, kept for a year in "usage.json", and the usage
// report of the front end's usage page.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/usage_api.h"
#include "engine/traffic/engine_api.h"

namespace nuvani::app {

struct UsageReport {
    std::vector<DayUsage> Days;  // the last seven, oldest first, today last
    std::uint64_t Month = 0;
    // Absent (JSON null) when there is no engine to ask and no preview rows.
    std::optional<std::vector<engine::AppUsage>> Apps;
};

void to_json(nlohmann::ordered_json& j, const UsageReport& r);
// One usage row with the keys the front end reads.
nlohmann::ordered_json appUsageJSON(const engine::AppUsage& a);

// The local calendar day of the PC's clock; tests substitute their own.
using DayFn = std::function<std::chrono::year_month_day()>;
std::chrono::year_month_day localDay();
// YYYY-MM-DD.
std::string dateString(std::chrono::year_month_day d);
// The current local date as YYYY-MM-DD.
std::string today();

constexpr int kReportDays = 7;
constexpr const char* kUsageFile = "usage.json";

class usageStore : public UsageStore {
public:
    // `write` saves the encoded store (the data directory's saveJSON in the application).
    using Writer = std::function<void(const nlohmann::ordered_json&)>;
    explicit usageStore(DayFn day = localDay, Writer write = {});

    // Adds to today's entry, making it when needed.
    void add(std::uint64_t up, std::uint64_t down) override;
    // Today's up + down; 0 without an entry.
    std::uint64_t today() override;
    // n rows ending today, oldest first; days without an entry are zero rows.
    std::vector<DayUsage> last(int n) override;
    // Up + down of every entry whose key starts with the current YYYY-MM.
    std::uint64_t month() override;
    // Drops entries dated before the same day one year ago, then writes the store. A failed
    // write is left for the next save to mend.
    void save() override;

    // Takes what can be read from a decoded "usage.json": day entries that are objects are
    // kept, a count that is not a whole non-negative number reads as 0, and each of those is
    // named in the result. "days": null (an empty store of an earlier run) is no fault.
    std::vector<std::string> fill(const nlohmann::ordered_json& file);
    // The file's form: {"days": {date: {"date","up","down"}, ...}}, dates ascending.
    nlohmann::ordered_json encode() const;
    std::map<std::string, DayUsage> days() const;

private:
    nlohmann::ordered_json encodeLocked() const;

    mutable std::mutex mu_;
    std::map<std::string, DayUsage> Days;  // key equals the entry's Date
    DayFn day_;
    Writer write_;
};

// The store of "usage.json" in the data directory, as far as the file can be read; a damaged
// file is kept aside and logged before the first save can replace it (loadDataFile).
std::shared_ptr<usageStore> loadUsage();

// The first day kept when saving on `today`: the same calendar day a year earlier, with
// 29 February rolling to 1 March.
std::chrono::year_month_day retentionCutoff(std::chrono::year_month_day today);

// The six made-up application rows that preview mode shows on the usage page.
std::vector<engine::AppUsage> previewApps();

}  // namespace nuvani::app
