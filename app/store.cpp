#include "app/store.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "app/logfile.h"
#include "base/format.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace nuvani::app {

std::string dataDir() {
    auto base = platform::userConfigDir();
    std::string dir = (base ? *base : platform::tempDir()) + "/" + DataDirName;
    (void)platform::makeDirs(dir, 0755);
    return dir;
}

namespace {

// Copies of damaged files are rare; this only bounds the search for a free name.
constexpr int kMaxBadCopies = 100;
// A log line names at most this many members passed over.
constexpr std::size_t kSkippedInLog = 5;

// Copies the bytes of data file `name` aside under the first free name, unless an earlier start
// already kept the same bytes. An existing copy is never replaced. Returns the copy's name.
base::Result<std::string> keepAside(const std::string& dir, const std::string& name, const std::string& bytes) {
    for (int i = 0; i < kMaxBadCopies; ++i) {
        std::string bad = name + BadSuffix + (i == 0 ? std::string() : "." + std::to_string(i));
        std::string path = dir + "/" + bad;
        base::Error err = platform::createFile(path, bytes, 0600);
        if (!err) return bad;
        if (!platform::isAlreadyExists(err)) return base::errorf("copy to %s: %w", bad, err);
        if (auto earlier = platform::readFile(path); earlier && *earlier == bytes) return bad;
    }
    return base::errorf("copy: %d earlier copies are in the way", kMaxBadCopies);
}

// The parsed text, or where it stops being JSON. Only the position is told: the text may hold a
// passphrase, and the parser's own message quotes what it read.
base::Result<nlohmann::ordered_json> parseJSON(std::string_view text) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return base::Error::New("empty");
    try {
        return nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        // The parser counts the end of the input as one more byte.
        return base::errorf("not JSON (parse error at byte %d of %d)", std::min<std::size_t>(e.byte, text.size()),
                            text.size());
    } catch (const nlohmann::json::exception&) {
        // A number beyond a double's range ("5E587") is refused as out of range, not as a parse
        // error, and would otherwise end the process at start.
        return base::Error::New("not JSON (a number out of range)");
    }
}

std::string describe(const Skipped& skipped) {
    std::string out = base::strprintf("%d values passed over (", skipped.size());
    for (std::size_t i = 0; i < skipped.size() && i < kSkippedInLog; ++i) out += (i ? "; " : "") + skipped[i];
    if (skipped.size() > kSkippedInLog) out += base::strprintf("; %d more", skipped.size() - kSkippedInLog);
    return out + ")";
}

}  // namespace

void loadDataFile(const std::string& name, const Decoder& decode) {
    std::string dir = dataDir();
    auto data = platform::readFile(dir + "/" + name);
    if (!data) {
        // Not there is the first start; anything else is worth a line, and the file stays.
        if (!platform::isNotFound(data.error()))
            logf("%s: cannot be read, going on without it: %v", name, data.error());
        return;
    }
    std::string_view text = *data;
    if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    auto parsed = parseJSON(text);
    Skipped skipped;
    if (parsed) skipped = decode(*parsed);
    if (parsed && skipped.empty()) return;
    // The next save writes only what was taken, so the bytes go aside first.
    std::string what = parsed ? describe(skipped) + ", loading the rest" : parsed.error().text() + ", loading nothing";
    auto copy = keepAside(dir, name, *data);
    if (copy)
        logf("%s: %s; the file as it was is kept in %s", name, what, *copy);
    else
        logf("%s: %s; the file as it was could not be kept (%v), the next save replaces it", name, what, copy.error());
}

base::Error saveText(const std::string& name, const std::string& text) {
    return platform::replaceFile(dataDir() + "/" + name, text, 0644);
}

const nlohmann::ordered_json* findMember(const nlohmann::ordered_json& obj, const std::string& key) {
    if (!obj.is_object()) return nullptr;
    auto same = [&](const std::string& k) {
        return k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    };
    const nlohmann::ordered_json* hit = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (same(it.key())) hit = &it.value();
    return hit;
}

std::string kindOf(const nlohmann::ordered_json& v) {
    switch (v.type()) {
        case nlohmann::ordered_json::value_t::null:
            return "null";
        case nlohmann::ordered_json::value_t::object:
            return "an object";
        case nlohmann::ordered_json::value_t::array:
            return "a list";
        case nlohmann::ordered_json::value_t::string:
            return "a string";
        case nlohmann::ordered_json::value_t::boolean:
            return "true or false";
        case nlohmann::ordered_json::value_t::number_float:
            return "a fraction";
        case nlohmann::ordered_json::value_t::number_integer:
            return v.get<std::int64_t>() < 0 ? "a negative number" : "a whole number";
        case nlohmann::ordered_json::value_t::number_unsigned:
            return "a whole number";
        default:
            return "something else";
    }
}

