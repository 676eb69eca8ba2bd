/*
 * Turns Android's plain-text dumps into records and writes the finished record as one JSON line.
 * The input is cut into string views over the caller's text, values are looked up by key, and
 * numbers pass through one strict reader, so bad text ends as an unset field. The telephony dump
 * is first divided into SIM slots, then each slot is read for signal, carrier and network type.
 * System properties fill only strings that are still empty, so applyProps belongs after the
 * telephony result is stored and before the line is written. The parsers keep no state between
 * calls.
 */
#include "phone/agent/status.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <vector>

namespace nuvani::agent {

namespace {

// Android prints this for a reading the modem did not give.
constexpr long long unavailable = 2147483647;

// Returns a narrower view of the same buffer, copying nothing. The casts are needed because
// isspace is undefined for negative char values, which bytes above 0x7F can be.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The views point into `text`, which must outlive them. An empty text gives no lines, and a final
// newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The whole trimmed text must be an integer. "85%" stops before the end, an empty string has no
// digits and a value beyond long long reports a range error; all three give nothing, like the
// unavailable marker.
std::optional<long long> number(std::string_view s) {
    s = trim(s);
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v == unavailable) return std::nullopt;
    return v;
}

// The first "<key>: <value>" line with this key (battery's format), its value trimmed.
std::optional<std::string_view> field(const std::vector<std::string_view>& ls, std::string_view key) {
    for (auto l : ls) {
        l = trim(l);
        // Splits at the first colon, so a value may hold colons itself. Comparing the whole
        // trimmed key keeps "Max level: 5" from answering for "level".
        auto colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        if (trim(l.substr(0, colon)) == key) return trim(l.substr(colon + 1));
    }
    return std::nullopt;
}

std::optional<long long> fieldNumber(const std::vector<std::string_view>& ls, std::string_view key) {
    auto v = field(ls, key);
    return v ? number(*v) : std::nullopt;
}

// "key=value" pairs of one cell's text, however the version spaces them ("rsrp=-97",
// "ssRsrp = -95", "mLevel=0"); keys are matched whole, so a vendor's "miuiLevel" is not "level".
std::map<std::string, std::string> pairs(std::string_view s) {
    std::map<std::string, std::string> out;
    std::string norm;
    // First pass: spaces around '=' go and commas and brackets become spaces, so "{ssRsrp =
    // -95,level=3}" turns into " ssRsrp=-95 level=3 ". After that a space can only separate
    // tokens.
    for (std::size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '=') {
            while (!norm.empty() && norm.back() == ' ') norm.pop_back();
            norm += '=';
            while (i + 1 < s.size() && s[i + 1] == ' ') i++;
        } else {
            norm += (c == ',' || c == '{' || c == '}' || c == '[' || c == ']') ? ' ' : c;
        }
    }
    std::size_t i = 0;
    while (i < norm.size()) {
        while (i < norm.size() && norm[i] == ' ') i++;
        std::size_t j = norm.find(' ', i);
        if (j == std::string::npos) j = norm.size();
        std::string_view tok(norm.data() + i, j - i);
        auto eq = tok.find('=');
        // Words without '=' and tokens with nothing before it are dropped. emplace keeps the first
        // value of a repeated key.
        if (eq != std::string_view::npos && eq > 0) out.emplace(std::string(tok.substr(0, eq)), std::string(tok.substr(eq + 1)));
        i = j;
    }
    return out;
}

std::optional<long long> pairNumber(const std::map<std::string, std::string>& m, const char* key) {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return number(it->second);
}

struct Cell {
    const char* marker;     // its member in SignalStrength's text
    const char* className;  // as "primary=" names it
    // Tried in this order until one gives a usable reading; nullptr fills the second place where a
    // cell has one key.
    std::array<const char*, 2> dbmKeys;
};
// In the order Android lists them (SignalStrength.getCellSignalStrengths).
constexpr std::array<Cell, 6> cells{{
    {"mCdma=", "CellSignalStrengthCdma", {"cdmaDbm", "evdoDbm"}},
    {"mGsm=", "CellSignalStrengthGsm", {"rssi", nullptr}},
    {"mWcdma=", "CellSignalStrengthWcdma", {"rscp", nullptr}},
    {"mTdscdma=", "CellSignalStrengthTdscdma", {"rscp", nullptr}},
    {"mLte=", "CellSignalStrengthLte", {"rsrp", nullptr}},
    {"mNr=", "CellSignalStrengthNr", {"ssRsrp", "csiRsrp"}},
}};

