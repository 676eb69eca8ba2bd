/*
 * Reads single registry values as numbers or UTF-8 text. Both readers open the key through the
 * same helper into a guard that closes it on every return, and check the stored type before they
 * hand the value on.
 */
#include "platform/windows/registry.h"

namespace nuvani::platform::win {

namespace {

// Owns the opened key. It is filled by reference and must not be copied, since two copies would
// close the same handle twice.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) ::RegCloseKey(h);
    }
};

base::Error open(HKEY root, const std::string& key, Key& out) {
    LSTATUS rc = ::RegOpenKeyExW(root, widen(key).c_str(), 0, KEY_QUERY_VALUE, &out.h);
    if (rc != ERROR_SUCCESS) {
        // Keeps the guard's destructor from closing anything after a failed open.
        out.h = nullptr;
        return error("open registry key " + key, static_cast<DWORD>(rc));
    }
    return {};
}

}  // namespace

base::Result<std::uint32_t> readDWORD(HKEY root, const std::string& key, const std::string& name) {
    Key k;
    if (auto err = open(root, key, k)) return err;
    DWORD type = 0, value = 0, size = sizeof value;
    LSTATUS rc = ::RegQueryValueExW(k.h, widen(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    if (rc != ERROR_SUCCESS) return error("read registry value " + name, static_cast<DWORD>(rc));
    // Four bytes of REG_BINARY would fit as well, so the type is checked too. A value longer than
    // four bytes has already failed above with ERROR_MORE_DATA; the size test catches shorter
    // ones.
    if (type != REG_DWORD || size != sizeof value) return base::Error::New("read registry value " + name + ": not a DWORD");
    return static_cast<std::uint32_t>(value);
}

base::Result<std::string> readString(HKEY root, const std::string& key, const std::string& name) {
    Key k;
    if (auto err = open(root, key, k)) return err;
    std::wstring wname = widen(name);
    // The size and the data come from separate calls, and another process may write a longer value
    // in between; then both are asked again, three times at most.
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD type = 0, size = 0;
        LSTATUS rc = ::RegQueryValueExW(k.h, wname.c_str(), nullptr, &type, nullptr, &size);
        if (rc != ERROR_SUCCESS) return error("read registry value " + name, static_cast<DWORD>(rc));
        if (type != REG_SZ && type != REG_EXPAND_SZ) return base::Error::New("read registry value " + name + ": not a string");
        // Sizes are in bytes. The extra character makes room for an odd byte count: 11 bytes give
        // 11 / 2 + 1 = 6 characters, or 12 bytes.
        std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
        rc = ::RegQueryValueExW(k.h, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
        if (rc == ERROR_MORE_DATA) continue;  // it grew in between
        if (rc != ERROR_SUCCESS) return error("read registry value " + name, static_cast<DWORD>(rc));
        buf.resize(got / sizeof(wchar_t));
        // Stored strings may or may not end with their terminator.
        while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
        return narrow(buf);
    }
    return base::Error::New("read registry value " + name + ": it kept changing");
}

}  // namespace nuvani::platform::win
