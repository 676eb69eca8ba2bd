/*
 * Looks for a named entry in a zip held in memory, and compares dotted version numbers. The zip
 * search finds the end record from the back, takes the central directory's place from it and walks
 * the entries without unpacking anything. Lengths and offsets come from the file itself, so each
 * is checked against the bytes at hand before it is used to read further.
 */
#include "engine/link/package.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/format.h"
#include "platform/files.h"

namespace nuvani::engine {

namespace {

constexpr std::uint32_t EndOfDirectorySig = 0x06054b50;
constexpr std::uint32_t DirectoryEntrySig = 0x02014b50;
constexpr std::size_t EndOfDirectoryLen = 22;
constexpr std::size_t DirectoryEntryLen = 46;
constexpr std::size_t MaxComment = 0xffff;

// Reads a little-endian number from its last byte down, so 50 4b 05 06 gives 0x06054b50. The
// caller must make sure that `at + bytes` lies within `s`; the cast keeps bytes above 0x7f from
// being sign-extended.
std::uint32_t le(std::string_view s, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

std::optional<std::vector<unsigned long>> versionParts(std::string_view v) {
    if (v.empty()) return std::nullopt;
    std::vector<unsigned long> parts{0};
    bool digit = false;
    for (char c : v) {
        if (c == '.') {
            if (!digit) return std::nullopt;
            parts.push_back(0);
            digit = false;
        } else if (c >= '0' && c <= '9') {
            // Checked before the multiplication, so a part reaches at most 1,000,000,009, which
            // fits an unsigned long of 32 bits.
            if (parts.back() > 100'000'000) return std::nullopt;
            parts.back() = parts.back() * 10 + static_cast<unsigned long>(c - '0');
            digit = true;
        } else {
            return std::nullopt;
        }
    }
    // Catches a trailing dot, as in "1."; the same flag refuses ".1" and "1..2" above.
    if (!digit) return std::nullopt;
    return parts;
}

}  // namespace

bool zipHasEntry(std::string_view zip, std::string_view name) {
    if (zip.size() < EndOfDirectoryLen) return false;
    // The end record sits last, followed only by its comment of up to 64 KiB, whose length it
    // gives: a signature that is not so placed is part of the comment or of some entry.
    std::size_t lowest = zip.size() > EndOfDirectoryLen + MaxComment ? zip.size() - EndOfDirectoryLen - MaxComment : 0;
    std::size_t end = std::string_view::npos;
    // The decrement happens inside the condition, so the body sees the last possible position
    // first and `lowest` itself last, without wrapping below 0.
    for (std::size_t at = zip.size() - EndOfDirectoryLen + 1; at-- > lowest;) {
        if (le(zip, at, 4) == EndOfDirectorySig && at + EndOfDirectoryLen + le(zip, at + 20, 2) == zip.size()) {
            end = at;
            break;
        }
    }
    if (end == std::string_view::npos) return false;
    std::size_t count = le(zip, end + 10, 2);
    std::size_t dirSize = le(zip, end + 12, 4);
    std::size_t at = le(zip, end + 16, 4);
    // The order matters: the subtraction is unsigned and would wrap if `at` lay beyond `end`.
    if (at > end || dirSize > end - at) return false;
    const std::size_t dirEnd = at + dirSize;
    for (std::size_t i = 0; i < count; ++i) {
        if (dirEnd - at < DirectoryEntryLen || le(zip, at, 4) != DirectoryEntrySig) return false;
        std::size_t nameLen = le(zip, at + 28, 2);
        std::size_t extra = le(zip, at + 30, 2);
        std::size_t comment = le(zip, at + 32, 2);
        std::size_t whole = DirectoryEntryLen + nameLen + extra + comment;
        // Keeps `at` from passing `dirEnd`, on which the subtraction at the top of the next round
        // relies.
        if (dirEnd - at < whole) return false;
        if (zip.substr(at + DirectoryEntryLen, nameLen) == name) return true;
        at += whole;
    }
    return false;
}

base::Result<PackageFile> inspectPackage(const std::string& path) {
    auto data = platform::readFile(path);
    if (!data) return base::errorf("companion app package %s: %w", path, data.error());
    return PackageFile{zipHasEntry(*data, StandInMarker)};
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    auto pa = versionParts(a);
    auto pb = versionParts(b);
    if (!pa || !pb) return std::nullopt;
    for (std::size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
        unsigned long x = i < pa->size() ? (*pa)[i] : 0;
        unsigned long y = i < pb->size() ? (*pb)[i] : 0;
        // The first differing part decides, so "1.3" is newer than "1.2.9", while "1.2" and
        // "1.2.0" run through to 0.
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace nuvani::engine
