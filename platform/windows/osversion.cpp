#include "platform/osversion.h"

#include "platform/windows/win.h"

namespace nuvani::platform {

// GetVersionEx reports what the executable's manifest claims to support, not the real system;
// RtlGetVersion tells the truth. ntdll is always loaded, but the call is not in the import
// libraries, so it is found by name.
OSVersion osVersion() {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return {};
    auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    if (!fn) return {};
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (fn(&v) != 0) return {};
    return OSVersion{static_cast<int>(v.dwMajorVersion), static_cast<int>(v.dwMinorVersion),
                     static_cast<int>(v.dwBuildNumber)};
}

}  // namespace nuvani::platform
