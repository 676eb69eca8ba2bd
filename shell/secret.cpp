#include "shell/secret.h"

#include <array>
#include <cstdint>

#include "platform/random.h"

namespace nuvani::shell {

base::Result<std::string> newSecret() {
    std::array<std::uint8_t, 32> raw{};
    if (auto err = platform::secureRandom(raw)) return err;
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    for (auto b : raw) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

bool sameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

base::Result<std::string> LaunchCodes::issue(Clock::time_point now) {
    auto code = newSecret();
    if (!code) return code.error();
    std::lock_guard lk(mu_);
    codes_.push_back(Code{*code, now});
    if (codes_.size() > kMaxOutstanding) codes_.pop_front();
    return *code;
}

bool LaunchCodes::redeem(std::string_view code, Clock::time_point now) {
    std::lock_guard lk(mu_);
    for (auto it = codes_.begin(); it != codes_.end(); ++it) {
        if (!sameSecret(code, it->value)) continue;
        bool fresh = now - it->issued < kLifetime;
        codes_.erase(it);
        return fresh;
    }
    return false;
}

}  // namespace nuvani::shell
