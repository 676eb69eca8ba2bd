// adb's text as the PC reads it: the device list (from the server's payload or "adb devices -l")
// and the installed version out of dumpsys. Whatever the phone or the tool prints, rows hold a
// serial and a state without blanks, never more rows than lines, and a version that is a word
// of the text.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "engine/link/adb.h"
#include "engine/link/adbclient.h"
#include "fuzz/fuzz_support.h"

using namespace nuvani;

namespace {

bool hasBlank(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto devices = engine::parseDevices(text);
    std::size_t lines = std::count(text.begin(), text.end(), '\n') + 1;
    fuzz::check(devices.size() <= lines, "more devices than lines");
    for (const auto& d : devices) {
        fuzz::check(!d.Serial.empty() && !d.State.empty(), "a row without serial or state");
        fuzz::check(!hasBlank(d.Serial) && !hasBlank(d.State), "a serial or state with a blank in it");
        fuzz::check(text.find(d.Serial) != std::string_view::npos, "a serial that is not in the text");
        fuzz::check(d.Model.find('\n') == std::string::npos, "a model across lines");
    }

    auto version = engine::parseVersionName(text);
    fuzz::check(!hasBlank(version), "a version with a blank in it");
    if (!version.empty())
        fuzz::check(text.find("versionName=" + version) != std::string_view::npos, "a version that is not in the text");
    return 0;
}