struct CellReading {
    std::optional<int> dbm, level;
};

// Takes the first usable dBm key: with ssRsrp=2147483647 and csiRsrp=-101, the first reads as
// nothing and the result is -101. Both limits are exclusive, so 0 and -200 are rejected.
CellReading readCell(std::string_view text, const Cell& c) {
    auto m = pairs(text);
    CellReading r;
    for (auto key : c.dbmKeys) {
        if (!key) continue;
        auto v = pairNumber(m, key);
        // The companion app's rule: a reading is a dBm between -200 and 0, anything else is none.
        if (v && *v < 0 && *v > -200) {
            r.dbm = static_cast<int>(*v);
            break;
        }
    }
    auto lv = pairNumber(m, "level");
    // "mLevel" is asked only when "level" is missing or unreadable. A readable level outside 0 to
    // 4 is dropped without trying the other key.
    if (!lv) lv = pairNumber(m, "mLevel");
    if (lv && *lv >= 0 && *lv <= 4) r.level = static_cast<int>(*lv);
    return r;
}

// The signal out of "mSignalStrength=SignalStrength:{...}": the primary cell when Android names
// one with a reading, else the first cell with a reading.
void readSignal(std::string_view s, SignalReading& out) {
    // Offsets of every section found, so that a cell's text can end where the next section begins.
    // Without that bound a WCDMA section lacking "rscp" would pick up the TD-SCDMA one, which uses
    // the same key.
    std::vector<std::size_t> starts;
    for (auto& c : cells) {
        auto p = s.find(c.marker);
        if (p != std::string_view::npos) starts.push_back(p);
    }
    auto prim = s.find("primary=");
    if (prim != std::string_view::npos) starts.push_back(prim);
    auto segment = [&](std::size_t p) {
        std::size_t end = s.size();
        for (auto q : starts)
            if (q > p) end = std::min(end, q);
        return s.substr(p, end - p);
    };
    std::string_view primary;
    // Skips the 8 characters of "primary=". What follows the class name, such as a closing brace,
    // stays in the view, which is why the comparison below looks only at the leading part.
    if (prim != std::string_view::npos) primary = trim(segment(prim).substr(8));
    std::optional<CellReading> first, chosen;
    for (auto& c : cells) {
        auto p = s.find(c.marker);
        if (p == std::string_view::npos) continue;
        auto r = readCell(segment(p), c);
        // A cell without a dBm value cannot be chosen even if it has a level or is named as
        // primary, so dBm and level come from the same cell.
        if (!r.dbm) continue;
        if (!first) first = r;
        if (!primary.empty() && primary.substr(0, std::string_view(c.className).size()) == c.className) chosen = r;
    }
    if (!chosen) chosen = first;
    // With no usable cell the caller's reading stays untouched, its fields unset.
    if (!chosen) return;
    out.dbm = chosen->dbm;
    out.level = chosen->level;
}

// A member's value inside "mServiceState={...}": up to the next ", " or the closing brace.
std::string member(std::string_view s, std::string_view key) {
    std::size_t p = 0;
    while ((p = s.find(key, p)) != std::string_view::npos) {
        // Whole key only: "mOperatorAlphaLong=" must not match inside "mDataOperatorAlphaLong=".
        if (p == 0 || !std::isalnum(static_cast<unsigned char>(s[p - 1]))) break;
        p += key.size();
    }
    if (p == std::string_view::npos) return {};
    auto v = s.substr(p + key.size());
    // npos is the largest size_t, so min picks whichever end exists, and with neither the value
    // runs to the end of the line.
    auto end = std::min(v.find(", "), v.find('}'));
    v = trim(v.substr(0, end));
    // Java prints a missing string as "null"; returning empty lets the caller try its next source.
    if (v == "null") return {};
    return std::string(v);
}

