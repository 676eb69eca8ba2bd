// The package file checks before an install: finding the stand-in's marker in a zip's central
// directory, refusing to be fooled or crashed by anything else, and comparing app versions.
#include "engine/link/package.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace nuvani;
using engine::compareVersions;
using engine::zipHasEntry;

namespace {

std::string u16(std::size_t v) {
    return {char(v & 0xff), char((v >> 8) & 0xff)};
}
std::string u32(std::size_t v) {
    return u16(v & 0xffff) + u16(v >> 16);
}

// A zip of stored entries, as `jar` and `zip` write them, with an optional archive comment.
std::string zip(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& comment = "") {
    std::string body, dir;
    for (const auto& [name, data] : entries) {
        std::size_t offset = body.size();
        body += "PK\x03\x04" + std::string(10, '\0') + u32(0) + u32(data.size()) + u32(data.size()) + u16(name.size()) +
                u16(0) + name + data;
        dir += "PK\x01\x02" + std::string(12, '\0') + u32(0) + u32(data.size()) + u32(data.size()) + u16(name.size()) +
               u16(0) + u16(0) + std::string(8, '\0') + u32(offset) + name;
    }
    return body + dir + "PK\x05\x06" + std::string(4, '\0') + u16(entries.size()) + u16(entries.size()) +
           u32(dir.size()) + u32(body.size()) + u16(comment.size()) + comment;
}

const std::string Marker(engine::StandInMarker);

}  // namespace

TEST(Package, FindsTheMarkerEntryAndNothingElse) {
    const std::string standIn =
        zip({{"AndroidManifest.xml", "<manifest/>"}, {Marker, "not an app"}, {"classes/A.class", "x"}});
    const std::string real = zip({{"AndroidManifest.xml", "\x03\x00\x08\x00"}, {"classes.dex", "dex\n035"}});
    std::string cutDirectory = standIn;
    cutDirectory.erase(cutDirectory.find("PK\x01\x02") + 10, 30);
    std::string offsetOutside = standIn;
    offsetOutside[offsetOutside.size() - 6] = '\x7f';  // the directory's offset, past the end
    const struct {
        const char* name;
        std::string bytes;
        bool standIn;
    } cases[] = {
        {"the stand-in", standIn, true},
        {"the marker as the only entry", zip({{Marker, ""}}), true},
        {"an archive comment after the directory", zip({{Marker, ""}}, "made by jar"), true},
        {"a comment that holds an end signature", zip({{Marker, ""}}, std::string("PK\x05\x06", 4) + "xx"), true},
        {"a real package", real, false},
        {"the marker as the prefix of a name", zip({{Marker + "-NOT", ""}}), false},
        {"the marker inside a file, not as a name", zip({{"README", Marker}}), false},
        {"the marker under a folder", zip({{"assets/" + Marker, ""}}), false},
        {"no end record", standIn.substr(0, standIn.find("PK\x05\x06")), false},
        {"a cut directory", cutDirectory, false},
        {"a directory offset past the end", offsetOutside, false},
        {"empty", "", false},
        {"not a zip", "just text that mentions " + Marker, false},
    };
    for (const auto& c : cases) EXPECT_EQ(zipHasEntry(c.bytes, Marker), c.standIn) << c.name;
}

TEST(Package, InspectReadsTheFileOrSaysWhyNot) {
    std::string dir = ::testing::TempDir();
    std::ofstream(dir + "stand-in.apk", std::ios::binary) << zip({{Marker, ""}});
    std::ofstream(dir + "other.apk", std::ios::binary) << zip({{"classes.dex", ""}});
    auto standIn = engine::inspectPackage(dir + "stand-in.apk");
    ASSERT_TRUE(standIn.ok());
    EXPECT_TRUE(standIn->StandIn);
    auto other = engine::inspectPackage(dir + "other.apk");
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(other->StandIn);
    auto missing = engine::inspectPackage(dir + "none/nuvani.apk");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().text().find(dir + "none/nuvani.apk"), std::string::npos) << missing.error().text();
}

TEST(Package, ComparesVersionsByTheirNumbers) {
    const struct {
        const char* a;
        const char* b;
        std::optional<int> want;
    } cases[] = {
        {"0.2.1", "0.2.1", 0},
        {"0.3.0", "0.2.1", 1},
        {"0.2.0", "0.2.1", -1},
        {"0.10.0", "0.2.1", 1},
        {"0.2.1.1", "0.2.1", 1},
        {"0.2.1.0", "0.2.1", 0},
        {"1", "0.2.1", 1},
        {"", "0.2.1", std::nullopt},
        {"0.2.1-beta", "0.2.1", std::nullopt},
        {"0..1", "0.2.1", std::nullopt},
        {"0.2.", "0.2.1", std::nullopt},
        {"99999999999999999999", "0.2.1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = compareVersions(c.a, c.b);
        if (got) *got = *got < 0 ? -1 : *got > 0 ? 1 : 0;
        EXPECT_EQ(got, c.want) << c.a << " vs " << c.b;
    }
}
