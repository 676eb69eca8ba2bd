#include "platform/windows/desktop.h"

#include <cstdlib>

#include "base/format.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/windows/registry.h"

namespace nuvani::platform::win {

namespace {

constexpr auto kSchtasksLimit = std::chrono::seconds(30);

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string xmlEscaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace

// Task Scheduler's own defaults are wrong for this program, whose usual place is a laptop on
// battery: it would not start unplugged, be stopped when the charger goes, be ended after three
// days and run below normal priority. Every setting that matters is therefore written out.
std::string autostartTaskXml(const std::string& exe, const std::string& user) {
    const std::string userId = user.empty() ? "" : "<UserId>" + xmlEscaped(user) + "</UserId>";
    return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
           "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
           "  <RegistrationInfo><Description>Starts Nuvani at logon</Description></RegistrationInfo>\n"
           "  <Triggers><LogonTrigger><Enabled>true</Enabled>" + userId + "</LogonTrigger></Triggers>\n"
           "  <Principals><Principal id=\"Author\">" + userId +
           "<LogonType>InteractiveToken</LogonType><RunLevel>HighestAvailable</RunLevel></Principal></Principals>\n"
           "  <Settings>\n"
           "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
           "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
           "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
           "    <AllowHardTerminate>true</AllowHardTerminate>\n"
           "    <StartWhenAvailable>false</StartWhenAvailable>\n"
           "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
           "    <IdleSettings><StopOnIdleEnd>false</StopOnIdleEnd><RestartOnIdle>false</RestartOnIdle></IdleSettings>\n"
           "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
           "    <Enabled>true</Enabled>\n"
           "    <Hidden>false</Hidden>\n"
           "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
           "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
           "    <Priority>" + std::to_string(kTaskPriority) + "</Priority>\n"
           "  </Settings>\n"
           "  <Actions Context=\"Author\"><Exec><Command>" + xmlEscaped(exe) +
           "</Command><Arguments>--minimized</Arguments></Exec></Actions>\n"
           "</Task>\n";
}

std::vector<std::string> autostartArgs(bool on, const std::string& xmlPath) {
    if (!on) return {"schtasks", "/delete", "/tn", kTaskName, "/f"};
    return {"schtasks", "/create", "/tn", kTaskName, "/xml", xmlPath, "/f"};
}

base::Error setAutostart(bool on) {
    RunOptions o;
    o.timeout = kSchtasksLimit;
    if (!on) {
        (void)runProcess(autostartArgs(false, {}), o);
        return {};  // a missing task is what was wanted
    }
    auto exe = executablePath();
    if (!exe) return base::errorf("autostart: %w", exe.error());
    std::string user;
    if (const char* name = std::getenv("USERNAME"); name && *name) {
        const char* domain = std::getenv("USERDOMAIN");
        user = (domain && *domain ? std::string(domain) + "\\" : std::string()) + name;
    }
    // schtasks reads the definition as UTF-16 with its byte-order mark, as its declaration says.
    std::wstring wide = widen(autostartTaskXml(*exe, user));
    std::string bytes = "\xFF\xFE";
    for (wchar_t c : wide) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
    }
    const std::string path = tempDir() + "\\nuvani-task-" + std::to_string(::GetCurrentProcessId()) + ".xml";
    if (auto err = writeFile(path, bytes)) return base::errorf("autostart: %w", err);
    auto r = runProcess(autostartArgs(true, path), o);
    (void)removeFile(path);
    if (!r) return base::errorf("autostart: %w", r.error());
    if (r->exitStatus != 0) return base::errorf("autostart: %s", trimmed(r->output));
    return {};
}

bool appsUseDarkTheme() {
    auto v = readDWORD(HKEY_CURRENT_USER, kThemeKey, kThemeValue);
    return v && *v == 0;
}

}  // namespace nuvani::platform::win
