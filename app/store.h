// The data directory, the two file operations every persisted file goes through, and the user's
// settings record. The file operations may run on any thread at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"
#include "platform/secretstore.h"

namespace nuvani::app {

inline constexpr const char* DataDirName = "Nuvani";
inline constexpr const char* SettingsFile = "settings.json";
// Appended to a data file's name for the copy of a file that could not be loaded as it was
// (then ".bad.1", ".bad.2", ... when that name holds other bytes).
inline constexpr const char* BadSuffix = ".bad";

// The per-user data directory (the user's configuration directory, or the temporary directory
// when there is none, joined with "Nuvani"), created with its parents each time it is asked for.
// A failure to create it is not reported here; whoever writes into it finds out.
std::string dataDir();

// What a decoder passed over in a data file, one description per member ("\"agreed\" is a
// string, not true or false"); empty when it took everything. Never holds the members' values.
using Skipped = std::vector<std::string>;
using Decoder = std::function<Skipped(const nlohmann::ordered_json&)>;

// Loads the data file `name` through `decode`, which takes what it can from the file's JSON (a
// leading UTF-8 byte-order mark dropped) and names what it passed over. A missing file loads
// nothing and says nothing. A file that does not parse loads nothing; one from which `decode`
// passed something over keeps the rest. Either way its bytes are first copied aside (BadSuffix)
// and a line goes to the log, because the next save rewrites the file from what was loaded.
// A file that is there but cannot be read is logged and left where it is. Any thread.
void loadDataFile(const std::string& name, const Decoder& decode);

// Fills `target` from the file `name` as loadDataFile does, through mergeJSON(json, target),
// found next to the target's type: members of the wrong type leave their fields as they were.
template <class T>
void loadJSON(const std::string& name, T& target) {
    loadDataFile(name, [&target](const nlohmann::ordered_json& j) { return mergeJSON(j, target); });
}

// Writes `text` to the file `name` in the data directory whole or not at all (see
// platform::replaceFile): overlapping saves each land whole and the file is never cut short.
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

// "a string", "a number", "null", ...: what a JSON value is, for messages about wrong types.
std::string kindOf(const nlohmann::ordered_json& v);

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
// Tolerant, for the file: takes every member of the right type and leaves the other fields as
// they were; list elements and limits of the wrong type are dropped. Names what it passed over.
Skipped mergeJSON(const nlohmann::ordered_json& j, Settings& s);
// Strict, for the front end's record: every member present and of the right type (a null list
// or map is an empty one), or an error naming each member that is not. Keys are matched without
// regard to letter case; unknown keys are ignored.
base::Result<Settings> decodeSettings(const nlohmann::json& j);
// decodeSettings for nlohmann's get<Settings>(), which reports failures as its type_error.
void from_json(const nlohmann::json& j, Settings& s);

// The settings as the file holds them: the hotspot passphrase protected.
base::Error saveSettingsFile(const Settings& s, platform::SecretStore& secrets);
// Defaults overlaid by the file (loadJSON: a damaged file is kept aside and logged); a protected
// passphrase is opened, a plain one kept as it is.
// A passphrase that cannot be opened (its key is gone) reads as empty, so the hotspot makes up
// a new one rather than using a wrong one.
Settings loadSettingsFile(platform::SecretStore& secrets);

}  // namespace nuvani::app
