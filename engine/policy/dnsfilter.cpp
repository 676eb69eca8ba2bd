#include "engine/policy/dnsfilter.h"

namespace nuvani::engine {
namespace {

constexpr std::size_t kHeaderSize = 12;
// Behind a question's name: the 2-byte type and the 2-byte class.
constexpr std::size_t kTypeClassSize = 4;
constexpr std::uint8_t kResponseBit = 0x80;
constexpr std::uint8_t kRecursionDesiredBit = 0x01;
// Recursion available, response code 3: the name does not exist.
constexpr std::uint8_t kNameErrorFlags = 0x83;
// Either of the top two bits of a length byte: a compression pointer, or a label of 64 or more.
constexpr std::uint8_t kLabelTypeBits = 0xC0;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

const std::vector<dnsCategory>& dnsCategories() {
    // Chosen from the services' published download and update host names.
    static const std::vector<dnsCategory> table = {
        {"windows-update",
         {
             "windowsupdate.com",          // Windows Update downloads
             "update.microsoft.com",       // Windows Update service
             "delivery.mp.microsoft.com",  // Microsoft's update delivery (tlu., dl.)
             "emdl.ws.microsoft.com",      // express update payloads
         }},
        {"cloud-sync",
         {
             "storage.live.com",        // OneDrive storage
             "files.1drv.com",          // OneDrive file content
             "dropboxusercontent.com",  // Dropbox file content
         }},
        {"game-updates",
         {
             "steamcontent.com",                   // Steam content servers
             "steampipe.akamaized.net",            // Steam content on Akamai
             "download.epicgames.com",             // Epic Games downloads
             "fastly-download.epicgames.com",      // Epic Games downloads on Fastly
             "epicgames-download1.akamaized.net",  // Epic Games downloads on Akamai
             "cdn.blizzard.com",                   // Blizzard game downloads
             "blzddist1-a.akamaihd.net",           // Blizzard game downloads on Akamai
         }},
    };
    return table;
}

std::vector<std::string> dnsSuffixes(const std::vector<std::string>& categories) {
    std::vector<std::string> out;
    for (const auto& key : categories)
        for (const auto& c : dnsCategories())
            if (c.key == key)
                for (auto s : c.suffixes) out.emplace_back(s);
    return out;
}

bool dnsNameMatches(std::string_view name, const std::vector<std::string>& suffixes) {
    if (name.ends_with('.')) name.remove_suffix(1);
    std::string n(name);
    for (char& c : n) c = lower(c);
    for (const auto& s : suffixes) {
        if (n == s) return true;
        if (n.size() > s.size() && n.ends_with(s) && n[n.size() - s.size() - 1] == '.') return true;
    }
    return false;
}

dnsQuestion dnsQueryName(std::span<const std::uint8_t> m) {
    if (m.size() < kHeaderSize || (m[2] & kResponseBit) != 0 || (m[4] == 0 && m[5] == 0)) return {};
    std::string name;
    std::size_t off = kHeaderSize;
    while (off < m.size()) {
        std::uint8_t b = m[off];
        if (b == 0) {
            std::size_t end = off + 1 + kTypeClassSize;
            if (end > m.size()) return {name, end, false};
            return {std::move(name), end, true};
        }
        if ((b & kLabelTypeBits) != 0) return {};
        if (off + 1 + b > m.size()) return {};
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(m.data() + off + 1), b);
        off += 1 + b;
    }
    return {};
}

std::vector<std::uint8_t> dnsRefusal(std::span<const std::uint8_t> q, std::size_t end) {
    if (end < kHeaderSize || end > q.size()) return {};
    std::vector<std::uint8_t> r(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(end));
    r[2] = static_cast<std::uint8_t>(kResponseBit | (q[2] & kRecursionDesiredBit));
    r[3] = kNameErrorFlags;
    r[4] = 0;
    r[5] = 1;
    for (std::size_t i = 6; i < kHeaderSize; ++i) r[i] = 0;
    return r;
}

}  // namespace nuvani::engine
