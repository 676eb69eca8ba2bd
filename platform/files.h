// Whole-file reads and writes, renames and directories, and the append-only file the log keeps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace nuvani::platform {

base::Result<std::string> readFile(const std::string& path);
// Creates or truncates `path` (new files get `mode`) and writes all of `data`.
base::Error writeFile(const std::string& path, std::string_view data, unsigned mode = 0644);
// Puts `data` at `path` whole or not at all: writes it to a new file of its own in the same
// directory (`path`, a dot, six random characters, ".tmp"), flushes it to the disk, renames it
// over `path` and flushes the directory. `path` is never truncated, so a reader, a crash or a
// power cut finds either the old content or all of the new; overlapping calls each land whole,
// the last rename winning. On failure the temporary file is removed. The file gets `mode`.
base::Error replaceFile(const std::string& path, std::string_view data, unsigned mode = 0644);
// Makes the new file `path` holding `data`, flushed to the disk with its directory. Fails, with
// isAlreadyExists true, when `path` exists; a failed write removes what it made.
base::Error createFile(const std::string& path, std::string_view data, unsigned mode = 0644);
// Whether `err` says that the file was not there, or that it was already there.
bool isNotFound(const base::Error& err);
bool isAlreadyExists(const base::Error& err);
// Flushes the entries of directory `dir` (a rename, a new name) to the disk; a file system that
// cannot flush a directory is no error.
base::Error syncDir(const std::string& dir);
// Moves `from` over `to`, replacing it.
base::Error renameFile(const std::string& from, const std::string& to);
// Creates `path` and its missing parents with `mode`; an existing directory is fine.
base::Error makeDirs(const std::string& path, unsigned mode = 0755);
base::Result<std::uint64_t> fileSize(const std::string& path);
bool fileExists(const std::string& path);
base::Error removeFile(const std::string& path);
// Sets the permission bits of an existing file.
base::Error setMode(const std::string& path, unsigned mode);

// A file opened write-only for appending; each write() is one system write, so lines written by
// one call never interleave with another writer's.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Creates the file with `mode` when missing.
    static base::Result<AppendFile> open(const std::string& path, unsigned mode = 0644);
    bool isOpen() const { return fd_ >= 0; }
    base::Error write(std::string_view data);

private:
    explicit AppendFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace nuvani::platform
