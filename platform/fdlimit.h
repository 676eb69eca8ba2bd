// The process's limit on open descriptors. Every flow through the phone holds a socket, so a
// desktop's usual soft limit (1,024) would refuse flows at about a thousand at once although the
// hard limit allows far more.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/result.h"

namespace nuvani::platform {

// Raises the soft limit to the hard one (where the system has such limits) and returns the limit
// in force afterwards; 0 where sockets have no such limit (Windows).
base::Result<std::uint64_t> RaiseOpenFileLimit();

// Whether `err` says the process or the system ran out of descriptors.
bool OutOfDescriptors(const base::Error& err);

}  // namespace nuvani::platform
