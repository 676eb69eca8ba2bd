// The companion app's package file as the PC sees it before an install: whether it is there, and
// whether it is the stand-in that builds without the Android SDK make (a zip of the manifest and
// JVM classes that only the phone simulator's package manager takes), and how two app versions
// compare.
//
// Threading: pure functions; inspectPackage reads the file and so belongs on a worker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nuvani::engine {

// The zip entry that marks the stand-in package.
inline constexpr std::string_view StandInMarker = "NUVANI-STAND-IN";
// The system property by which a phone says it runs the stand-in: only the phone simulator does.
inline constexpr const char* StandInProperty = "ro.nuvani.standin";

struct PackageFile {
    bool StandIn = false;
};

// Reads the package file at `path`. A file that is not a zip is no stand-in: adb will judge it.
base::Result<PackageFile> inspectPackage(const std::string& path);

// Whether the zip archive `zip` lists an entry named exactly `name` in its central directory;
// false for anything that is not a well-formed zip.
bool zipHasEntry(std::string_view zip, std::string_view name);

// Compares dotted version numbers ("0.2.1" < "0.10.0"; a missing part counts as 0): negative,
// zero or positive as `a` is older, the same or newer than `b`. Empty when either is not made of
// decimal numbers and dots.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace nuvani::engine
