// What every Windows facility shares: UTF-8 inside the program, UTF-16 at the API; Windows error
// codes as errors that keep the code; a handle closed on every way out.
#pragma once

// winsock2.h must come before windows.h, which would otherwise pull in the old winsock.h.
#include <winsock2.h>
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace nuvani::platform::win {

// Invalid UTF-8 becomes U+FFFD rather than failing: a path or an argument is passed on as far as
// it can be.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// "<op>: <the system's message> (error N)", keeping N as a system error code.
base::Error error(std::string op, DWORD code);
inline base::Error lastError(std::string op) { return error(std::move(op), ::GetLastError()); }

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { reset(); }
    Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = o.h_;
            o.h_ = nullptr;
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset(HANDLE h = nullptr) {
        if (h_) ::CloseHandle(h_);
        h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }

private:
    HANDLE h_ = nullptr;
};

}  // namespace nuvani::platform::win
