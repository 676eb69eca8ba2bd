// What the App and its status loop need of the daily usage store (usage.h implements it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuvani::app {

// Bytes of one local calendar day ("YYYY-MM-DD").
struct DayUsage {
    std::string Date;
    std::uint64_t Up = 0;
    std::uint64_t Down = 0;
    bool operator==(const DayUsage&) const = default;
};

inline void to_json(nlohmann::ordered_json& j, const DayUsage& d) {
    j = nlohmann::ordered_json{{"date", d.Date}, {"up", d.Up}, {"down", d.Down}};
}
inline void to_json(nlohmann::json& j, const DayUsage& d) { j = nlohmann::json{{"date", d.Date}, {"up", d.Up}, {"down", d.Down}}; }

class UsageStore {
public:
    virtual ~UsageStore() = default;
    // Adds to today's entry.
    virtual void add(std::uint64_t up, std::uint64_t down) = 0;
    // Today's up + down.
    virtual std::uint64_t today() = 0;
    // The last n days, oldest first, today last; days without an entry count zero.
    virtual std::vector<DayUsage> last(int n) = 0;
    // Up + down of the current calendar month.
    virtual std::uint64_t month() = 0;
    // Prunes old days and writes the file; failures are silent.
    virtual void save() = 0;
};

}  // namespace nuvani::app
