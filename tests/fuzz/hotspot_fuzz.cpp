// What the hotspot's tools print: the PowerShell script's JSON object (Windows) and nmcli's terse
// lines (Linux), replayed from the fuzzer's bytes. Whatever they print, every operation returns
// a record whose error is one of the short codes the page knows, or none.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/hotspot.h"
#include "fuzz/fuzz_support.h"

using namespace nuvani;

namespace {

const std::set<std::string> kCodes = {"", "noWifi", "noProfile", "wifiOff", "unsupported", "failed", "wifiBusy"};

// The input as the outputs of successive commands, cut at NUL bytes; each output's first byte
// (when there is one) is its exit status. Commands past the last output fail to start.
platform::Runner replay(const std::string& in) {
    auto outputs = std::make_shared<std::vector<platform::ProcessResult>>();
    std::size_t start = 0;
    while (start <= in.size()) {
        auto end = in.find('\0', start);
        if (end == std::string::npos) end = in.size();
        std::string piece = in.substr(start, end - start);
        platform::ProcessResult r;
        if (!piece.empty()) {
            r.exitStatus = static_cast<unsigned char>(piece[0]) % 16;
            r.output = piece.substr(1);
        }
        outputs->push_back(std::move(r));
        start = end + 1;
    }
    auto next = std::make_shared<std::size_t>(0);
    return [outputs, next](const std::vector<std::string>&,
                           std::chrono::milliseconds) -> base::Result<platform::ProcessResult> {
        if (*next >= outputs->size()) return base::Error::New("no such program");
        return (*outputs)[(*next)++];
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);

    auto ps = platform::parseHotspot(in, {});
    // The script's own "error" member passes through; everything else ends in a known code.
    if (in.find("\"error\"") == std::string::npos) fuzz::check(kCodes.count(ps.Error) == 1, "an unknown error code from the script's output");
    auto failure = platform::parseHotspot("", base::Error::New(in));
    fuzz::check(kCodes.count(failure.Error) == 1 && !failure.Error.empty(), "a failed script without a known code");

    fuzz::check(kCodes.count(platform::nmHotspotGet(replay(in), "Nuvani").Error) == 1, "get: unknown error code");
    fuzz::check(kCodes.count(platform::nmHotspotStart(replay(in), "Nuvani", "Nuvani-AB12", "secretpass").Error) == 1,
                "start: unknown error code");
    fuzz::check(kCodes.count(platform::nmHotspotStop(replay(in), "Nuvani").Error) == 1, "stop: unknown error code");
    return 0;
}