// Radio technology names as ServiceState and gsm.network.type print them.
std::string radioName(std::string_view tech) {
    // Compares in upper case, so "lte_ca" and "LTE_CA" both give "LTE". An unlisted name such as
    // "Unknown" gives an empty string, which makes applyProps move on to the next slot's entry.
    std::string t;
    for (char c : trim(tech)) t += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (t == "NR" || t == "NR_SA" || t == "NR_NSA") return "5G";
    if (t == "LTE" || t == "LTE_CA" || t == "LTE-CA" || t == "LTE+" || t == "4G") return "LTE";
    if (t == "HSPAP" || t == "HSPA+" || t == "HSPA" || t == "HSDPA" || t == "HSUPA" || t == "UMTS" || t == "TD_SCDMA" || t == "3G")
        return "3G";
    if (t == "EDGE" || t == "GPRS" || t == "GSM" || t == "2G") return "2G";
    return {};
}

// Only the first matching line counts, so the lines passed in must belong to a single SIM slot.
std::string_view lineValue(const std::vector<std::string_view>& ls, std::string_view key) {
    for (auto l : ls) {
        l = trim(l);
        if (l.substr(0, key.size()) == key) return l.substr(key.size());
    }
    return {};
}

SignalReading readPhone(const std::vector<std::string_view>& ls) {
    SignalReading r;
    readSignal(lineValue(ls, "mSignalStrength="), r);
    auto ss = lineValue(ls, "mServiceState=");
    r.carrier = member(ss, "mOperatorAlphaLong=");
    if (r.carrier.empty()) r.carrier = member(ss, "mDataOperatorAlphaLong=");
    // The numeric type is preferred. A missing number, or one networkName does not know, leaves
    // `net` empty and leads to the radio technology below.
    if (auto t = number(lineValue(ls, "mDataConnectionNetworkType="))) r.net = networkName(static_cast<int>(*t));
    if (r.net.empty()) {
        // "getRilDataRadioTechnology=14(LTE)"
        auto tech = member(ss, "getRilDataRadioTechnology=");
        // In "14(LTE)" the parentheses are at 2 and 6, so three characters from position 3 are
        // passed on.
        auto open = tech.find('('), close = tech.find(')');
        if (open != std::string::npos && close != std::string::npos && close > open)
            r.net = radioName(std::string_view(tech).substr(open + 1, close - open - 1));
    }
    return r;
}

}  // namespace

BatteryReading parseBattery(std::string_view text) {
    auto ls = lines(text);
    BatteryReading r;
    auto level = fieldNumber(ls, "level");
    // A missing or unreadable scale counts as 100; a zero or negative one yields no level, which
    // also keeps the division below valid.
    auto scale = fieldNumber(ls, "scale").value_or(100);
    // Integer percentage, rounded down: level 43 on a scale of 50 gives 86. A level outside 0 to
    // scale is left unset.
    if (level && scale > 0 && *level >= 0 && *level <= scale) r.level = static_cast<int>(*level * 100 / scale);
    if (auto st = fieldNumber(ls, "status")) {
        // BatteryManager's status: 2 charging, 5 full (still on the charger).
        if (*st >= 1 && *st <= 5) r.charging = *st == 2 || *st == 5;
    }
    if (auto t = fieldNumber(ls, "temperature")) {
        // Tenths of a degree; a sensor reading outside -40 to 150 degrees is no reading.
        if (*t >= -400 && *t <= 1500) r.tempC = static_cast<double>(*t) / 10.0;
    }
    return r;
}

// Prefers the first slot with connected data, then the first with a dBm reading, then simply the
// first slot, which may still give a carrier or network type.
SignalReading parseTelephony(std::string_view text) {
    auto ls = lines(text);
    // One block per SIM slot, each opened by "Phone Id=N"; older dumps have one block without.
    std::vector<std::vector<std::string_view>> phones(1);
    for (auto l : ls) {
        if (trim(l).substr(0, 9) == "Phone Id=") phones.emplace_back();
        phones.back().push_back(l);
    }
    // Block 0 holds the lines before the first "Phone Id=". It is dropped only if a slot followed,
    // so at least one block always remains for front() below.
    if (phones.size() > 1) phones.erase(phones.begin());
    std::optional<SignalReading> withSignal;
    for (auto& p : phones) {
        auto r = readPhone(p);
        // State 2 wins at once, even if this slot has no dBm. A missing state compares unequal to
        // 2.
        if (number(lineValue(p, "mDataConnectionState=")) == 2) return r;  // data connected here
        if (r.dbm && !withSignal) withSignal = r;
    }
    if (withSignal) return *withSignal;
    return readPhone(phones.front());
}

