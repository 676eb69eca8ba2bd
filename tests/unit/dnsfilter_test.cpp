/*
 * Checks how DNS queries are parsed, matched against the data saver's blocked suffixes and
 * answered with a refusal. Queries are built byte by byte from a header and a question, then cut
 * or altered to reach one edge at a time. The parser's `end`, the offset just past the question,
 * is what the refusal builder takes to know how much of the query to copy, so the two are tested
 * together. Names are matched through a policy that holds the suffixes of the chosen categories.
 */
#include <gtest/gtest.h>

#include <initializer_list>

#include "engine/policy/dnsfilter.h"
#include "engine/policy/policy.h"

using nuvani::engine::dnsCategories;
using nuvani::engine::dnsQueryName;
using nuvani::engine::dnsRefusal;
using nuvani::engine::policy;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Builds the fixed 12 bytes: id, two flag bytes and the question count, with 16-bit values high
// byte first. The other three record counts stay zero.
Bytes header(std::uint16_t id, std::uint8_t flags2, std::uint8_t flags3, std::uint16_t qd) {
    return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), flags2, flags3,
            static_cast<std::uint8_t>(qd >> 8), static_cast<std::uint8_t>(qd), 0, 0, 0, 0, 0, 0};
}

// Labels as length-prefixed bytes, then the zero byte and type A, class IN.
Bytes question(std::initializer_list<std::string> labels) {
    Bytes q;
    for (const auto& l : labels) {
        // The length is not checked here, so a label must stay within 63 bytes to give a valid
        // query.
        q.push_back(static_cast<std::uint8_t>(l.size()));
        q.insert(q.end(), l.begin(), l.end());
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

// Takes the first part by value, so a shared base such as `base` can be extended for several cases
// without changing.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A standard query with recursion desired for `labels`.
Bytes query(std::initializer_list<std::string> labels) { return cat(header(0xBEEF, 0x01, 0x00, 1), question(labels)); }

}  // namespace

TEST(DnsQueryName, Parses) {
    // 33 bytes: 12 of header, 17 of name (4 + 8 + 4 and the zero byte) and 4 of type and class.
    Bytes base = query({"www", "Example", "com"});
    Bytes withAdditional = cat(base, {0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 0});
    // The pointer leads to offset 12, the start of this same name; it is refused rather than
    // followed.
    Bytes pointer = cat(header(1, 0, 0, 1), {3, 'w', 'w', 'w', 0xC0, 12, 0, 1, 0, 1});
    Bytes response = cat(header(1, 0x81, 0x80, 1), question({"a", "com"}));
    Bytes noQuestion = cat(header(1, 0x01, 0, 0), question({"a", "com"}));
    // The name is whole but only one byte of type is left. The parser still fills in the name and
    // an `end` of 33, beyond the 30 bytes present, so callers must look at `ok` before using
    // either.
    Bytes cutInType = Bytes(base.begin(), base.end() - 3);
    // 16 bytes are the header and the whole `www` label, so the data stops where the next length
    // byte is due.
    Bytes cutInLabel = Bytes(base.begin(), base.begin() + 16);
    Bytes noZero = Bytes(base.begin(), base.end() - 5);
    Bytes label63 = query({std::string(63, 'a'), "com"});
    // 70 bytes follow the length of 64, so it is the length itself that gets refused, not a lack
    // of data. The next case does the same with 128 and 200 bytes.
    Bytes label64 = cat(header(1, 0, 0, 1), cat({64}, Bytes(70, 'a')));
    Bytes label0x80 = cat(header(1, 0, 0, 1), cat({0x80}, Bytes(200, 'a')));
    // The root name is valid and empty, ending at 12 + 5 = 17, so an empty name alone does not
    // mean failure.
    Bytes root = cat(header(1, 0, 0, 1), {0, 0, 1, 0, 1});
    // The label's two bytes are a dot and a zero; the zero after them ends the name. Bytes inside
    // a label are not read as separators or terminators.
    Bytes binary = cat(header(1, 0, 0, 1), {2, '.', 0, 0, 0, 1, 0, 1});

    struct Case {
        const char* what;
        Bytes m;
        std::string name;
        std::size_t end;
        bool ok;
    };
    std::vector<Case> cases = {
        {"plain query, case kept", base, "www.Example.com", base.size(), true},
        {"additional record behind the question", withAdditional, "www.Example.com", base.size(), true},
        {"compression pointer", pointer, "", 0, false},
        {"response bit", response, "", 0, false},
        {"zero questions", noQuestion, "", 0, false},
        {"cut off inside type and class", cutInType, "www.Example.com", base.size(), false},
        {"cut off inside a label", cutInLabel, "", 0, false},
        {"name without its zero byte", noZero, "", 0, false},
        {"label of 63", label63, std::string(63, 'a') + ".com", label63.size(), true},
        {"label of 64", label64, "", 0, false},
        {"label length with the top bit", label0x80, "", 0, false},
        {"root name", root, "", 17, true},
        {"label bytes taken as they are", binary, std::string(".\0", 2), 20, true},
        {"header only", header(1, 0, 0, 1), "", 0, false},
        {"shorter than a header", Bytes{0xBE, 0xEF, 0x01}, "", 0, false},
        {"empty", Bytes{}, "", 0, false},
    };
    for (const auto& c : cases) {
        auto q = dnsQueryName(c.m);
        EXPECT_EQ(q.ok, c.ok) << c.what;
        EXPECT_EQ(q.name, c.name) << c.what;
        EXPECT_EQ(q.end, c.end) << c.what;
    }
}

TEST(DnsFilter, CategoriesHaveTheirSuffixCounts) {
    // These counts must change with the suffix lists, and so must the total and indexes in
    // SaverListInOrderGivenWithRepeats.
    std::map<std::string, std::size_t> want = {{"windows-update", 4}, {"cloud-sync", 3}, {"game-updates", 7}};
    std::map<std::string, std::size_t> got;
    for (const auto& c : dnsCategories()) {
        got[std::string(c.key)] = c.suffixes.size();
        for (auto s : c.suffixes) {
            // Suffixes are stored as bare lower-case names, while the names looked up may come in
            // mixed case or with a trailing dot.
            EXPECT_FALSE(s.starts_with('.') || s.ends_with('.')) << s;
            EXPECT_TRUE(std::none_of(s.begin(), s.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; })) << s;
        }
    }
    EXPECT_EQ(got, want);
}