namespace {

// Each reader sets its field from a JSON value of the right type; otherwise it leaves the field
// as it was and says so in `skipped`, naming the member by `where`. Lists and maps keep their
// good elements. A null list or map is an empty one, so it is written back as [] or {}.
void wrongType(const std::string& where, const nlohmann::ordered_json& v, const char* want, Skipped& skipped) {
    skipped.push_back(base::strprintf("%s is %s, not %s", where, kindOf(v), want));
}

void read(const std::string& where, const nlohmann::ordered_json& v, bool& out, Skipped& skipped) {
    if (v.is_boolean())
        out = v.get<bool>();
    else
        wrongType(where, v, "true or false", skipped);
}
void read(const std::string& where, const nlohmann::ordered_json& v, std::string& out, Skipped& skipped) {
    if (v.is_string())
        out = v.get<std::string>();
    else
        wrongType(where, v, "a string", skipped);
}
void read(const std::string& where, const nlohmann::ordered_json& v, double& out, Skipped& skipped) {
    if (v.is_number())
        out = v.get<double>();
    else
        wrongType(where, v, "a number", skipped);
}
void read(const std::string& where, const nlohmann::ordered_json& v, std::vector<std::string>& out, Skipped& skipped) {
    if (v.is_null()) {
        out.clear();
        return;
    }
    if (!v.is_array()) return wrongType(where, v, "a list of strings", skipped);
    out.clear();
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i].is_string())
            out.push_back(v[i].get<std::string>());
        else
            wrongType(base::strprintf("%s[%d]", where, i), v[i], "a string", skipped);
    }
}
void read(const std::string& where, const nlohmann::ordered_json& v, std::map<std::string, std::int64_t>& out,
          Skipped& skipped) {
    if (v.is_null()) {
        out.clear();
        return;
    }
    if (!v.is_object()) return wrongType(where, v, "an object of whole numbers", skipped);
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
        const auto& x = it.value();
        bool fits = x.is_number_integer() &&
                    !(x.is_number_unsigned() && x.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max());
        if (fits)
            out[it.key()] = x.get<std::int64_t>();
        else
            wrongType(base::strprintf("%s[%q]", where, it.key()), x, "a whole number", skipped);
    }
}

template <class F>
void forEachField(Settings& s, F&& f) {
    f("agreed", s.Agreed);
    f("autoConnect", s.AutoConnect);
    f("startWithWindows", s.StartWithWindows);
    f("mode", s.Mode);
    f("gameMode", s.GameMode);
    f("heatGuard", s.HeatGuard);
    f("dataSaver", s.DataSaver);
    f("blockedApps", s.BlockedApps);
    f("directApps", s.DirectApps);
    f("theme", s.Theme);
    f("hotspotSsid", s.HotspotSsid);
    f("hotspotPass", s.HotspotPass);
    f("notifications", s.Notifications);
    f("language", s.Language);
    f("dailyCapGB", s.DailyCapGB);
    f("capAutoSaver", s.CapAutoSaver);
    f("speedLimits", s.SpeedLimits);
    f("showTips", s.ShowTips);
    f("hiddenTips", s.HiddenTips);
}

template <class J>
void encode(J& j, const Settings& cs) {
    j = J::object();
    forEachField(const_cast<Settings&>(cs), [&](const char* key, const auto& field) { j[key] = field; });
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Settings& s) { encode(j, s); }
void to_json(nlohmann::json& j, const Settings& s) { encode(j, s); }

Skipped mergeJSON(const nlohmann::ordered_json& j, Settings& s) {
    if (!j.is_object()) return {"the whole is " + kindOf(j) + ", not an object"};
    Skipped skipped;
    forEachField(s, [&](const char* key, auto& field) {
        if (auto* v = findMember(j, key)) read(base::strprintf("%q", key), *v, field, skipped);
    });
    return skipped;
}

base::Result<Settings> decodeSettings(const nlohmann::json& in) {
    nlohmann::ordered_json j = in;
    if (!j.is_object()) return base::errorf("settings are %s, not an object", kindOf(j));
    Settings s;
    Skipped wrong;
    forEachField(s, [&](const char* key, auto& field) {
        if (auto* v = findMember(j, key))
            read(base::strprintf("%q", key), *v, field, wrong);
        else
            wrong.push_back(base::strprintf("%q is missing", key));
    });
    if (wrong.empty()) return s;
    std::string text = "settings refused: ";
    for (std::size_t i = 0; i < wrong.size(); ++i) text += (i ? "; " : "") + wrong[i];
    return base::Error::New(text);
}

void from_json(const nlohmann::json& j, Settings& s) {
    auto decoded = decodeSettings(j);
    if (!decoded) throw nlohmann::json::type_error::create(302, decoded.error().text(), &j);
    s = std::move(*decoded);
}

base::Error saveSettingsFile(const Settings& s, platform::SecretStore& secrets) {
    Settings file = s;
    if (!file.HotspotPass.empty()) {
        auto sealed = secrets.Protect(file.HotspotPass);
        // Never fall back to the plain text: an unsaved change is better than a leaked passphrase.
        if (!sealed) return base::errorf("protect hotspot passphrase: %w", sealed.error());
        file.HotspotPass = *sealed;
    }
    return saveJSON(SettingsFile, file);
}

Settings loadSettingsFile(platform::SecretStore& secrets) {
    Settings s;
    loadJSON(SettingsFile, s);
    if (platform::isProtected(s.HotspotPass)) {
        auto plain = secrets.Unprotect(s.HotspotPass);
        s.HotspotPass = plain ? *plain : std::string();
    }
    return s;
}

}  // namespace nuvani::app
