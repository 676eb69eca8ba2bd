#include "base/format.h"

#include <cstdio>

namespace nuvani::base {
namespace {

struct Spec {
    bool minus = false, zero = false, plus = false, space = false;
    int width = -1;
    int precision = -1;
    char verb = 0;
};

std::string pad(std::string s, const Spec& spec) {
    if (spec.width < 0 || static_cast<int>(s.size()) >= spec.width) return s;
    size_t fill = static_cast<size_t>(spec.width) - s.size();
    if (spec.minus) return s + std::string(fill, ' ');
    if (spec.zero && !s.empty() && (s[0] == '-' || s[0] == '+')) return s.substr(0, 1) + std::string(fill, '0') + s.substr(1);
    return std::string(fill, spec.zero ? '0' : ' ') + s;
}

std::string realText(double d, const Spec& spec) {
    char buf[64];
    int prec = spec.precision < 0 ? 6 : spec.precision;
    std::snprintf(buf, sizeof buf, spec.plus ? "%+.*f" : "%.*f", prec, d);
    return buf;
}

std::string quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char b[8];
                std::snprintf(b, sizeof b, "\\x%02x", c);
                out += b;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string hexText(const FmtArg& a) {
    char buf[32];
    if (auto* s = std::get_if<std::string>(&a.v)) {
        std::string out;
        for (unsigned char c : *s) {
            std::snprintf(buf, sizeof buf, "%02x", c);
            out += buf;
        }
        return out;
    }
    if (auto* i = std::get_if<std::int64_t>(&a.v)) {
        if (*i < 0) {
            std::snprintf(buf, sizeof buf, "-%llx", static_cast<unsigned long long>(-(*i + 1)) + 1ULL);
        } else {
            std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(*i));
        }
        return buf;
    }
    if (auto* u = std::get_if<std::uint64_t>(&a.v)) {
        std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(*u));
        return buf;
    }
    return {};
}

std::string valueText(const FmtArg& a, const Spec& spec) {
    return std::visit(
        [&](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return x;
            } else if constexpr (std::is_same_v<T, bool>) {
                return x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                if (spec.precision >= 0 || spec.verb == 'f') return realText(x, spec);
                char buf[64];
                std::snprintf(buf, sizeof buf, "%g", x);
                return buf;
            } else if constexpr (std::is_same_v<T, Error>) {
                return x.text();
            } else {
                std::string s = std::to_string(x);
                if (spec.plus && x >= 0) s = "+" + s;
                return s;
            }
        },
        a.v);
}

std::string render(const FmtArg& a, const Spec& spec) {
    switch (spec.verb) {
    case 'f':
    case 'F':
    case 'e':
    case 'g': {
        double d = 0;
        if (auto* p = std::get_if<double>(&a.v)) d = *p;
        else if (auto* i = std::get_if<std::int64_t>(&a.v)) d = static_cast<double>(*i);
        else if (auto* u = std::get_if<std::uint64_t>(&a.v)) d = static_cast<double>(*u);
        else return "%!" + std::string(1, spec.verb) + "(" + valueText(a, spec) + ")";
        if (spec.verb == 'f' || spec.verb == 'F') return realText(d, spec);
        char buf[64];
        std::snprintf(buf, sizeof buf, spec.verb == 'e' ? "%.*e" : "%.*g", spec.precision < 0 ? 6 : spec.precision, d);
        return buf;
    }
    case 'd':
        if (auto* p = std::get_if<double>(&a.v)) return "%!d(" + valueText(FmtArg(*p), Spec{}) + ")";
        return valueText(a, spec);
    case 'x': {
        std::string h = hexText(a);
        return h.empty() ? "%!x(" + valueText(a, spec) + ")" : h;
    }
    case 'q':
        return quote(valueText(a, spec));
    default:  // s, v, w
        return valueText(a, spec);
    }
}

}  // namespace

std::string vformat(std::string_view fmt, const std::vector<FmtArg>& args) {
    std::string out;
    out.reserve(fmt.size() + 16 * args.size());
    size_t next = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        size_t start = i;
        if (++i >= fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        if (fmt[i] == '%') {
            out += '%';
            continue;
        }
        Spec spec;
        for (; i < fmt.size(); ++i) {
            char f = fmt[i];
            if (f == '-') spec.minus = true;
            else if (f == '0') spec.zero = true;
            else if (f == '+') spec.plus = true;
            else if (f == ' ') spec.space = true;
            else break;
        }
        auto readIndex = [&]() {
            // "[n]" selects argument n (1-based) for the next verb.
            if (i < fmt.size() && fmt[i] == '[') {
                size_t close = fmt.find(']', i);
                if (close == std::string_view::npos) return false;
                int n = 0;
                for (size_t k = i + 1; k < close; ++k) {
                    if (fmt[k] < '0' || fmt[k] > '9') return false;
                    n = n * 10 + (fmt[k] - '0');
                    if (n > 1000) return false;
                }
                if (n < 1) return false;
                next = static_cast<size_t>(n - 1);
                i = close + 1;
            }
            return true;
        };
        bool good = readIndex();
        if (good) {
            if (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
                spec.width = 0;
                while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9' && spec.width < 1000) spec.width = spec.width * 10 + (fmt[i++] - '0');
            }
            if (i < fmt.size() && fmt[i] == '.') {
                ++i;
                spec.precision = 0;
                while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9' && spec.precision < 100) spec.precision = spec.precision * 10 + (fmt[i++] - '0');
            }
            good = readIndex();
        }
        if (!good) {
            // A broken "[n]": report it in place of the verb, as Go's fmt does, and go on.
            size_t close = fmt.find(']', start);
            if (close == std::string_view::npos || close + 1 >= fmt.size()) {
                out += "%!(BADINDEX)";
                break;
            }
            i = close + 1;
            while (i < fmt.size() && ((fmt[i] >= '0' && fmt[i] <= '9') || fmt[i] == '.')) ++i;
            if (i >= fmt.size()) {
                out += "%!(BADINDEX)";
                break;
            }
            out += "%!";
            out += fmt[i];
            out += "(BADINDEX)";
            continue;
        }
        if (i >= fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        spec.verb = fmt[i];
        if (next >= args.size()) {
            out += "%!";
            out += spec.verb;
            out += "(MISSING)";
            continue;
        }
        out += pad(render(args[next++], spec), spec);
    }
    return out;
}

Error verrorf(std::string_view fmt, const std::vector<FmtArg>& args) {
    std::string text = vformat(fmt, args);
    for (const auto& a : args)
        if (auto* e = std::get_if<Error>(&a.v); e && *e) return Error::Wrap(std::move(text), *e);
    return Error::New(std::move(text));
}

}  // namespace nuvani::base
