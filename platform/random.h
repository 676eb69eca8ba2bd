// The system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "base/token.h"

namespace nuvani::platform {

// Fills `out` completely, or returns why it could not.
base::Error secureRandom(std::span<std::uint8_t> out);

// A fresh session token.
base::Result<base::Token> newToken();

}  // namespace nuvani::platform
