#include "platform/windows/wintun.h"

#include <mutex>

#include "base/format.h"

namespace nuvani::platform::win {

namespace {

// Wintun's exported functions, as its API description gives them (__stdcall, which is the only
// convention on x64).
using CreateAdapterFn = WintunAdapter(WINAPI*)(LPCWSTR, LPCWSTR, const GUID*);
using OpenAdapterFn = WintunAdapter(WINAPI*)(LPCWSTR);
using CloseAdapterFn = void(WINAPI*)(WintunAdapter);
using GetAdapterLUIDFn = void(WINAPI*)(WintunAdapter, NET_LUID*);
using StartSessionFn = WintunSession(WINAPI*)(WintunAdapter, DWORD);
using EndSessionFn = void(WINAPI*)(WintunSession);
using GetReadWaitEventFn = HANDLE(WINAPI*)(WintunSession);
using ReceivePacketFn = BYTE*(WINAPI*)(WintunSession, DWORD*);
using ReleaseReceivePacketFn = void(WINAPI*)(WintunSession, const BYTE*);
using AllocateSendPacketFn = BYTE*(WINAPI*)(WintunSession, DWORD);
using SendPacketFn = void(WINAPI*)(WintunSession, const BYTE*);

template <class Fn>
bool find(HMODULE m, const char* name, std::function<std::remove_pointer_t<Fn>>& out, std::string& missing) {
    auto p = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(m, name)));
    if (!p) {
        missing += (missing.empty() ? "" : ", ") + std::string(name);
        return false;
    }
    out = p;
    return true;
}

std::mutex tableMu;
WintunApi& table() {
    static WintunApi t;
    return t;
}

}  // namespace

base::Result<WintunApi> loadWintun() {
    // The application's folder and System32 only: a wintun.dll planted in the current folder or
    // on PATH must never be loaded into an elevated process.
    HMODULE m = ::LoadLibraryExW(L"wintun.dll", nullptr,
                                 LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) {
        DWORD e = ::GetLastError();
        if (e == ERROR_MOD_NOT_FOUND)
            return base::errorf("wintun.dll is missing (it belongs beside nuvani.exe): %w", error("load wintun.dll", e));
        // There, but not a library this process can load (another architecture, damaged).
        return base::errorf("wintun.dll cannot be loaded (the 64-bit one belongs beside nuvani.exe): %w",
                            error("load wintun.dll", e));
    }
    WintunApi a;
    std::string missing;
    find<CreateAdapterFn>(m, "WintunCreateAdapter", a.CreateAdapter, missing);
    find<OpenAdapterFn>(m, "WintunOpenAdapter", a.OpenAdapter, missing);
    find<CloseAdapterFn>(m, "WintunCloseAdapter", a.CloseAdapter, missing);
    find<GetAdapterLUIDFn>(m, "WintunGetAdapterLUID", a.GetAdapterLUID, missing);
    find<StartSessionFn>(m, "WintunStartSession", a.StartSession, missing);
    find<EndSessionFn>(m, "WintunEndSession", a.EndSession, missing);
    find<GetReadWaitEventFn>(m, "WintunGetReadWaitEvent", a.GetReadWaitEvent, missing);
    find<ReceivePacketFn>(m, "WintunReceivePacket", a.ReceivePacket, missing);
    find<ReleaseReceivePacketFn>(m, "WintunReleaseReceivePacket", a.ReleaseReceivePacket, missing);
    find<AllocateSendPacketFn>(m, "WintunAllocateSendPacket", a.AllocateSendPacket, missing);
    find<SendPacketFn>(m, "WintunSendPacket", a.SendPacket, missing);
    if (!missing.empty()) {
        ::FreeLibrary(m);
        return base::Error::New("wintun.dll lacks " + missing + " (an older or damaged copy)");
    }
    // Stays loaded for the life of the process: adapters and sessions refer into it.
    return a;
}

void useWintun(WintunApi api) {
    std::lock_guard lock(tableMu);
    table() = std::move(api);
}

// The table OpenTun uses, loading wintun.dll the first time.
base::Result<WintunApi> currentWintun() {
    std::lock_guard lock(tableMu);
    if (!table().CreateAdapter) {
        auto loaded = loadWintun();
        if (!loaded) return loaded.error();
        table() = std::move(*loaded);
    }
    return table();
}

}  // namespace nuvani::platform::win
