/*
 * Parses one line of JSON by recursive descent and works out the reply to it. A single position
 * moves forward through the line, and the first malformed byte makes every level return false, so
 * the whole line is dropped. Only the outermost object stores members into the message; deeper
 * values go through the same methods with null outputs, which checks their syntax and discards
 * them. The parsed message then goes to answerControl, which returns a reply line or sets the
 * tuning size.
 */
#include "phone/agent/control.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace nuvani::agent {

namespace {

// A reader for one line; every method returns false on malformed input.
struct Reader {
    std::string_view s;
    std::size_t i = 0;
    // Containers now open. It is lowered only on success, as a failure abandons the whole parse.
    int depth = 0;

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) i++;
    }
    bool eat(char c) {
        if (i >= s.size() || s[i] != c) return false;
        i++;
        return true;
    }
    // Compares just the letters given: "truex" passes here and fails in the caller, which then
    // expects a comma or a closing bracket.
    bool word(std::string_view w) {
        if (s.substr(i, w.size()) != w) return false;
        i += w.size();
        return true;
    }
    // Starts at the opening quote and ends past the closing one. With a null `out` the text is
    // checked but not kept; a line that ends inside the string is malformed.
    bool string(std::string* out) {
        if (!eat('"')) return false;
        while (i < s.size()) {
            char c = s[i++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                if (out) *out += c;
                continue;
            }
            if (i >= s.size()) return false;
            char e = s[i++];
            switch (e) {
            case '"': case '\\': case '/': if (out) *out += e; break;
            case 'b': if (out) *out += '\b'; break;
            case 'f': if (out) *out += '\f'; break;
            case 'n': if (out) *out += '\n'; break;
            case 'r': if (out) *out += '\r'; break;
            case 't': if (out) *out += '\t'; break;
            case 'u': {
                // Kept as '?': no message the phone reads needs characters beyond ASCII.
                if (i + 4 > s.size()) return false;
                for (int k = 0; k < 4; k++)
                    if (!std::isxdigit(static_cast<unsigned char>(s[i + k]))) return false;
                // Each escape becomes one '?', so a surrogate pair, written as two escapes, gives
                // two.
                i += 4;
                if (out) *out += '?';
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    // A number; `integer` is set when it is one that fits 64 bits.
    bool number(std::optional<std::int64_t>* integer) {
        std::size_t start = i;
        if (i < s.size() && s[i] == '-') i++;
        std::size_t digits = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
        if (i == digits) return false;
        bool plain = true;
        if (i < s.size() && s[i] == '.') {
            plain = false;
            i++;
            std::size_t f = i;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
            if (i == f) return false;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            plain = false;
            i++;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
            std::size_t e = i;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
            if (i == e) return false;
        }
        // A fraction or exponent is valid but not an integer: 5 is stored, while 5.0 and 5e0 leave
        // `integer` empty. So does 9223372036854775808, one past the 64-bit maximum, which
        // from_chars reports as out of range.
        if (plain && integer) {
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(s.data() + start, s.data() + i, v);
            if (ec == std::errc() && p == s.data() + i) *integer = v;
        }
        return true;
    }
    // Chooses the parser by the first character. At most one output is filled: `str` by a string,
    // `integer` by a number; other kinds leave both as they were.
    bool value(std::string* str, std::optional<std::int64_t>* integer) {
        if (i >= s.size()) return false;
        switch (s[i]) {
        case '"': return string(str);
        case '{': return object(nullptr);
        case '[': return array();
        case 't': return word("true");
        case 'f': return word("false");
        case 'n': return word("null");
        default: return number(integer);
        }
    }
    bool array() {
        // The limit bounds the recursion, so a line of many open brackets cannot exhaust the
        // stack. The top object counts as 1, which leaves 31 levels below it.
        if (++depth > 32 || !eat('[')) return false;
        ws();
        // An empty array is accepted only here; after a comma a value must follow, so "[1,]"
        // fails.
        if (eat(']')) return --depth, true;
        while (true) {
            ws();
            if (!value(nullptr, nullptr)) return false;
            ws();
            if (eat(']')) break;
            if (!eat(',')) return false;
        }
        depth--;
        return true;
    }
    // The top object fills `m`; nested ones are only checked.
    bool object(ControlMsg* m) {
        if (++depth > 32 || !eat('{')) return false;
        ws();
        if (eat('}')) return --depth, true;
        while (true) {
            ws();
            std::string key;
            if (!string(&key)) return false;
            ws();
            if (!eat(':')) return false;
            ws();
            std::string str;
            std::optional<std::int64_t> integer;
            // Noted before value() moves the position, since an empty `str` alone could not tell
            // "" from a value that is no string.
            bool isString = i < s.size() && s[i] == '"';
            if (!value(&str, &integer)) return false;
            if (m) {
                // A member of the wrong type counts as absent, as a typed reader would drop it.
                if (key == "t") m->t = isString ? str : std::string();
                // A repeated key overrides the earlier one, even with a value of the wrong type:
                // "id":5 followed by "id":"x" leaves the id empty.
                if (key == "id") m->id = integer;
                if (key == "rcv") m->rcv = integer;
            }
            ws();
            if (eat('}')) break;
            if (!eat(',')) return false;
        }
        depth--;
        return true;
    }
};

}  // namespace

std::optional<ControlMsg> parseControl(std::string_view line) {
    Reader r{line};
    ControlMsg m;
    r.ws();
    if (!r.object(&m)) return std::nullopt;
    r.ws();
    // Text after the closing brace makes the whole line malformed, even when the object itself was
    // valid.
    if (r.i != line.size() || m.t.empty()) return std::nullopt;
    return m;
}

std::optional<std::string> answerControl(const ControlMsg& m, std::optional<int>& tune) {
    if (m.t == "ping") {
        if (!m.id) return std::nullopt;
        return "{\"t\":\"pong\",\"id\":" + std::to_string(*m.id) + "}";
    }
    // Clamped as 64 bits before the cast, so a huge value cannot wrap: 100 becomes 4096 and
    // 20000000 becomes 16777216. Without an integer "rcv", `tune` stays as the caller had it.
    if (m.t == "tune" && m.rcv) tune = static_cast<int>(std::clamp<std::int64_t>(*m.rcv, tuneMin, tuneMax));
    return std::nullopt;
}

}  // namespace nuvani::agent
