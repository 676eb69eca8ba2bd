/*
 * Seals short secrets into printable text with Windows' data protection and opens them again.
 * Protect encrypts, encodes the result as base64 and puts the shared prefix and the source name in
 * front; Unprotect checks and strips these in the same order before it decodes and decrypts. Both
 * must pass the same entropy, or the seal does not open.
 */
#include "platform/secretstore.h"

#include "platform/windows/win.h"

#include <dpapi.h>

#include <optional>
#include <vector>

namespace nuvani::platform {

namespace {

// The prefix is shared with the Linux store, so isProtected reads either; the source names who
// sealed the value.
constexpr std::string_view SealPrefix = "nuvani-sealed:v1:";
// Part of the stored format: changing it makes Unprotect refuse values sealed earlier.
constexpr std::string_view FromDPAPI = "dpapi";
// Bound into the seal, so another program's DPAPI blob for this user does not unseal here.
constexpr wchar_t kEntropy[] = L"Nuvani hotspot passphrase";

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters, with '=' for each byte missing from the last group: the
// single byte 0x4D gives "TQ==".
std::string base64(const std::uint8_t* p, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        std::uint32_t v = std::uint32_t(p[i]) << 16;
        if (i + 1 < n) v |= std::uint32_t(p[i + 1]) << 8;
        if (i + 2 < n) v |= p[i + 2];
        out += kB64[v >> 18 & 63];
        out += kB64[v >> 12 & 63];
        out += i + 1 < n ? kB64[v >> 6 & 63] : '=';
        out += i + 2 < n ? kB64[v & 63] : '=';
    }
    return out;
}

// Strict decoding: the length must be a multiple of four, and '=' may stand only in the last two
// places of the last group with nothing else after it. Line breaks and spaces are refused. Empty
// input decodes to an empty vector, which Unprotect rejects itself.
std::optional<std::vector<std::uint8_t>> unbase64(std::string_view s) {
    if (s.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < s.size(); i += 4) {
        std::uint32_t v = 0;
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i + k];
            int d;
            if (c == '=' && i + 4 == s.size() && k >= 2) {
                d = 0;
                ++pad;
            } else {
                if (pad) return std::nullopt;
                const char* hit = c ? std::char_traits<char>::find(kB64, 64, c) : nullptr;
                if (!hit) return std::nullopt;
                d = static_cast<int>(hit - kB64);
            }
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        // Padding counts as zero bits and decides how many bytes are real. For "TQ==" the digits
        // 19, 16, 0, 0 make v = 0x4D0000 with pad 2, so only 0x4D is kept.
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// The blob only borrows the memory, so the source must outlive the call it is passed to. The cast
// is there because DATA_BLOB has no const form, used here for inputs alone.
DATA_BLOB blobOf(const void* p, std::size_t n) {
    return DATA_BLOB{static_cast<DWORD>(n), static_cast<BYTE*>(const_cast<void*>(p))};
}

// The per-user data protection: only this user, on this machine, can unseal.
class DpapiStore final : public SecretStore {
public:
    base::Result<std::string> Protect(const std::string& plain) override {
        DATA_BLOB in = blobOf(plain.data(), plain.size());
        // sizeof counts the terminating null too, so those bytes are part of the entropy here and
        // in Unprotect.
        DATA_BLOB entropy = blobOf(kEntropy, sizeof kEntropy);
        DATA_BLOB out{};
        // With UI forbidden the call fails instead of showing a prompt.
        if (!::CryptProtectData(&in, L"Nuvani", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
            return win::lastError("seal");
        // The result reads nuvani-sealed:v1:dpapi:<base64>. It is built before the system's buffer
        // is freed.
        std::string sealed = std::string(SealPrefix) + std::string(FromDPAPI) + ":" + base64(out.pbData, out.cbData);
        ::LocalFree(out.pbData);
        return sealed;
    }

    base::Result<std::string> Unprotect(const std::string& sealed) override {
        if (!isProtected(sealed)) return base::Error::New("unseal: not a sealed text");
        std::string_view rest = std::string_view(sealed).substr(SealPrefix.size());
        // The base64 alphabet has no colon, so the first one after the prefix ends the source
        // name.
        auto colon = rest.find(':');
        if (colon == std::string_view::npos) return base::Error::New("unseal: malformed");
        // Checked before decoding, so a value carried over from another system gets an error
        // naming its source rather than a failed decryption.
        if (rest.substr(0, colon) != FromDPAPI)
            return base::Error::New("unseal: sealed by another system's store (" + std::string(rest.substr(0, colon)) + ")");
        auto blob = unbase64(rest.substr(colon + 1));
        if (!blob || blob->empty()) return base::Error::New("unseal: malformed");
        DATA_BLOB in = blobOf(blob->data(), blob->size());
        DATA_BLOB entropy = blobOf(kEntropy, sizeof kEntropy);
        DATA_BLOB out{};
        if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
            return win::lastError("unseal");
        // Copied out first, because the system's buffer is wiped and freed next.
        std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
        ::SecureZeroMemory(out.pbData, out.cbData);
        ::LocalFree(out.pbData);
        return plain;
    }
};

}  // namespace

// Searching from position 0 backwards tests the start of the text only. A match says nothing about
// whether the rest can be unsealed.
bool isProtected(const std::string& stored) { return stored.rfind(SealPrefix, 0) == 0; }

// Windows keeps the key itself; the data directory holds nothing for it.
std::shared_ptr<SecretStore> newSecretStore(const std::string&) { return std::make_shared<DpapiStore>(); }
// Gives the same kind of store as newSecretStore, so a value sealed through either opens through
// the other.
std::shared_ptr<SecretStore> newFileSecretStore(const std::string&) { return std::make_shared<DpapiStore>(); }

}  // namespace nuvani::platform
