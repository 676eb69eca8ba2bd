#include "platform/secretstore.h"

#include <libsecret/secret.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/token.h"
#include "platform/files.h"
#include "platform/random.h"

namespace nuvani::platform {

namespace {

constexpr std::string_view SealPrefix = "nuvani-sealed:v1:";
constexpr std::string_view FromService = "ss";
constexpr std::string_view FromFile = "file";
constexpr const char* KeyFile = "secret.key";
constexpr size_t KeyBytes = 32;
constexpr size_t NonceBytes = 12;
constexpr size_t TagBytes = 16;

using Key = std::array<std::uint8_t, KeyBytes>;

std::string toHex(const std::uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::optional<Key> keyFromHex(std::string_view hex) {
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) hex.remove_suffix(1);
    if (hex.size() != KeyBytes * 2) return std::nullopt;
    Key k{};
    for (size_t i = 0; i < KeyBytes; ++i) {
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        k[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return k;
}

base::Result<Key> freshKey() {
    Key k{};
    if (auto err = secureRandom(k)) return err;
    return k;
}

std::string base64(const std::vector<std::uint8_t>& in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<std::vector<std::uint8_t>> unbase64(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(3 * in.size() / 4 + 1);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t pad = in.size() >= 2 ? (in[in.size() - 1] == '=') + (in[in.size() - 2] == '=') : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

base::Result<std::string> seal(const Key& key, std::string_view source, const std::string& plain) {
    std::vector<std::uint8_t> blob(NonceBytes + plain.size() + TagBytes);
    if (auto err = secureRandom(std::span(blob.data(), NonceBytes))) return err;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return base::Error::New("seal: no cipher context");
    int len = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), blob.data()) == 1 &&
              EVP_EncryptUpdate(ctx, blob.data() + NonceBytes, &len,
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, blob.data() + NonceBytes + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TagBytes, blob.data() + NonceBytes + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return base::Error::New("seal: encryption failed");
    return std::string(SealPrefix) + std::string(source) + ":" + base64(blob);
}

base::Result<std::string> open(const Key& key, const std::vector<std::uint8_t>& blob) {
    if (blob.size() < NonceBytes + TagBytes) return base::Error::New("unseal: too short");
    size_t n = blob.size() - NonceBytes - TagBytes;
    std::string plain(n, '\0');
    std::array<std::uint8_t, TagBytes> tag{};
    std::copy(blob.end() - TagBytes, blob.end(), tag.begin());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return base::Error::New("unseal: no cipher context");
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), blob.data()) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, blob.data() + NonceBytes,
                                static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TagBytes, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // A wrong key and a damaged text look the same here: the tag does not match.
    if (!ok) return base::Error::New("unseal: wrong key or damaged text");
    return plain;
}

// The key in a file only the user may read, made on first use.
class FileKey {
public:
    explicit FileKey(std::string dir) : dir_(std::move(dir)) {}

    base::Result<Key> get(bool create) {
        std::string path = dir_ + "/" + KeyFile;
        if (auto text = readFile(path)) {
            if (auto k = keyFromHex(*text)) return *k;
            return base::Error::New(path + ": not a key");
        } else if (!create) {
            return text.error();
        }
        auto k = freshKey();
        if (!k) return k.error();
        (void)makeDirs(dir_, 0755);
        std::string tmp = path + ".tmp";
        // Created 0600 from the start, so there is no moment at which others could read it.
        (void)removeFile(tmp);
        if (auto err = writeFile(tmp, toHex(k->data(), k->size()) + "\n", 0600)) return err;
        if (auto err = setMode(tmp, 0600)) return err;
        if (auto err = renameFile(tmp, path)) return err;
        return *k;
    }

private:
    std::string dir_;
};

const SecretSchema* keySchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.nuvani.desktop.SealKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "purpose";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// The key kept by the Secret Service (GNOME Keyring, KWallet), made on first use.
class ServiceKey {
public:
    base::Result<Key> get(bool create) {
        GError* gerr = nullptr;
        gchar* hex = secret_password_lookup_sync(keySchema(), nullptr, &gerr, "purpose", "settings", nullptr);
        if (gerr) return takeError("secret service lookup", gerr);
        if (hex) {
            auto k = keyFromHex(hex);
            secret_password_free(hex);
            if (k) return *k;
            return base::Error::New("secret service: stored key is malformed");
        }
        if (!create) return base::Error::New("secret service: no key");
        auto k = freshKey();
        if (!k) return k.error();
        std::string text = toHex(k->data(), k->size());
        secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, "Nuvani settings key", text.c_str(),
                                   nullptr, &gerr, "purpose", "settings", nullptr);
        if (gerr) return takeError("secret service store", gerr);
        return *k;
    }

private:
    static base::Error takeError(const char* what, GError* gerr) {
        base::Error err = base::Error::New(std::string(what) + ": " + (gerr->message ? gerr->message : "failed"));
        g_error_free(gerr);
        return err;
    }
};

// A session bus is what the Secret Service lives on; without one, asking would only make
// libsecret try to start a bus.
bool sessionBusPresent() {
    const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (addr && addr[0] != '\0') return true;
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    return run && run[0] != '\0' && fileExists(std::string(run) + "/bus");
}

class LinuxSecretStore : public SecretStore {
public:
    LinuxSecretStore(std::string dir, bool tryService) : file_(std::move(dir)), tryService_(tryService) {}

    base::Result<std::string> Protect(const std::string& plain) override {
        std::lock_guard lock(mu_);
        if (tryService_) {
            if (auto k = service_.get(true)) return seal(*k, FromService, plain);
            // The service did not answer: do not ask again for every save of this run.
            tryService_ = false;
        }
        auto k = file_.get(true);
        if (!k) return base::errorf("secret key: %w", k.error());
        return seal(*k, FromFile, plain);
    }

    base::Result<std::string> Unprotect(const std::string& sealed) override {
        if (!isProtected(sealed)) return base::Error::New("unseal: not a sealed text");
        std::string_view rest = std::string_view(sealed).substr(SealPrefix.size());
        auto colon = rest.find(':');
        if (colon == std::string_view::npos) return base::Error::New("unseal: malformed");
        std::string_view source = rest.substr(0, colon);
        auto blob = unbase64(rest.substr(colon + 1));
        if (!blob) return base::Error::New("unseal: malformed");
        std::lock_guard lock(mu_);
        base::Result<Key> k = source == FromService ? service_.get(false)
                              : source == FromFile  ? file_.get(false)
                                                    : base::Result<Key>(base::Error::New("unseal: unknown key source"));
        if (!k) return base::errorf("secret key: %w", k.error());
        return open(*k, *blob);
    }

private:
    std::mutex mu_;
    FileKey file_;
    ServiceKey service_;
    bool tryService_;
};

}  // namespace

bool isProtected(const std::string& stored) { return stored.rfind(SealPrefix, 0) == 0; }

std::shared_ptr<SecretStore> newSecretStore(const std::string& dataDir) {
    return std::make_shared<LinuxSecretStore>(dataDir, sessionBusPresent());
}

std::shared_ptr<SecretStore> newFileSecretStore(const std::string& dataDir) {
    return std::make_shared<LinuxSecretStore>(dataDir, false);
}

}  // namespace nuvani::platform
