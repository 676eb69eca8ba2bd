// The passphrase sealed with the per-user data protection (DPAPI), for real under Wine.
#include <gtest/gtest.h>

#include "platform/secretstore.h"

namespace nuvani::platform {
namespace {

// Each value must be recognised as sealed, must not show in the sealed text and must come back
// byte for byte.
TEST(WindowsSecretStore, RoundTrip) {
    auto store = newSecretStore("unused");
    // The last value has its length given as 10, since a string built from the literal alone would
    // end at the embedded null after three characters.
    for (const std::string& plain : {std::string("correct horse battery"), std::string(""), std::string("비밀번호 ✓"),
                                    std::string(1000, 'p'), std::string("nul\0inside", 10)}) {
        auto sealed = store->Protect(plain);
        ASSERT_TRUE(sealed.ok()) << sealed.error().text();
        EXPECT_TRUE(isProtected(*sealed));
        // An empty string is found at position 0 of any text, so the search would always fail for
        // it.
        if (!plain.empty()) {
            EXPECT_EQ(sealed->find(plain), std::string::npos) << "the plain value shows through";
        }
        auto back = store->Unprotect(*sealed);
        ASSERT_TRUE(back.ok()) << back.error().text();
        EXPECT_EQ(*back, plain);
    }
    // Sealing twice gives two different texts (DPAPI salts each blob); both open.
    auto a = store->Protect("same"), b = store->Protect("same");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    // A store made by the other factory opens the text too, so opening does not depend on the
    // object that sealed it.
    EXPECT_EQ(newFileSecretStore("elsewhere")->Unprotect(*b).valueOr(""), "same");
}

TEST(WindowsSecretStore, DamagedOrForeignTextsAreErrors) {
    auto store = newSecretStore("unused");
    auto sealed = store->Protect("passphrase");
    ASSERT_TRUE(sealed.ok());
    std::string flipped = *sealed;
    // A changed character inside the blob: DPAPI's integrity check refuses it.
    char& c = flipped[flipped.size() - 10];
    // The new letter always differs from the old one, and both are base64 letters, so the text
    // still decodes and the damage is met only when the blob is opened.
    c = c == 'A' ? 'B' : 'A';
    // Besides the changed blob: no prefix at all, a prefix with nothing behind it, bad base64, a
    // missing last colon, another kind of sealing, and a text cut short by eight characters.
    for (const std::string& bad : {flipped, std::string("plain old passphrase"), std::string("nuvani-sealed:v1:dpapi:"),
                                   std::string("nuvani-sealed:v1:dpapi:not base64!"), std::string("nuvani-sealed:v1:dpapi"),
                                   std::string("nuvani-sealed:v1:file:AAAA"),
                                   sealed->substr(0, sealed->size() - 8)}) {
        auto r = store->Unprotect(bad);
        EXPECT_FALSE(r.ok()) << bad;
        if (!r.ok()) {
            EXPECT_FALSE(r.error().text().empty());
        }
    }
    EXPECT_FALSE(isProtected("plain old passphrase"));
}

}  // namespace
}  // namespace nuvani::platform
