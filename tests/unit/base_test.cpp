#include <gtest/gtest.h>

#include <set>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "base/token.h"
#include "platform/random.h"

using namespace nuvani::base;

TEST(Format, Verbs) {
    struct Case {
        std::string want;
        std::string got;
    };
    const Case cases[] = {
        {"a b", strprintf("%s %s", "a", std::string("b"))},
        {"-7 42", strprintf("%d %d", -7, 42u)},
        {"3.1 3", strprintf("%.1f %.0f", 3.14159, 2.5 + 0.4)},
        {"true false", strprintf("%v %v", true, false)},
        {"12%", strprintf("%d%%", 12)},
        {"<nil>", strprintf("%v", Error{})},
        {"boom", strprintf("%v", Error::New("boom"))},
        {"6.0 GB of 8.0 GB", strprintf("%[2].1f GB of %[1].1f GB", 8.0, 6.0)},
        {"b a b", strprintf("%[2]s %[1]s %s", "a", "b")},
        {"x %!d(MISSING)", strprintf("x %d")},
        {"ff 0a0b", strprintf("%x %x", 255, std::string("\x0a\x0b"))},
        {"  7|7  |007", strprintf("%3d|%-3d|%03d", 7, 7, 7)},
        {"\"a\\\"b\"", strprintf("%q", "a\"b")},
        {"12.5", strprintf("%v", 12.5)},
        {"%!d(BADINDEX) x", strprintf("%[0]d x", 1)},
        {"%!f(abc)", strprintf("%.1f", "abc")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, TrailingPercentIsNotACrash) {
    EXPECT_EQ(strprintf("100%"), "100%!(NOVERB)");
    EXPECT_EQ(strprintf("%[1"), "%!(BADINDEX)");
}

TEST(Error, WrapKeepsCauseAndText) {
    Error root = Error::Errno("connect", ECONNREFUSED);
    Error code = makeCodeError("unreachable", root);
    Error outer = errorf("start: %w", code);

    EXPECT_EQ(outer.text(), "start: unreachable: connect: " + std::error_code(ECONNREFUSED, std::system_category()).message());
    EXPECT_EQ(codeOf(outer), "unreachable");
    ASSERT_NE(outer.find<CodeError>(), nullptr);
    EXPECT_TRUE(outer.find<CodeError>()->Err.is(root));
    EXPECT_TRUE(outer.is(root));
    EXPECT_EQ(outer.sysCode(), std::error_code(ECONNREFUSED, std::system_category()));
    EXPECT_EQ(codeOf(Error::New("plain")), "");
    EXPECT_EQ(makeCodeError("install").text(), "install");
}

TEST(Error, ResultCarriesValueOrError) {
    Result<int> good = 5;
    Result<int> bad = Error::New("no");
    EXPECT_TRUE(good.ok());
    EXPECT_EQ(*good, 5);
    EXPECT_FALSE(good.error());
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "no");
    EXPECT_EQ(bad.valueOr(9), 9);
}

TEST(Token, HexIsLowerCaseHighNibbleFirst) {
    Token t;
    for (int i = 0; i < 16; ++i) t.bytes[i] = static_cast<uint8_t>(i * 17 + 0x0a);
    EXPECT_EQ(t.hex(), "0a1b2c3d4e5f708192a3b4c5d6e7f809");
}

TEST(Token, FreshTokensDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto t = nuvani::platform::newToken();
        ASSERT_TRUE(t.ok()) << t.error().text();
        seen.insert(t->hex());
    }
    EXPECT_EQ(seen.size(), 64u);
}
