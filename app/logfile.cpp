#include "app/logfile.h"

#include <cstdio>

#include "app/store.h"
#include "platform/localtime.h"

namespace nuvani::app {

std::string logTimestamp(std::chrono::system_clock::time_point t) {
    auto lt = platform::localTime(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", lt.Year, lt.Month, lt.Day, lt.Hour, lt.Minute,
                  lt.Second, lt.Millisecond);
    return buf;
}

void LogFile::write(std::string_view message) {
    std::lock_guard lock(mu_);
    if (!file_.isOpen()) {
        std::string path = path_();
        // Rotation is checked only here, so a long run keeps one file and the next run moves it.
        if (auto size = platform::fileSize(path); size && *size > LogRotateBytes)
            (void)platform::renameFile(path, path + ".1");
        auto opened = platform::AppendFile::open(path, 0644);
        if (!opened) return;
        file_ = std::move(*opened);
    }
    std::string line = logTimestamp(std::chrono::system_clock::now());
    line += ' ';
    line += message;
    line += '\n';
    (void)file_.write(line);
}

LogFile& processLog() {
    static LogFile log([] { return dataDir() + "/" + LogName; });
    return log;
}

}  // namespace nuvani::app
