// What the pure suites need of the process's environment on both systems: variables, the time
// zone, a fresh temporary folder. The C runtimes disagree only in names (setenv and _putenv_s,
// tzset and _tzset), and both read TZ in the same "NAME[+|-]hh[:mm]" form the tests use.
// Threading: changes the whole process; call from the test's own thread with nothing else running.
#pragma once

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace nuvani::testsupport {

inline void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
    ::_putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

inline void unsetEnv(const char* name) {
#ifdef _WIN32
    ::_putenv_s(name, "");  // an empty value removes the variable there
#else
    ::unsetenv(name);
#endif
}

// The zone local times are read in, as a TZ text ("UTC", "KST-9", "NST+3:30"); empty restores
// the machine's own.
inline void setTimeZone(const std::string& tz) {
    if (tz.empty())
        unsetEnv("TZ");
    else
        setEnv("TZ", tz);
#ifdef _WIN32
    ::_tzset();
#else
    ::tzset();
#endif
}

// A new, empty folder under the system's temporary folder whose name starts with `prefix`.
inline std::string makeTempDir(const std::string& prefix) {
    namespace fs = std::filesystem;
    std::random_device rd;
    for (;;) {
        fs::path p = fs::temp_directory_path() / (prefix + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(p, ec)) return p.string();
        if (ec) throw fs::filesystem_error("temporary folder", p, ec);
    }
}

// Whether files carry POSIX permission bits; on Windows the folder's access list rules instead.
#ifdef _WIN32
inline constexpr bool kPermissionBits = false;
#else
inline constexpr bool kPermissionBits = true;
#endif

// Removes `dir` and what it holds as far as it can, one pass, errors ignored. Not
// std::filesystem::remove_all: on Windows a file that another handle holds open (the process's
// log, open for the life of the process) stays listed after its deletion until that handle
// closes, and the C++ library's removal then never ends.
inline void removeTree(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const auto& p : entries) {
        if (fs::is_directory(fs::symlink_status(p, ec)))
            removeTree(p);
        else
            fs::remove(p, ec);
    }
    fs::remove(dir, ec);
}

// Points the per-user configuration folder, where the data directory lives, at `dir`: the XDG
// variable on Linux, %APPDATA% on Windows. Setting both keeps callers free of the difference.
inline void setConfigHome(const std::string& dir) {
    setEnv("XDG_CONFIG_HOME", dir);
    setEnv("APPDATA", dir);
}

// Writes beyond `bytes` fail with EFBIG for this process while it lives (a full disk, which
// stops root too). Windows has no such limit for one process: available() says whether it works.
class FileSizeLimit {
public:
#ifdef _WIN32
    static bool available() {
        return false;
    }
    explicit FileSizeLimit(std::uint64_t) {}
#else
    static bool available() {
        return true;
    }
    explicit FileSizeLimit(std::uint64_t bytes) {
        old_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit lim = saved_;
        lim.rlim_cur = static_cast<rlim_t>(bytes);
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_);
    }

private:
    rlimit saved_{};
    void (*old_)(int) = nullptr;
#endif
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
};

}  // namespace nuvani::testsupport
