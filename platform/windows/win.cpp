#include "platform/windows/win.h"

#include <system_error>

namespace nuvani::platform::win {

namespace {

// The message text of a Windows error code; libstdc++'s system_category does not know them.
std::string messageOf(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf) text = narrow(std::wstring_view(buf, n));
    if (buf) ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) text = "error";
    return text;
}

class WinError : public base::SysError {
public:
    WinError(std::string op, DWORD code)
        : SysError(std::move(op), std::error_code(static_cast<int>(code), std::system_category())) {}
    std::string text() const override {
        std::string m = messageOf(static_cast<DWORD>(Code.value())) + " (error " + std::to_string(Code.value()) + ")";
        return Op.empty() ? m : Op + ": " + m;
    }
};

}  // namespace

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                  nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

base::Error error(std::string op, DWORD code) {
    return base::Error(std::make_shared<WinError>(std::move(op), code));
}

}  // namespace nuvani::platform::win
