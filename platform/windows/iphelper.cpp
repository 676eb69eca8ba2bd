/*
 * Fills a table of callables with the system's network configuration functions and small registry
 * helpers, and hands out one shared copy of it. Most entries forward straight to Windows and pass
 * its result code on as a DWORD. The DNS settings call is looked up at run time, so its entry can
 * stay empty. The registry helpers work under HKEY_LOCAL_MACHINE, opening and closing the key
 * within each call, so no handle outlives it.
 */
#include "platform/windows/iphelper.h"

#include <mutex>

namespace nuvani::platform::win {

namespace {

using SetDnsFn = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);

// SetInterfaceDnsSettings exists from Windows 10 2004 on; looked up once.
SetDnsFn findSetInterfaceDnsSettings() {
    HMODULE m = ::GetModuleHandleW(L"iphlpapi.dll");
    // Loads from System32 only; the handle is kept, since the returned pointer is valid only while
    // the module stays loaded.
    if (!m) m = ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) return nullptr;
    return reinterpret_cast<SetDnsFn>(reinterpret_cast<void*>(::GetProcAddress(m, "SetInterfaceDnsSettings")));
}

// Asks for the size first, then the data. `error` must not be null: it is written on every path,
// with ERROR_SUCCESS when a value is returned.
std::optional<std::wstring> regRead(const std::wstring& key, const wchar_t* name, DWORD* error) {
    HKEY k = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &k);
    if (rc != ERROR_SUCCESS) {
        *error = static_cast<DWORD>(rc);
        return std::nullopt;
    }
    DWORD type = 0, size = 0;
    rc = ::RegQueryValueExW(k, name, nullptr, &type, nullptr, &size);
    std::wstring value;
    if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        value.resize(size / sizeof(wchar_t) + 1);
        DWORD got = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        rc = ::RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &got);
        value.resize(got / sizeof(wchar_t));
        while (!value.empty() && value.back() == L'\0') value.pop_back();
    } else if (rc == ERROR_SUCCESS) {
        // Another type is an error, not a missing value, so readDns fails and SetDNS stops before
        // changing anything.
        rc = ERROR_INVALID_DATA;
    }
    ::RegCloseKey(k);
    *error = static_cast<DWORD>(rc);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return value;
}

DWORD regWrite(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY k = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &k);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    // The byte count includes the terminator, so an empty string still writes a value, unlike
    // regDelete.
    rc = ::RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(k);
    return static_cast<DWORD>(rc);
}

DWORD regDelete(const std::wstring& key, const wchar_t* name) {
    HKEY k = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &k);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    // A missing value gives ERROR_FILE_NOT_FOUND, which writeDns accepts as already removed.
    rc = ::RegDeleteValueW(k, name);
    ::RegCloseKey(k);
    return static_cast<DWORD>(rc);
}

}  // namespace

IpHelperApi systemIpHelper() {
    IpHelperApi a;
    a.ConvertInterfaceLuidToIndex = [](const NET_LUID* l, NET_IFINDEX* i) {
        return static_cast<DWORD>(::ConvertInterfaceLuidToIndex(l, i));
    };
    a.ConvertInterfaceIndexToLuid = [](NET_IFINDEX i, NET_LUID* l) {
        return static_cast<DWORD>(::ConvertInterfaceIndexToLuid(i, l));
    };
    a.ConvertInterfaceLuidToGuid = [](const NET_LUID* l, GUID* g) {
        return static_cast<DWORD>(::ConvertInterfaceLuidToGuid(l, g));
    };
    a.GetUnicastIpAddressTable = [](ADDRESS_FAMILY f, MIB_UNICASTIPADDRESS_TABLE** t) {
        return static_cast<DWORD>(::GetUnicastIpAddressTable(f, t));
    };
    a.FreeMibTable = [](void* p) { ::FreeMibTable(p); };
    a.CreateUnicastIpAddressEntry = [](const MIB_UNICASTIPADDRESS_ROW* r) {
        return static_cast<DWORD>(::CreateUnicastIpAddressEntry(r));
    };
    a.DeleteUnicastIpAddressEntry = [](const MIB_UNICASTIPADDRESS_ROW* r) {
        return static_cast<DWORD>(::DeleteUnicastIpAddressEntry(r));
    };
    a.GetIpInterfaceEntry = [](MIB_IPINTERFACE_ROW* r) { return static_cast<DWORD>(::GetIpInterfaceEntry(r)); };
    a.SetIpInterfaceEntry = [](MIB_IPINTERFACE_ROW* r) { return static_cast<DWORD>(::SetIpInterfaceEntry(r)); };
    a.CreateIpForwardEntry2 = [](const MIB_IPFORWARD_ROW2* r) { return static_cast<DWORD>(::CreateIpForwardEntry2(r)); };
    a.DeleteIpForwardEntry2 = [](const MIB_IPFORWARD_ROW2* r) { return static_cast<DWORD>(::DeleteIpForwardEntry2(r)); };
    a.GetIpForwardEntry2 = [](MIB_IPFORWARD_ROW2* r) { return static_cast<DWORD>(::GetIpForwardEntry2(r)); };
    // When left empty, writeDns goes to the registry entries instead.
    if (SetDnsFn f = findSetInterfaceDnsSettings()) a.SetInterfaceDnsSettings = f;
    a.RegRead = regRead;
    a.RegWrite = regWrite;
    a.RegDelete = regDelete;
    return a;
}

IpHelperApi& ipHelper() {
    // Built on the first call; returned by reference, so a replacement reaches later callers.
    static IpHelperApi table = systemIpHelper();
    return table;
}

}  // namespace nuvani::platform::win
