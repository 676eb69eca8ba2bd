/*
 * Turns the program's arguments into a set of flags and builds the help and version texts. Nothing
 * here prints or exits: the parser returns the flags or an error, and the texts come back as
 * strings. The parser and the help text branch on the same platform constants, so the options
 * accepted and those listed change together.
 */
#include "app/cmdline.h"

#include "app/app.h"
#include "app/logfile.h"
#include "app/store.h"
#include "base/format.h"

namespace nuvani::app {
namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif
// Only the Linux desktop has a windowless form that still serves the page.
constexpr bool kHeadlessHere = !kWindows;

}  // namespace

// Flags combine in any order and a repeat changes nothing. The first argument that is not known
// ends the parse, even after a valid one: "--help --foo" gives the error, not the help flag.
base::Result<CommandLine> parseCommandLine(std::span<const std::string_view> args) {
    CommandLine cl;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--help" || a == "-h" || (kWindows && a == "/?")) {
            cl.help = true;
        } else if (a == "--version") {
            cl.version = true;
        } else if (a == "--minimized") {
            cl.minimized = true;
        } else if (kHeadlessHere && a == "--headless") {
            cl.headless = true;
        } else if (a == "--") {
            // No operands exist, so anything after "--" is refused, even a known option: "--
            // --minimized" fails, while a trailing "--" passes.
            if (i + 1 < args.size())
                return base::Error::New(base::strprintf("unexpected argument '%s' (Nuvani takes no file or name)", args[i + 1]));
            break;
        } else if (a.starts_with("-") || (kWindows && a.starts_with("/"))) {
            // Must come after the known options, which start the same way. "--headless" lands here
            // on Windows; "/?" elsewhere falls through to the next branch.
            return base::Error::New(base::strprintf("unknown option '%s'", a));
        } else {
            return base::Error::New(base::strprintf("unexpected argument '%s' (Nuvani takes no file or name)", a));
        }
    }
    return cl;
}

std::string usageText(std::string_view program) {
    std::string settings = kWindows ? std::string("%APPDATA%\\") + DataDirName : std::string("~/.config/") + DataDirName;
    std::string sep = kWindows ? "\\" : "/";
    std::string out = base::strprintf("Usage: %s [OPTION]...\n", program);
    out +=
        "Use an Android phone's mobile data on this computer over a USB cable.\n"
        "Plug the phone in, allow USB debugging on it once, and press Connect.\n"
        "\n"
        "Options:\n"
        "  --minimized   start with the window hidden (the tray icon opens it)\n";
    if (kHeadlessHere) out += "  --headless    no window: print the page's address to open in a browser\n";
    out += kWindows ? "  -h, --help, /?  show this help and exit\n" : "  -h, --help    show this help and exit\n";
    out += "  --version     show the version and exit\n";
    out += "\n";
    // The folder is display text with its variable left unexpanded; it goes in as an argument
    // because its percent signs must not be read as format.
    out += base::strprintf("Settings: %s%s%s\n", settings, sep, SettingsFile);
    out += base::strprintf("Log:      %s%s%s\n", settings, sep, LogName);
    if (!kWindows) out += "          (under $XDG_CONFIG_HOME instead of ~/.config where it is set)\n";
    out += "Starting a second time shows the window of the one already running.\n";
    return out;
}

std::string versionText() {
    return std::string("Nuvani ") + AppVersion + "\nLicensed under the Apache License, Version 2.0.\n";
}

}  // namespace nuvani::app
