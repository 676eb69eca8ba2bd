#include "platform/localtime.h"

#include <cstdlib>
#include <ctime>

#include "platform/windows/win.h"

namespace nuvani::platform {

namespace {

// The C runtime's reading, which follows a TZ variable when one is set (as every program built on
// that runtime does), the way TZ works on Linux too.
LocalTime fromRuntime(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    auto secs = static_cast<__time64_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm tm{};
    if (::_localtime64_s(&tm, &secs) != 0) return {};
    return LocalTime{tm.tm_year + 1900,
                     tm.tm_mon + 1,
                     tm.tm_mday,
                     tm.tm_hour,
                     tm.tm_min,
                     tm.tm_sec,
                     static_cast<int>(ms - static_cast<long long>(secs) * 1000)};
}

}  // namespace

LocalTime localTime(std::chrono::system_clock::time_point t) {
    if (const char* tz = std::getenv("TZ"); tz && *tz) return fromRuntime(t);
    // FILETIME counts 100 ns since 1601-01-01; the system clock counts from 1970-01-01.
    constexpr std::uint64_t kEpochDiff = 116444736000000000ull;
    auto ticks =
        std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(t.time_since_epoch());
    std::uint64_t ft = kEpochDiff + static_cast<std::uint64_t>(ticks.count());
    FILETIME utc{static_cast<DWORD>(ft), static_cast<DWORD>(ft >> 32)};
    SYSTEMTIME u{}, l{};
    if (!::FileTimeToSystemTime(&utc, &u) || !::SystemTimeToTzSpecificLocalTime(nullptr, &u, &l)) return {};
    return LocalTime{l.wYear, l.wMonth, l.wDay, l.wHour, l.wMinute, l.wSecond, l.wMilliseconds};
}

}  // namespace nuvani::platform
