// Shared by the fuzz targets: a failed property aborts with its description (libFuzzer then
// keeps the input as a crash), and a private data directory for parsers that read files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace nuvani::fuzz {

inline void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    std::abort();
}

// Points the data directory (XDG_CONFIG_HOME/Nuvani) at a fresh directory in memory, so that
// millions of loads neither wear a disk nor meet an earlier run's files. Returns the data
// directory.
inline std::string privateDataDir() {
    std::string base = "/dev/shm/nuvani-fuzz-" + std::to_string(::getpid());
    if (::access("/dev/shm", W_OK) != 0) base = "/tmp/nuvani-fuzz-" + std::to_string(::getpid());
    ::mkdir(base.c_str(), 0700);
    ::setenv("XDG_CONFIG_HOME", base.c_str(), 1);
    std::string dir = base + "/Nuvani";
    ::mkdir(dir.c_str(), 0700);
    // Removed at exit only when the run ends normally; a crash leaves it for a look.
    static std::string keep = base;
    std::atexit([] { std::system(("rm -rf '" + keep + "'").c_str()); });
    return dir;
}

}  // namespace nuvani::fuzz

namespace nuvani::fuzz {

// Writes `bytes` as the data file `name` in `dir` and removes what a load of a damaged file left
// beside it (its copies kept aside), so that every input meets the same directory.
inline void putDataFile(const std::string& dir, const std::string& name, const std::uint8_t* bytes, std::size_t size) {
    std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "cannot write the data file");
    if (size > 0) check(std::fwrite(bytes, 1, size, f) == size, "short write of the data file");
    std::fclose(f);
    for (int i = 0; i < 3; ++i) {
        std::string bad = path + ".bad" + (i == 0 ? std::string() : "." + std::to_string(i));
        ::unlink(bad.c_str());
    }
}

// The log of a million damaged files would fill memory: it goes nowhere.
inline void silenceLog(const std::string& dir) { ::symlink("/dev/null", (dir + "/nuvani.log").c_str()); }

}  // namespace nuvani::fuzz
