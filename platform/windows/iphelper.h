// The IP Helper calls that change the adapter's configuration (addresses, interface metric and
// MTU, routes, DNS servers), and the registry values that hold an interface's DNS servers, as a
// table of functions. Production fills it with the system's functions; tests put a recording fake
// behind it, since Wine has no write side of IP Helper. Each entry has the signature and the
// result codes of the Windows function it stands for.
// Threading: the table is read by whichever thread configures the adapter; it is replaced only
// while no configuration runs.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/windows/win.h"

#include <ws2def.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

namespace nuvani::platform::win {

// DNS_INTERFACE_SETTINGS, version 1, as Windows 10 (2004 and later) declares it for
// SetInterfaceDnsSettings; older mingw-w64 headers lack it.
struct DnsInterfaceSettings {
    ULONG Version;
    ULONG64 Flags;
    PWSTR Domain;
    PWSTR NameServer;
    PWSTR SearchList;
    ULONG RegistrationEnabled;
    ULONG RegisterAdapterName;
    ULONG EnableLLMNR;
    ULONG QueryAdapterName;
    PWSTR ProfileNameServer;
};
inline constexpr ULONG kDnsInterfaceSettingsVersion1 = 1;
inline constexpr ULONG64 kDnsSettingIPv6 = 0x0001;
inline constexpr ULONG64 kDnsSettingNameServer = 0x0002;
inline constexpr ULONG64 kDnsSettingSearchList = 0x0004;

struct IpHelperApi {
    std::function<DWORD(const NET_LUID*, NET_IFINDEX*)> ConvertInterfaceLuidToIndex;
    std::function<DWORD(NET_IFINDEX, NET_LUID*)> ConvertInterfaceIndexToLuid;
    std::function<DWORD(const NET_LUID*, GUID*)> ConvertInterfaceLuidToGuid;
    std::function<DWORD(ADDRESS_FAMILY, MIB_UNICASTIPADDRESS_TABLE**)> GetUnicastIpAddressTable;
    std::function<void(void*)> FreeMibTable;
    std::function<DWORD(const MIB_UNICASTIPADDRESS_ROW*)> CreateUnicastIpAddressEntry;
    std::function<DWORD(const MIB_UNICASTIPADDRESS_ROW*)> DeleteUnicastIpAddressEntry;
    std::function<DWORD(MIB_IPINTERFACE_ROW*)> GetIpInterfaceEntry;
    std::function<DWORD(MIB_IPINTERFACE_ROW*)> SetIpInterfaceEntry;
    std::function<DWORD(const MIB_IPFORWARD_ROW2*)> CreateIpForwardEntry2;
    std::function<DWORD(const MIB_IPFORWARD_ROW2*)> DeleteIpForwardEntry2;
    std::function<DWORD(MIB_IPFORWARD_ROW2*)> GetIpForwardEntry2;
    // Found in iphlpapi.dll by name; empty where Windows is older than 10 (2004).
    std::function<DWORD(GUID, const DnsInterfaceSettings*)> SetInterfaceDnsSettings;
    // The documented place of an interface's DNS servers, used where SetInterfaceDnsSettings is
    // not: HKLM\SYSTEM\CurrentControlSet\Services\<Tcpip|Tcpip6>\Parameters\Interfaces\{guid},
    // value "NameServer" (REG_SZ, comma-separated). Read gives nullopt for a missing value.
    std::function<std::optional<std::wstring>(const std::wstring& key, const wchar_t* name, DWORD* error)> RegRead;
    std::function<DWORD(const std::wstring& key, const wchar_t* name, const std::wstring& value)> RegWrite;
    std::function<DWORD(const std::wstring& key, const wchar_t* name)> RegDelete;
};

// The system's functions.
IpHelperApi systemIpHelper();

// The table the adapter's configuration goes through; the system's until a test replaces it.
IpHelperApi& ipHelper();

// Where the undo record of the adapter's changes lives (see netcfg.cpp); tests point it at a
// folder of their own.
void setUndoRecordPath(std::string path);

}  // namespace nuvani::platform::win
