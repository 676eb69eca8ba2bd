#include "shell/autostart.h"

#include <fstream>
#include <system_error>

#include "base/format.h"
#include "platform/paths.h"

namespace nuvani::shell {

std::string desktopExecQuote(const std::string& exe) {
    // Inside a quoted argument, ", `, $ and \ take a backslash; "%" is a field code unless
    // doubled.
    std::string quoted = "\"";
    for (char c : exe) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        if (c == '%') quoted.push_back('%');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    // The key's value is a string, whose own escapes are undone before the quoting is read.
    std::string out;
    for (char c : quoted) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string autostartEntry(const std::string& exe) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Nuvani\n"
           "Comment=Use your phone's mobile data over USB\n"
           "Exec=" + desktopExecQuote(exe) + " --minimized\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

base::Error setAutostartIn(bool on, const std::filesystem::path& configDir, const std::string& exe) {
    namespace fs = std::filesystem;
    const fs::path dir = configDir / "autostart";
    const fs::path file = dir / kAutostartFile;
    std::error_code ec;
    if (!on) {
        fs::remove(file, ec);  // a missing entry is what we wanted
        return {};
    }
    fs::create_directories(dir, ec);
    if (ec) return base::errorf("autostart: %s", base::Error::Sys("create " + dir.string(), ec).text());
    const fs::path tmp = dir / (std::string(kAutostartFile) + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << autostartEntry(exe);
        out.close();
        if (!out) {
            fs::remove(tmp, ec);
            return base::errorf("autostart: cannot write %s", tmp.string());
        }
    }
    fs::rename(tmp, file, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return base::errorf("autostart: %s", base::Error::Sys("rename to " + file.string(), ec).text());
    }
    return {};
}

base::Error setAutostart(bool on) {
    auto exe = platform::executablePath();
    if (!exe) return base::errorf("autostart: %s", exe.error().text());
    auto config = platform::userConfigDir();
    if (!config) return base::errorf("autostart: %s", config.error().text());
    return setAutostartIn(on, *config, *exe);
}

}  // namespace nuvani::shell
