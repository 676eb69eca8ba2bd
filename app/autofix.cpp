// The App's side of the one-button repair: the routine itself kills the ADB server a session
// polls, so a running session is stopped first and started again afterwards.
#include "app/app.h"
#include "engine/link/autofix.h"

namespace nuvani::app {

std::vector<engine::FixStep> App::AutoFix() {
    // The start task looks for adb first thing; a click in the first moments waits for it rather
    // than calling a tool that is merely not looked for yet missing.
    if (!adbLooked.waitFor(ADBLookWait)) return {engine::FixStep{"adb", false, "adbFailed", ""}};
    std::string path;
    {
        std::lock_guard lock(mu);
        if (adb) path = adb->Path();
    }
    // No adb was found at start: nothing to run, the program's own files are incomplete.
    if (path.empty()) return {engine::FixStep{"adb", false, "reinstall", ""}};
    const bool had = sessionActive();
    // The repair restarts the ADB server under the session: let the cancelled session finish
    // (its adb command is killed at once) so it does not run into the restart half-way.
    if (auto ended = stopSession()) (void)ended->waitFor(SessionEndWait);
    auto steps = engine::AutoFix(path);
    if (had) Connect();
    return steps;
}

}  // namespace nuvani::app
