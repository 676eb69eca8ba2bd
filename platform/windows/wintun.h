// The Wintun driver's library, wintun.dll, as a table of its functions. The functions are
// declared here from Wintun's published API description (no header of theirs is used) and found
// at run time, so nuvani.exe starts without the library and says what is missing. Tests put a
// simulated ring behind the same table.
// Threading: the table is filled once, before the adapter is opened; the session's functions may
// be called from the engine's loop thread while another thread sends, as Wintun allows.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "platform/windows/win.h"

#include <ws2def.h>
#include <ifdef.h>

namespace nuvani::platform::win {

// Wintun's opaque handles.
using WintunAdapter = struct WintunAdapterTag*;
using WintunSession = struct WintunSessionTag*;

// Wintun's limits: the ring's capacity is a power of two between these, and no packet is longer
// than an IP packet can be.
inline constexpr DWORD kWintunMinRingCapacity = 0x20000;
inline constexpr DWORD kWintunMaxRingCapacity = 0x4000000;
inline constexpr DWORD kWintunMaxPacketSize = 0xFFFF;

// The functions, with Wintun's calling convention and semantics: ReceivePacket and
// AllocateSendPacket return null and set the thread's last error (ERROR_NO_MORE_ITEMS: the ring
// is empty; ERROR_BUFFER_OVERFLOW: the ring is full; ERROR_HANDLE_EOF: the adapter is going away).
struct WintunApi {
    std::function<WintunAdapter(const wchar_t* name, const wchar_t* tunnelType, const GUID* requested)> CreateAdapter;
    std::function<WintunAdapter(const wchar_t* name)> OpenAdapter;
    std::function<void(WintunAdapter)> CloseAdapter;
    std::function<void(WintunAdapter, NET_LUID*)> GetAdapterLUID;
    std::function<WintunSession(WintunAdapter, DWORD capacity)> StartSession;
    std::function<void(WintunSession)> EndSession;
    std::function<HANDLE(WintunSession)> GetReadWaitEvent;
    std::function<BYTE*(WintunSession, DWORD* size)> ReceivePacket;
    std::function<void(WintunSession, const BYTE*)> ReleaseReceivePacket;
    std::function<BYTE*(WintunSession, DWORD size)> AllocateSendPacket;
    std::function<void(WintunSession, const BYTE*)> SendPacket;
};

// Loads wintun.dll from the executable's own folder or System32, never from the current folder
// or PATH, and finds every function. The error names the library and where it was looked for.
base::Result<WintunApi> loadWintun();

// What OpenTun uses: wintun.dll, loaded on first use, unless a test has put its own table here.
// Set before the first OpenTun; not changed while an adapter is open.
void useWintun(WintunApi api);

}  // namespace nuvani::platform::win

namespace nuvani::platform::win {
// The table OpenTun uses: the one given to useWintun, else wintun.dll, loaded the first time.
base::Result<WintunApi> currentWintun();
}  // namespace nuvani::platform::win
