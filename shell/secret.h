// The per-launch secret that every request to the bridge must carry.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace nuvani::shell {

// 32 bytes from the system's secure random source, as 64 lower-case hex digits.
base::Result<std::string> newSecret();

// Compares in time that depends only on the lengths, so that a page guessing the secret learns
// nothing from how long a refusal takes.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace nuvani::shell
