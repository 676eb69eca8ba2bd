// The data saver's DNS filter: the categories of large background downloads, the question name
// of a DNS query, the suffix match and the locally made "no such name" answer.
//
// Pure functions over bytes and strings: any byte string is parsed or refused without reading
// outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvani::engine {

struct dnsCategory {
    std::string_view key;
    // Lower case, without a leading or trailing dot; a name matches itself and its subdomains.
    std::vector<std::string_view> suffixes;
};

// The fixed category table: "windows-update", "cloud-sync", "game-updates".
const std::vector<dnsCategory>& dnsCategories();

// The suffixes of `categories`, in the order given. Unknown keys add nothing; a key given twice
// adds its suffixes twice.
std::vector<std::string> dnsSuffixes(const std::vector<std::string>& categories);

// Whether `name` (any case, with or without one trailing dot) equals a suffix or lies below one
// at a dot boundary.
bool dnsNameMatches(std::string_view name, const std::vector<std::string>& suffixes);

struct dnsQuestion {
    std::string name;  // labels joined by ".", bytes as they came
    std::size_t end = 0;  // offset just behind the first question (name, type, class)
    bool ok = false;
};

// The name of the first question of a DNS query. Not ok for anything too short, a response, a
// message without questions, a compressed or over-long label, or a question cut off before its
// type and class end.
dnsQuestion dnsQueryName(std::span<const std::uint8_t> m);

// The refusal of query `q` whose first question ends at `end` (from dnsQueryName): same ID and
// recursion-desired bit, response code 3 ("name does not exist"), the question copied, nothing
// else. Empty when `end` does not fit `q`.
std::vector<std::uint8_t> dnsRefusal(std::span<const std::uint8_t> q, std::size_t end);

}  // namespace nuvani::engine
