// The operating system's version as three numbers: Windows' major, minor and build; on Linux
// the kernel's major, minor and patch level.
#pragma once

#include <string>

namespace nuvani::platform {

struct OSVersion {
    int major = 0, minor = 0, build = 0;
};

// Zeros when the system does not say.
OSVersion osVersion();

// "%d.%d.%d"; the leading numbers of a release text such as "6.1.0-18-amd64" ("6.1.0"),
// zeros for the parts it lacks.
OSVersion parseRelease(const std::string& release);

}  // namespace nuvani::platform
