#include "app/store.h"

#include <algorithm>
#include <cctype>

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

std::optional<nlohmann::ordered_json> readJSON(const std::string& name) {
    auto data = platform::readFile(dataDir() + "/" + name);
    if (!data) return std::nullopt;
    std::string_view text = *data;
    if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    auto j = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

base::Error saveText(const std::string& name, const std::string& text) {
    std::string path = dataDir() + "/" + name;
    std::string tmp = path + TempSuffix;
    if (auto err = platform::writeFile(tmp, text, 0644)) return err;
    return platform::renameFile(tmp, path);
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

namespace {

// Each reader sets its field from a JSON value of the right type and leaves it alone otherwise.
// A null list or map is an empty one, so it is written back as [] or {}.
void read(const nlohmann::ordered_json& v, bool& out) {
    if (v.is_boolean()) out = v.get<bool>();
}
void read(const nlohmann::ordered_json& v, std::string& out) {
    if (v.is_string()) out = v.get<std::string>();
}
void read(const nlohmann::ordered_json& v, double& out) {
    if (v.is_number()) out = v.get<double>();
}
void read(const nlohmann::ordered_json& v, std::vector<std::string>& out) {
    if (v.is_null()) out.clear();
    if (!v.is_array()) return;
    out.clear();
    for (const auto& e : v)
        if (e.is_string()) out.push_back(e.get<std::string>());
}
void read(const nlohmann::ordered_json& v, std::map<std::string, std::int64_t>& out) {
    if (v.is_null()) out.clear();
    if (!v.is_object()) return;
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it.value().is_number_integer()) out[it.key()] = it.value().get<std::int64_t>();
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

void mergeJSON(const nlohmann::ordered_json& j, Settings& s) {
    forEachField(s, [&](const char* key, auto& field) {
        if (auto* v = findMember(j, key)) read(*v, field);
    });
}

void mergeJSON(const nlohmann::json& j, Settings& s) { mergeJSON(nlohmann::ordered_json(j), s); }

void from_json(const nlohmann::json& j, Settings& s) {
    s = Settings{};
    mergeJSON(j, s);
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
