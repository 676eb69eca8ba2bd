// Reading the registry: one value at a time, the key opened for reading and closed again.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/windows/win.h"

namespace nuvani::platform::win {

// The DWORD value `name` under `root`\`key`; an error when the key or the value is missing or
// the value is of another type.
base::Result<std::uint32_t> readDWORD(HKEY root, const std::string& key, const std::string& name);
// The string value (REG_SZ or REG_EXPAND_SZ, unexpanded) `name` under `root`\`key`.
base::Result<std::string> readString(HKEY root, const std::string& key, const std::string& name);

}  // namespace nuvani::platform::win
