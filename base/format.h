// printf-style formatting at run time, for log lines and for texts whose format is data (the
// translated text tables). Supports "%s", "%d", "%v", "%x", "%q", "%w", "%%", precision and width
// for reals ("%.1f", "%6.2f") and the explicit argument index "%[2].1f" (later verbs continue
// from the argument after it). A missing argument prints as "%!d(MISSING)", as Go's fmt does, so
// a wrong format in a text table shows up in the text instead of crashing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace nuvani::base {

struct FmtArg {
    std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Error> v;

    FmtArg(std::string s) : v(std::move(s)) {}
    FmtArg(std::string_view s) : v(std::string(s)) {}
    FmtArg(const char* s) : v(std::string(s ? s : "")) {}
    FmtArg(bool b) : v(b) {}
    FmtArg(double d) : v(d) {}
    FmtArg(float f) : v(static_cast<double>(f)) {}
    FmtArg(Error e) : v(std::move(e)) {}
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    FmtArg(I i) {
        if constexpr (std::is_signed_v<I>)
            v = static_cast<std::int64_t>(i);
        else
            v = static_cast<std::uint64_t>(i);
    }
};

std::string vformat(std::string_view fmt, const std::vector<FmtArg>& args);

template <class... A>
std::string strprintf(std::string_view fmt, A&&... args) {
    return vformat(fmt, std::vector<FmtArg>{FmtArg(std::forward<A>(args))...});
}

// An error whose text is the formatted message; the first Error argument (shown with "%w")
// becomes its cause.
Error verrorf(std::string_view fmt, const std::vector<FmtArg>& args);

template <class... A>
Error errorf(std::string_view fmt, A&&... args) {
    return verrorf(fmt, std::vector<FmtArg>{FmtArg(std::forward<A>(args))...});
}

}  // namespace nuvani::base
