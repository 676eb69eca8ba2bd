// The session token: 16 random bytes, sent raw in every tunnel open request and as 32 lower-case
// hex digits in the phone app's start command.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace nuvani::base {

struct Token {
    std::array<std::uint8_t, 16> bytes{};

    std::string hex() const;
    bool operator==(const Token&) const = default;
};

}  // namespace nuvani::base
