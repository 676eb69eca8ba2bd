#include "platform/files.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>

#include "platform/random.h"
#include "platform/windows/win.h"

namespace nuvani::platform {

namespace {

// Readers, writers and renames may all meet one file at once (the log is read by the
// diagnostics report while it is appended to), as they may on Linux.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

base::Error writeAll(HANDLE h, std::string_view data, const std::string& what) {
    while (!data.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD n = 0;
        if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return win::lastError("write " + what);
        data.remove_prefix(n);
    }
    return {};
}

base::Result<win::Handle> openFile(const std::string& path, DWORD access, DWORD disposition, const char* verb) {
    win::Handle h(::CreateFileW(win::widen(path).c_str(), access, kShareAll, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return win::lastError(std::string(verb) + " " + path);
    return h;
}

// Writes `data` into the new file `path` and flushes it to the disk.
base::Error writeNew(const std::string& path, std::string_view data, const char* verb) {
    auto h = openFile(path, GENERIC_WRITE, CREATE_NEW, verb);
    if (!h) return h.error();
    base::Error err = writeAll(h->get(), data, path);
    if (!err && !::FlushFileBuffers(h->get())) err = win::lastError("flush " + path);
    return err;
}

bool hasCode(const base::Error& err, std::initializer_list<DWORD> codes) {
    auto* sys = err.find<base::SysError>();
    if (!sys || sys->Code.category() != std::system_category()) return false;
    for (DWORD c : codes)
        if (sys->Code.value() == static_cast<int>(c)) return true;
    return false;
}

std::string randomSuffix() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::array<std::uint8_t, 6> bytes{};
    if (secureRandom(bytes)) {
        // Uniqueness is what matters here, and CREATE_NEW refuses a collision anyway.
        auto t = ::GetTickCount64() ^ ::GetCurrentThreadId();
        for (auto& b : bytes) b = static_cast<std::uint8_t>(t >>= 5);
    }
    std::string s;
    for (auto b : bytes) s += kChars[b % (sizeof kChars - 1)];
    return s;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The root, a drive ("C:") and a server's share ("\\server\share") exist or cannot be made.
bool rootPart(const std::string& part) {
    if (part.empty() || part.back() == ':') return true;
    if (part.size() >= 2 && isSeparator(part[0]) && isSeparator(part[1]))
        return std::count_if(part.begin(), part.end(), isSeparator) <= 3;
    return false;
}

// Moves `from` over `to`. Windows refuses a replacement for as long as the target is busy: another
// replacement of the same name in flight, or a program that opened it without sharing deletion
// (indexers and virus scanners do, briefly). Such a refusal is waited out for a while, unless the
// target is read-only or a folder, which no wait changes. The temporary file stays whole meanwhile, so the
// target is never left cut short.
bool moveOver(const std::wstring& from, const std::wstring& to) {
    // A reader that opens the file again at once leaves only short gaps: try often, for a while.
    constexpr ULONGLONG kPatienceMs = 2000;
    constexpr DWORD kPauseMs = 1;
    const ULONGLONG until = ::GetTickCount64() + kPatienceMs;
    for (;;) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        DWORD e = ::GetLastError();
        DWORD attr = ::GetFileAttributesW(to.c_str());
        bool never = attr != INVALID_FILE_ATTRIBUTES && (attr & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
        if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || never || ::GetTickCount64() >= until) {
            ::SetLastError(e);
            return false;
        }
        ::Sleep(kPauseMs);
    }
}

}  // namespace

base::Error syncDir(const std::string&) {
    // A directory cannot be flushed on Windows; renames are made with MOVEFILE_WRITE_THROUGH.
    return {};
}

base::Result<std::string> readFile(const std::string& path) {
    auto h = openFile(path, GENERIC_READ, OPEN_EXISTING, "open");
    if (!h) return h.error();
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h->get(), buf, sizeof buf, &n, nullptr)) return win::lastError("read " + path);
        if (n == 0) break;
        out.append(buf, n);
    }
    return out;
}

base::Error writeFile(const std::string& path, std::string_view data, unsigned) {
    auto h = openFile(path, GENERIC_WRITE, CREATE_ALWAYS, "open");
    if (!h) return h.error();
    return writeAll(h->get(), data, path);
}

