// The log: "nuvani.log" in the data directory, one line per call, each line the local time to the
// millisecond, a space and the message. Rotated once, when it is first opened in a run, if it has
// grown past 2 MiB. Logging never fails towards the caller and never writes to a console.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/format.h"
#include "platform/files.h"

namespace nuvani::app {

inline constexpr const char* LogName = "nuvani.log";
// A file larger than this at open is moved to the same name with ".1" appended.
inline constexpr std::uint64_t LogRotateBytes = 2097152;

// "2024-03-05 07:08:09.042" in local time.
std::string logTimestamp(std::chrono::system_clock::time_point t);

// One log file. The path is asked for at each attempt to open it, so a data directory that
// appears later (or becomes writable) is picked up; once open the file stays open.
class LogFile {
public:
    explicit LogFile(std::function<std::string()> path) : path_(std::move(path)) {}

    // Appends timestamp, space, message and one line feed in a single write. Lines that cannot
    // be written are dropped.
    void write(std::string_view message);

private:
    std::mutex mu_;
    std::function<std::string()> path_;
    platform::AppendFile file_;
};

// The process's log in the data directory.
LogFile& processLog();

// Formats with strprintf's verbs and writes one line to the process's log.
template <class... A>
void logf(std::string_view fmt, A&&... args) {
    processLog().write(base::strprintf(fmt, std::forward<A>(args)...));
}

}  // namespace nuvani::app
