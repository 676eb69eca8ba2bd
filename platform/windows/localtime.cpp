#include "platform/localtime.h"

#include "platform/windows/win.h"

namespace nuvani::platform {

LocalTime localTime(std::chrono::system_clock::time_point t) {
    // FILETIME counts 100 ns since 1601-01-01; the system clock counts from 1970-01-01.
    constexpr std::uint64_t kEpochDiff = 116444736000000000ull;
    auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
        t.time_since_epoch());
    std::uint64_t ft = kEpochDiff + static_cast<std::uint64_t>(ticks.count());
    FILETIME utc{static_cast<DWORD>(ft), static_cast<DWORD>(ft >> 32)};
    SYSTEMTIME u{}, l{};
    if (!::FileTimeToSystemTime(&utc, &u) || !::SystemTimeToTzSpecificLocalTime(nullptr, &u, &l)) return {};
    return LocalTime{l.wYear, l.wMonth, l.wDay, l.wHour, l.wMinute, l.wSecond, l.wMilliseconds};
}

}  // namespace nuvani::platform
