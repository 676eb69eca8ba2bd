// The data directory, the two file operations every persisted file goes through, and the user's
// settings record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/secretstore.h"

namespace nuvani::app {

inline constexpr const char* DataDirName = "Nuvani";
inline constexpr const char* SettingsFile = "settings.json";
// Appended to a file's name while a save writes it.
inline constexpr const char* TempSuffix = ".tmp";

// The per-user data directory (the user's configuration directory, or the temporary directory
// when there is none, joined with "Nuvani"), created with its parents each time it is asked for.
// A failure to create it is not reported here; whoever writes into it finds out.
std::string dataDir();

// The JSON value of the file `name` in the data directory, without a leading UTF-8 byte-order
// mark; nothing when the file cannot be read or is not JSON.
std::optional<nlohmann::ordered_json> readJSON(const std::string& name);

// Fills `target` from the file `name` in the data directory through mergeJSON(json, target),
// found next to the target's type. A missing, unreadable or malformed file leaves `target` as it
// was; a member of the wrong type leaves its field as it was.
template <class T>
void loadJSON(const std::string& name, T& target) {
    if (auto j = readJSON(name)) mergeJSON(*j, target);
}

// Writes `text` to the file `name` in the data directory through a temporary file that a rename
// moves into place, so a reader never sees half a file.
base::Error saveText(const std::string& name, const std::string& text);

// Writes `value` (through to_json for ordered_json) indented by two spaces.
template <class T>
base::Error saveJSON(const std::string& name, const T& value) {
    nlohmann::ordered_json j = value;
    return saveText(name, j.dump(2));
}

// Looks up `key` among the members of `obj` without regard to ASCII letter case; when several
// match, the last one in the file wins.
const nlohmann::ordered_json* findMember(const nlohmann::ordered_json& obj, const std::string& key);

// The user's settings. The JSON keys are the field names with a lower-case first letter.
struct Settings {
    bool Agreed = false;
    bool AutoConnect = true;
    bool StartWithWindows = false;
    // "phone" or "wifi-first".
    std::string Mode = "phone";
    bool GameMode = false;
    bool HeatGuard = true;
    // Any of "windows-update", "cloud-sync", "game-updates".
    std::vector<std::string> DataSaver;
    std::vector<std::string> BlockedApps;
    std::vector<std::string> DirectApps;
    // "system", "light" or "dark".
    std::string Theme = "system";
    std::string HotspotSsid;
    // Plain in memory and towards the front end; protected in the file.
    std::string HotspotPass;
    bool Notifications = true;
    // "auto", "ko", "en", "ja" or "zh".
    std::string Language = "auto";
    // GiB; 0 means no allowance.
    double DailyCapGB = 0;
    bool CapAutoSaver = true;
    // Mbit/s per process name; absent or 0 means no limit.
    std::map<std::string, std::int64_t> SpeedLimits;
    bool ShowTips = true;
    std::vector<std::string> HiddenTips;

    bool operator==(const Settings&) const = default;
};

// The data-saver categories, in the order the engine gets them when all are forced on.
inline const std::vector<std::string> AllSaverCategories = {"windows-update", "cloud-sync", "game-updates"};
// Mbit/s to the engine's bits per second.
inline constexpr std::int64_t BitsPerMbit = 1000000;

void to_json(nlohmann::ordered_json& j, const Settings& s);
void to_json(nlohmann::json& j, const Settings& s);
void mergeJSON(const nlohmann::ordered_json& j, Settings& s);
void mergeJSON(const nlohmann::json& j, Settings& s);
void from_json(const nlohmann::json& j, Settings& s);

// The settings as the file holds them: the hotspot passphrase protected.
base::Error saveSettingsFile(const Settings& s, platform::SecretStore& secrets);
// Defaults overlaid by the file; a protected passphrase is opened, a plain one kept as it is.
// A passphrase that cannot be opened (its key is gone) reads as empty, so the hotspot makes up
// a new one rather than using a wrong one.
Settings loadSettingsFile(platform::SecretStore& secrets);

}  // namespace nuvani::app