TEST(DnsFilter, BlockedNames) {
    struct Case {
        std::vector<std::string> categories;
        std::string name;
        bool blocked;
    };
    // A suffix matches the name itself or anything ending in a dot plus the suffix, whatever the
    // letter case. Category keys are stricter: an unknown key or one in capitals selects nothing.
    std::vector<Case> cases = {
        {{"game-updates"}, "steamcontent.com", true},
        {{"game-updates"}, "cache1-fra1.steamcontent.com", true},
        {{"game-updates"}, "Cache1-FRA1.SteamContent.COM", true},
        {{"game-updates"}, "cache1-fra1.steamcontent.com.", true},
        {{"game-updates"}, "us.CDN.blizzard.com.", true},
        {{"game-updates"}, "notsteamcontent.com", false},  // no dot boundary
        {{"game-updates"}, "steamcontent.com.evil.net", false},
        {{"game-updates"}, "steamcontent.com..", false},  // only one trailing dot is dropped
        {{"game-updates"}, "store.steampowered.com", false},
        {{"game-updates"}, "download.windowsupdate.com", false},
        {{"windows-update", "cloud-sync"}, "download.windowsupdate.com", true},
        {{"windows-update", "cloud-sync"}, "ucxxx.dl.dropboxusercontent.com", true},
        {{}, "steamcontent.com", false},
        {{"no-such-category", "GAME-UPDATES"}, "steamcontent.com", false},
    };
    for (const auto& c : cases) {
        // A fresh policy for each case keeps earlier categories from affecting the result.
        policy p;
        p.SetDataSaver(c.categories);
        EXPECT_EQ(p.dnsBlocked(c.name), c.blocked) << c.name;
    }
}

TEST(DnsFilter, SaverListInOrderGivenWithRepeats) {
    policy p;
    p.SetDataSaver({"cloud-sync", "bogus", "cloud-sync", "windows-update"});
    // Three cloud-sync suffixes, none for the unknown key, the same three again, then four for
    // windows-update: 3 + 0 + 3 + 4 = 10. The second group therefore starts at index 3 and the
    // last at 6.
    ASSERT_EQ(p.dnsBlock.size(), 10u);
    EXPECT_EQ(p.dnsBlock[0], "storage.live.com");
    EXPECT_EQ(p.dnsBlock[3], "storage.live.com");
    EXPECT_EQ(p.dnsBlock[6], "windowsupdate.com");
    // Each call replaces the list, so an empty choice clears it.
    p.SetDataSaver({});
    EXPECT_TRUE(p.dnsBlock.empty());
}

TEST(DnsRefusal, ExactBytes) {
    // A query with recursion desired, an odd opcode bit and an OPT record behind the question.
    Bytes q = cat(header(0xBEEF, 0x01, 0x20, 1), question({"Steamcontent", "com"}));
    q[7] = 0;
    q[11] = 1;  // one additional record
    Bytes full = cat(q, {0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 0});
    auto parsed = dnsQueryName(full);
    ASSERT_TRUE(parsed.ok);
    // In the reply, 0x81 is the response bit with recursion desired carried over, and 0x83 is
    // recursion available with the code for a name that does not exist. The id and question return
    // unchanged, letter case included, while the additional record is cut off and its count set
    // back to zero.
    Bytes want = cat({0xBE, 0xEF, 0x81, 0x83, 0, 1, 0, 0, 0, 0, 0, 0}, question({"Steamcontent", "com"}));
    EXPECT_EQ(dnsRefusal(full, parsed.end), want);

    // Without recursion desired, and opcode and flags of the query dropped.
    Bytes noRd = full;
    // 0x78 sets all four opcode bits and clears recursion desired, so only the response bit
    // remains in the reply. Lengths are untouched, which keeps `parsed.end` valid.
    noRd[2] = 0x78;
    want[2] = 0x80;
    EXPECT_EQ(dnsRefusal(noRd, parsed.end), want);
}

TEST(DnsRefusal, EndOutsideQueryGivesNothing) {
    Bytes q = query({"a", "com"});
    // Values below the 12-byte header or beyond the query are refused; the largest `size_t` would
    // also expose a bounds check that wraps around.
    for (std::size_t end : {std::size_t{0}, std::size_t{11}, q.size() + 1, std::size_t(-1)})
        EXPECT_TRUE(dnsRefusal(q, end).empty()) << end;
    // 12 is the smallest end accepted and gives a reply of the header alone.
    EXPECT_EQ(dnsRefusal(q, 12).size(), 12u);
}
