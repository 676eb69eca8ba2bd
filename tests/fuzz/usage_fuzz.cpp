// "usage.json" as the application loads it at start. Whatever the file holds, the load finishes,
// the store encodes to a file that loads back to the same days, and the report has its shape.
#include <cstdint>
#include <string>

#include "app/store.h"
#include "app/usage.h"
#include "fuzz/fuzz_support.h"

using namespace nuvani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = [] {
        auto d = fuzz::privateDataDir();
        fuzz::silenceLog(d);
        return d;
    }();

    fuzz::putDataFile(dir, app::kUsageFile, data, size);
    auto store = app::loadUsage();

    app::usageStore again(app::localDay);
    auto skipped = again.fill(nlohmann::ordered_json::parse(store->encode().dump(2)));
    fuzz::check(skipped.empty(), "a saved store the loader passes over");
    fuzz::check(again.days() == store->days(), "days that change through their own save");

    // The report: seven rows ending today, whatever dates the file held.
    auto rows = store->last(app::kReportDays);
    fuzz::check(rows.size() == static_cast<std::size_t>(app::kReportDays), "a report of another length");
    fuzz::check(rows.back().Date == app::today(), "a report that does not end today");
    return 0;
}