// Permission bits have no meaning here: files under the user's profile inherit its access list.
base::Error replaceFile(const std::string& path, std::string_view data, unsigned) {
    base::Error err;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string tmp = path + "." + randomSuffix() + ".tmp";
        err = writeNew(tmp, data, "create a temporary file for");
        if (err && hasCode(err, {ERROR_FILE_EXISTS})) continue;
        if (!err && !moveOver(win::widen(tmp), win::widen(path)))
            err = win::lastError("rename " + tmp + " " + path);
        if (err) ::DeleteFileW(win::widen(tmp).c_str());
        return err;
    }
    return err;
}

base::Error createFile(const std::string& path, std::string_view data, unsigned) {
    base::Error err = writeNew(path, data, "create");
    if (err && !isAlreadyExists(err)) ::DeleteFileW(win::widen(path).c_str());
    return err;
}

bool isNotFound(const base::Error& err) {
    return hasCode(err, {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND}) ||
           err.sysCode() == std::errc::no_such_file_or_directory;
}

bool isAlreadyExists(const base::Error& err) {
    return hasCode(err, {ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS}) || err.sysCode() == std::errc::file_exists;
}

base::Error renameFile(const std::string& from, const std::string& to) {
    if (!::MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return win::lastError("rename " + from + " " + to);
    return {};
}

base::Error makeDirs(const std::string& path, unsigned) {
    if (path.empty()) return base::Error::New("mkdir: empty path");
    for (std::size_t pos = 0; pos <= path.size(); ++pos) {
        if (pos < path.size() && !isSeparator(path[pos])) continue;
        std::string part = path.substr(0, pos);
        if (rootPart(part)) continue;
        if (!::CreateDirectoryW(win::widen(part).c_str(), nullptr)) {
            DWORD e = ::GetLastError();
            // A parent the user may not create in, but which exists, is fine (C:\Users).
            if (e != ERROR_ALREADY_EXISTS && e != ERROR_ACCESS_DENIED) return win::error("mkdir " + part, e);
        }
    }
    DWORD attr = ::GetFileAttributesW(win::widen(path).c_str());
    if (attr == INVALID_FILE_ATTRIBUTES) return win::lastError("mkdir " + path);
    if (!(attr & FILE_ATTRIBUTE_DIRECTORY)) return base::Error::New("mkdir " + path + ": not a directory");
    return {};
}

base::Result<std::uint64_t> fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    if (!::GetFileAttributesExW(win::widen(path).c_str(), GetFileExInfoStandard, &d))
        return win::lastError("stat " + path);
    return (static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

bool fileExists(const std::string& path) {
    return ::GetFileAttributesW(win::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

base::Error removeFile(const std::string& path) {
    if (!::DeleteFileW(win::widen(path).c_str())) return win::lastError("remove " + path);
    return {};
}

// Of the permission bits only the owner's write bit has a Windows counterpart: read-only.
base::Error setMode(const std::string& path, unsigned mode) {
    std::wstring w = win::widen(path);
    DWORD attr = ::GetFileAttributesW(w.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES) return win::lastError("chmod " + path);
    DWORD want = (mode & 0200) ? (attr & ~DWORD{FILE_ATTRIBUTE_READONLY}) : (attr | FILE_ATTRIBUTE_READONLY);
    if (want != attr && !::SetFileAttributesW(w.c_str(), want)) return win::lastError("chmod " + path);
    return {};
}

// The C runtime's descriptor table keeps the handle, so the class needs no Windows type.
AppendFile::~AppendFile() {
    if (fd_ >= 0) ::_close(fd_);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::_close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

base::Result<AppendFile> AppendFile::open(const std::string& path, unsigned) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of the file, even
    // with another writer appending.
    auto h = openFile(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, "open");
    if (!h) return h.error();
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h->get()), _O_APPEND | _O_BINARY);
    if (fd < 0) return base::Error::New("open " + path + ": no C runtime descriptor left");
    h->release();
    return AppendFile(fd);
}

base::Error AppendFile::write(std::string_view data) {
    if (fd_ < 0) return base::Error::New("write: file not open");
    return writeAll(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), data, "log");
}

}  // namespace nuvani::platform
