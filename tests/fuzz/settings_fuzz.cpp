// "settings.json" as the application loads it at start (the file, a byte-order mark, the
// tolerant decoder, a sealed hotspot passphrase), then the same bytes as the page's record for
// SaveSettings. Whatever the file holds, the load finishes, what was loaded survives its own
// save and load unchanged, and the page's strict decoder either takes a whole record or names
// what it refused.
#include <cstdint>
#include <string>

#include "app/store.h"
#include "fuzz/fuzz_support.h"
#include "platform/secretstore.h"

using namespace nuvani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = [] {
        // A sealed value naming the Secret Service must not start a session bus here.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
        auto d = fuzz::privateDataDir();
        fuzz::silenceLog(d);
        return d;
    }();
    static auto secrets = platform::newFileSecretStore(dir);

    fuzz::putDataFile(dir, app::SettingsFile, data, size);
    app::Settings loaded = app::loadSettingsFile(*secrets);

    // What the next save writes must load back as the same record.
    nlohmann::ordered_json saved = loaded;
    app::Settings again;
    auto skipped = app::mergeJSON(nlohmann::ordered_json::parse(saved.dump(2)), again);
    fuzz::check(skipped.empty(), "a saved record the loader passes over");
    fuzz::check(again == loaded, "a loaded record that changes through its own save");

    auto body = nlohmann::json::parse(data, data + size, nullptr, false);
    if (!body.is_discarded()) {
        auto decoded = app::decodeSettings(body);
        if (!decoded) fuzz::check(decoded.error().text().rfind("settings ", 0) == 0, "a refusal without its reason");
    }
    return 0;
}
