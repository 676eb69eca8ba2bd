// libFuzzer target for the DNS query parser and the refusal builder: any byte string must be
// parsed or refused without reading outside it, and a refusal must hold exactly the header and
// the copied question. Run by hand for longer:
//   scripts/fuzz dnsfilter 600
#include <cstdint>
#include <cstring>
#include <span>

#include "engine/policy/dnsfilter.h"

using namespace nuvani::engine;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

const std::vector<std::string>& allSuffixes() {
    static const auto s = dnsSuffixes({"windows-update", "cloud-sync", "game-updates"});
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> m(data, size);
    auto q = dnsQueryName(m);
    if (q.ok) {
        check(q.end >= 17 && q.end <= size);
        auto r = dnsRefusal(m, q.end);
        check(r.size() == q.end);
        check(r[0] == data[0] && r[1] == data[1]);
        check(r[2] == (0x80 | (data[2] & 1)) && r[3] == 0x83 && r[4] == 0 && r[5] == 1);
        check(std::memcmp(r.data() + 12, data + 12, q.end - 12) == 0);
        (void)dnsNameMatches(q.name, allSuffixes());
    }
    // Ends that do not come from the parser: the builder must refuse what does not fit.
    if (size >= 2) {
        std::size_t end = static_cast<std::size_t>(data[0]) << 8 | data[1];
        auto r = dnsRefusal(m, end);
        check(r.empty() || r.size() == end);
    }
    return 0;
}
