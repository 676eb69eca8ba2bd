// The control channel's lines from the PC, read as the companion app reads them: one flat JSON
// object per line, nested members skipped, a malformed line ignored. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuvani::agent {

inline constexpr std::size_t controlLineMax = 65536;
inline constexpr int tuneMin = 4096;
inline constexpr int tuneMax = 16 << 20;

struct ControlMsg {
    std::string t;
    std::optional<std::int64_t> id;   // an integer "id"
    std::optional<std::int64_t> rcv;  // an integer "rcv"
};

// The message of one line (without its line end); nothing when it is not a JSON object or has no
// string "t".
std::optional<ControlMsg> parseControl(std::string_view line);

// What the phone answers: the line for a message, or nothing ("hello", "tune", unknown types and
// a ping without an integer id need no answer). `tune` receives a "tune" message's clamped size.
std::optional<std::string> answerControl(const ControlMsg& m, std::optional<int>& tune);

}  // namespace nuvani::agent