std::map<std::string, std::string> parseGetprop(std::string_view text) {
    std::map<std::string, std::string> out;
    for (auto l : lines(text)) {
        l = trim(l);
        auto sep = l.find("]: [");
        // "[]: []", six characters, is the shortest valid line. A line without the closing
        // bracket, such as the start of a value spanning several lines, is skipped.
        if (l.size() < 6 || l.front() != '[' || l.back() != ']' || sep == std::string_view::npos) continue;
        // For "[ro.x]: [1]" the separator is at 5 and the length is 11: the key is 4 characters
        // from 1, the value 1 character from 9.
        out.emplace(std::string(l.substr(1, sep - 1)), std::string(l.substr(sep + 4, l.size() - sep - 5)));
    }
    return out;
}

// Numbers not listed, 0 among them, give an empty string, which callers take as a sign to look
// elsewhere.
std::string networkName(int type) {
    switch (type) {
    case 20: return "5G";   // NR
    case 13: return "LTE";  // LTE
    case 15:                // HSPAP
    case 10:                // HSPA
    case 8:                 // HSDPA
    case 9:                 // HSUPA
    case 3: return "3G";    // UMTS
    case 2:                 // EDGE
    case 1: return "2G";    // GPRS
    default: return {};
    }
}

// Overwrites nothing already known, so values from the telephony dump win over the properties.
void applyProps(PhoneStatus& s, const std::map<std::string, std::string>& props) {
    auto get = [&](const char* k) -> std::string_view {
        auto it = props.find(k);
        return it == props.end() ? std::string_view{} : std::string_view(it->second);
    };
    // Dual-SIM phones list one entry per slot, separated by commas; the first that says something.
    auto firstOf = [](std::string_view list, auto&& accept) -> std::string {
        while (true) {
            // For the network type, "Unknown,LTE" gives "LTE" because radioName returns empty for
            // the first entry. An empty list ends after one round with an empty result.
            auto comma = list.find(',');
            auto item = trim(list.substr(0, comma));
            if (auto v = accept(item); !v.empty()) return v;
            if (comma == std::string_view::npos) return {};
            list.remove_prefix(comma + 1);
        }
    };
    if (s.model.empty()) s.model = std::string(get("ro.product.model"));
    if (s.android.empty()) s.android = std::string(get("ro.build.version.release"));
    if (s.signal.carrier.empty()) s.signal.carrier = firstOf(get("gsm.operator.alpha"), [](std::string_view v) { return std::string(v); });
    if (s.signal.net.empty()) s.signal.net = firstOf(get("gsm.network.type"), radioName);
}

namespace {

void putString(std::string& out, std::string_view s) {
    out += '"';
    // Iterating as unsigned char keeps bytes from 0x80 up out of the control-character branch, so
    // UTF-8 text passes through unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

}  // namespace

std::string statusLine(const PhoneStatus& s) {
    std::string out = "{\"t\":\"status\"";
    // Writes the comma before each key, so the object must already hold a member; the opening "t"
    // provides it.
    auto key = [&](const char* k) {
        out += ",\"";
        out += k;
        out += "\":";
    };
    key("model");
    putString(out, s.model);
    key("android");
    putString(out, s.android);
    key("appVersion");
    putString(out, s.appVersion);
    key("battery");
    out += std::to_string(s.battery.level.value_or(0));
    key("charging");
    out += s.battery.charging.value_or(false) ? "true" : "false";
    key("tempC");
    char t[32];
    std::snprintf(t, sizeof t, "%.1f", s.battery.tempC.value_or(0.0));
    out += t;
    key("net");
    putString(out, s.signal.net);
    key("signalLevel");
    out += std::to_string(s.signal.level.value_or(0));
    key("signalDbm");
    out += std::to_string(s.signal.dbm.value_or(0));
    key("carrier");
    putString(out, s.signal.carrier);
    out += '}';
    return out;
}

}  // namespace nuvani::agent
