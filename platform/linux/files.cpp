#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace nuvani::platform {

namespace {

base::Error writeAll(int fd, std::string_view data, const std::string& what) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Error::Errno("write " + what, errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Writes all of `data` to `fd` and flushes it to the disk.
base::Error writeAndSync(int fd, std::string_view data, const std::string& path) {
    if (auto err = writeAll(fd, data, path)) return err;
    if (::fsync(fd) != 0) return base::Error::Errno("fsync " + path, errno);
    return {};
}

std::string dirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

base::Error syncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Error::Errno("open " + dir, errno);
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    // Some file systems cannot flush a directory; the rename itself has happened.
    if (rc != 0 && e != EINVAL) return base::Error::Errno("fsync " + dir, e);
    return {};
}

base::Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Error::Errno("open " + path, errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return base::Error::Errno("read " + path, e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

base::Error writeFile(const std::string& path, std::string_view data, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return base::Error::Errno("open " + path, errno);
    base::Error err = writeAll(fd, data, path);
    if (::close(fd) != 0 && !err) err = base::Error::Errno("close " + path, errno);
    return err;
}

base::Error replaceFile(const std::string& path, std::string_view data, unsigned mode) {
    std::string tmp = path + ".XXXXXX.tmp";
    int fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);
    if (fd < 0) return base::Error::Errno("create a temporary file for " + path, errno);
    base::Error err;
    if (::fchmod(fd, mode) != 0) err = base::Error::Errno("chmod " + tmp, errno);
    if (!err) err = writeAndSync(fd, data, tmp);
    if (::close(fd) != 0 && !err) err = base::Error::Errno("close " + tmp, errno);
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = base::Error::Errno("rename " + tmp + " " + path, errno);
    if (err) {
        ::unlink(tmp.c_str());
        return err;
    }
    return syncDir(dirOf(path));
}

base::Error createFile(const std::string& path, std::string_view data, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return base::Error::Errno("create " + path, errno);
    base::Error err = writeAndSync(fd, data, path);
    if (::close(fd) != 0 && !err) err = base::Error::Errno("close " + path, errno);
    if (err) {
        ::unlink(path.c_str());
        return err;
    }
    return syncDir(dirOf(path));
}

bool isNotFound(const base::Error& err) {
    return err.sysCode() == std::errc::no_such_file_or_directory;
}
bool isAlreadyExists(const base::Error& err) {
    return err.sysCode() == std::errc::file_exists;
}

base::Error renameFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return base::Error::Errno("rename " + from + " " + to, errno);
    return {};
}

base::Error makeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return base::Error::New("mkdir: empty path");
    for (size_t pos = 1;; ++pos) {
        pos = path.find('/', pos);
        std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return base::Error::Errno("mkdir " + part, errno);
        if (pos == std::string::npos) break;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::Error::Errno("stat " + path, errno);
    if (!S_ISDIR(st.st_mode)) return base::Error::New("mkdir " + path + ": not a directory");
    return {};
}

base::Result<std::uint64_t> fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::Error::Errno("stat " + path, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

base::Error removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return base::Error::Errno("remove " + path, errno);
    return {};
}

base::Error setMode(const std::string& path, unsigned mode) {
    if (::chmod(path.c_str(), mode) != 0) return base::Error::Errno("chmod " + path, errno);
    return {};
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

base::Result<AppendFile> AppendFile::open(const std::string& path, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return base::Error::Errno("open " + path, errno);
    return AppendFile(fd);
}

base::Error AppendFile::write(std::string_view data) {
    if (fd_ < 0) return base::Error::New("write: file not open");
    return writeAll(fd_, data, "log");
}

}  // namespace nuvani::platform
