// The App's side of the one-button repair: the routine itself kills the ADB server a session
// polls, so a running session is stopped first and started again afterwards.
#include "app/app.h"
#include "engine/autofix.h"

namespace nuvani::app {

std::vector<engine::FixStep> App::AutoFix() {
    std::string path;
    {
        std::lock_guard lock(mu);
        if (adb) path = adb->Path();
    }
    // No adb was found at start: nothing to run, the program's own files are incomplete.
    if (path.empty()) return {engine::FixStep{"adb", false, "reinstall", ""}};
    const bool had = sessionActive();
    Disconnect();
    auto steps = engine::AutoFix(path);
    if (had) Connect();
    return steps;
}

}  // namespace nuvani::app
