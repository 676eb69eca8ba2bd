#include "platform/privileges.h"

#include "platform/windows/win.h"

namespace nuvani::platform {

// Programs started by this one inherit its token as a whole; there are no separate sets to clear.
base::Error keepCapabilitiesFromChildren() { return {}; }

// The adapter, its routes and its DNS servers need an elevated token (administrator rights).
bool hasNetworkCapabilities() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    win::Handle owned(token);
    TOKEN_ELEVATION e{};
    DWORD n = 0;
    return ::GetTokenInformation(token, TokenElevation, &e, sizeof e, &n) && e.TokenIsElevated != 0;
}

}  // namespace nuvani::platform
