#include "app/usage.h"

#include "app/store.h"
#include "base/format.h"
#include "platform/localtime.h"

namespace nuvani::app {

using namespace std::chrono;

nlohmann::ordered_json appUsageJSON(const engine::AppUsage& a) {
    return nlohmann::ordered_json{{"name", a.Name}, {"up", a.Up}, {"down", a.Down}, {"blocked", a.Blocked}, {"direct", a.Direct}};
}

void to_json(nlohmann::ordered_json& j, const UsageReport& r) {
    j = nlohmann::ordered_json::object();
    j["days"] = r.Days;
    j["month"] = r.Month;
    if (r.Apps) {
        j["apps"] = nlohmann::ordered_json::array();
        for (const auto& a : *r.Apps) j["apps"].push_back(appUsageJSON(a));
    } else {
        j["apps"] = nullptr;
    }
}

year_month_day localDay() {
    auto t = platform::localTime(system_clock::now());
    return year{t.Year} / month{static_cast<unsigned>(t.Month)} / day{static_cast<unsigned>(t.Day)};
}

std::string dateString(year_month_day d) {
    return base::strprintf("%04d-%02d-%02d", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                           static_cast<unsigned>(d.day()));
}

std::string today() { return dateString(localDay()); }

year_month_day retentionCutoff(year_month_day t) {
    year_month_day c = t - years{1};
    if (!c.ok()) c = year_month_day{c.year() / March / 1};  // 29 February of a common year
    return c;
}

usageStore::usageStore(DayFn day, Writer write) : day_(std::move(day)), write_(std::move(write)) {}

void usageStore::add(std::uint64_t up, std::uint64_t down) {
    std::string d = dateString(day_());
    std::lock_guard lk(mu_);
    auto& e = Days[d];
    e.Date = d;
    e.Up += up;
    e.Down += down;
}

std::uint64_t usageStore::today() {
    std::string d = dateString(day_());
    std::lock_guard lk(mu_);
    auto it = Days.find(d);
    return it == Days.end() ? 0 : it->second.Up + it->second.Down;
}

std::vector<DayUsage> usageStore::last(int n) {
    std::vector<DayUsage> rows;
    if (n <= 0) return rows;
    sys_days t{day_()};
    std::lock_guard lk(mu_);
    for (int i = 0; i < n; ++i) {
        std::string d = dateString(year_month_day{t + std::chrono::days{i - n + 1}});
        auto it = Days.find(d);
        rows.push_back(it != Days.end() ? it->second : DayUsage{d, 0, 0});
    }
    return rows;
}

std::uint64_t usageStore::month() {
    std::string prefix = dateString(day_()).substr(0, 7);
    std::lock_guard lk(mu_);
    std::uint64_t sum = 0;
    for (const auto& [k, e] : Days) {
        if (k.size() > 6 && k.compare(0, 7, prefix) == 0) sum += e.Up + e.Down;
    }
    return sum;
}

void usageStore::save() {
    std::string cutoff = dateString(retentionCutoff(day_()));
    std::lock_guard lk(mu_);
    for (auto it = Days.begin(); it != Days.end();) {
        it = it->first < cutoff ? Days.erase(it) : std::next(it);
    }
    // The lock is held through the write so that a concurrent add cannot slip between the
    // encoding and the file.
    if (write_) write_(encodeLocked());
}

namespace {

// A byte count as the file may hold it; nullopt for anything that is not a whole, non-negative
// number.
std::optional<std::uint64_t> count(const nlohmann::ordered_json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

}  // namespace

Skipped usageStore::fill(const nlohmann::ordered_json& file) {
    if (!file.is_object()) return {"the whole is " + kindOf(file) + ", not an object"};
    const nlohmann::ordered_json* days = findMember(file, "days");
    // An earlier run wrote an empty store as "days": null.
    if (!days || days->is_null()) return {};
    if (!days->is_object()) return {"\"days\" is " + kindOf(*days) + ", not an object"};
    Skipped skipped;
    std::lock_guard lk(mu_);
    for (auto it = days->begin(); it != days->end(); ++it) {
        std::string where = base::strprintf("\"days\"[%q]", it.key());
        if (!it.value().is_object()) {
            skipped.push_back(where + " is " + kindOf(it.value()) + ", not an object");
            continue;
        }
        DayUsage d;
        // The map key is what every lookup uses, so the entry's own date follows it.
        d.Date = it.key();
        for (auto [key, field] : {std::pair{"up", &d.Up}, std::pair{"down", &d.Down}}) {
            const auto* v = findMember(it.value(), key);
            if (!v) continue;
            if (auto n = count(*v))
                *field = *n;
            else
                skipped.push_back(base::strprintf("%s[%q] is %s, not a byte count", where, key, kindOf(*v)));
        }
        Days[it.key()] = d;
    }
    return skipped;
}

nlohmann::ordered_json usageStore::encodeLocked() const {
    nlohmann::ordered_json days = nlohmann::ordered_json::object();
    for (const auto& [k, d] : Days) days[k] = d;
    return nlohmann::ordered_json{{"days", days}};
}

nlohmann::ordered_json usageStore::encode() const {
    std::lock_guard lk(mu_);
    return encodeLocked();
}

std::map<std::string, DayUsage> usageStore::days() const {
    std::lock_guard lk(mu_);
    return Days;
}

std::shared_ptr<usageStore> loadUsage() {
    auto store = std::make_shared<usageStore>(localDay, [](const nlohmann::ordered_json& j) {
        (void)saveText(kUsageFile, j.dump(2));  // the next save tries again
    });
    loadDataFile(kUsageFile, [&store](const nlohmann::ordered_json& j) { return store->fill(j); });
    return store;
}

std::vector<engine::AppUsage> previewApps() {
    return {
        {"chrome.exe", 41000000, 820000000, false, false},
        {"kakaotalk.exe", 35000000, 210000000, false, false},
        {"zoom.exe", 120000000, 160000000, false, false},
        {"steam.exe", 2000000, 95000000, true, false},
        {"onedrive.exe", 12000000, 40000000, false, false},
        {"device:192.168.137.12", 9000000, 64000000, false, false},
    };
}

}  // namespace nuvani::app
