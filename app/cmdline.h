// The program's command line: what a user may ask for before anything starts. Parsing is pure
// (no I/O); the entry prints what it returns and decides whether to start.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nuvani::app {

struct CommandLine {
    bool help = false;       // print the usage and exit 0
    bool version = false;    // print the version and exit 0
    bool minimized = false;  // start with the window hidden (the autostart entry's way)
    bool headless = false;   // no window even where a display is: the page's address is printed
};

// Exit status for a command line that could not be understood, as Unix tools use it.
inline constexpr int kUsageExit = 2;

// Reads the arguments after the program name. "--help", "-h" (and "/?" on Windows), "--version",
// "--minimized" and, where the desktop has a windowless form, "--headless"; "--" ends the options,
// and nothing may follow it, as the program takes no operands. An option given twice counts once.
// Anything else is an error naming the argument.
base::Result<CommandLine> parseCommandLine(std::span<const std::string_view> args);

// The usage text for --help: options, and where the settings and the log live.
std::string usageText(std::string_view program);
// "Nuvani 0.2.1" and the licence.
std::string versionText();

}  // namespace nuvani::app
