// The DNS server of the adapter.
//
// Where systemd-resolved answers the machine's queries, the link gets the servers and the routing
// domain "~." over the bus, reverting the link withdraws them, and resolved forgets the link by
// itself when the adapter vanishes.
//
// Elsewhere /etc/resolv.conf is replaced while the phone is in use, never rewritten in place:
//  - the original is first kept under a second name, /etc/resolv.conf.nuvani-saved (a hard link,
//    so its bytes, owner, mode and labels stay exactly as they were; a symbolic link is kept as
//    the link itself, and the file it points to, which belongs to whatever manages it, is never
//    touched: the link is replaced, not its target);
//  - the replacement is written to a new file in the same file system, flushed, and renamed over
//    the name;
//  - a withdrawal, or the next start after a crash, renames the original back.
// The replacement lists the adapter's servers first and the machine's own after them with a short
// timeout (resolvconf.h), and an unreachable route makes the adapter's server fail at once when
// the adapter has gone (dnsroute.h), so a crash leaves names resolving through the machine's own
// servers.
//
// /etc/resolv.conf may itself be a file mounted over that name (`ip netns exec` mounts
// /etc/netns/<ns>/resolv.conf there, containers mount theirs). A rename cannot replace a mount
// point, so the mounted file is replaced under its own name, found through the mount table,
// where that name is visible; where it is not, nothing is changed and the caller gets an error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/linux/dnsroute.h"
#include "platform/linux/resolvconf.h"
#include "platform/linux/resolved.h"
#include "platform/files.h"
#include "platform/netcfg.h"

namespace nuvani::platform {
namespace {

constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr const char* kSavedSuffix = ".nuvani-saved";
constexpr const char* kNewSuffix = ".nuvani-new";

std::mutex dnsMu;

std::string dirOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}
std::string baseOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

bool sameFile(const std::string& path, const struct stat& st) {
    struct stat other {};
    return ::stat(path.c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
}

// --- where the file lives ---

// The names one change uses: the file the resolver reads, where its original is kept, and the new
// file that a rename moves into place. All three are in one file system, so links and renames
// between them hold.
struct resolvFiles {
    std::string file, saved, fresh;
};

// Beside the file, except for a file mounted over /etc/resolv.conf: its directory (such as
// /etc/netns/<ns>, every file of which `ip netns exec` mounts over the same name in /etc) must
// hold nothing else, so the other two go one level up, named after that directory.
resolvFiles filesFor(const std::string& file, bool mounted) {
    std::string dir = dirOf(file);
    if (mounted && dir != "/") {
        std::string parent = dirOf(dir);
        struct stat a {
        }, b{};
        if (::stat(parent.c_str(), &a) == 0 && ::stat(dir.c_str(), &b) == 0 && a.st_dev == b.st_dev) {
            std::string stem = (parent == "/" ? "" : parent) + "/." + baseOf(dir) + "." + baseOf(file);
            return {file, stem + kSavedSuffix, stem + kNewSuffix};
        }
    }
    return {file, file + kSavedSuffix, file + kNewSuffix};
}

struct mountEntry {
    std::string dev;    // major:minor of the file system
    std::string root;   // the mounted path inside that file system
    std::string point;  // where it is mounted here
};

// The mount table escapes blanks, newlines and backslashes as three octal digits.
std::string unescapeMount(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<mountEntry> readMounts() {
    std::vector<mountEntry> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::size_t i = 0;
        while (f.size() < 5 && i < line.size()) {
            auto j = line.find(' ', i);
            if (j == std::string::npos) j = line.size();
            f.push_back(line.substr(i, j - i));
            i = j + 1;
        }
        if (f.size() == 5) out.push_back({f[2], unescapeMount(f[3]), unescapeMount(f[4])});
    }
    return out;
}

// The name under which the resolver's file can be replaced: /etc/resolv.conf itself, or, when a
// file is mounted over it, that file's own name. A mounted file that this process already
// replaced shows in the table as deleted; its original then lives on under the saved name.
base::Result<resolvFiles> resolvConfFiles() {
    struct stat st {};
    if (::lstat(kResolvConf, &st) != 0) {
        if (errno == ENOENT) return filesFor(kResolvConf, false);
        return base::Error::Errno(std::string("stat ") + kResolvConf, errno);
    }
    auto mounts = readMounts();
    const mountEntry* top = nullptr;
    for (auto& m : mounts) {
        if (m.point == kResolvConf) top = &m;
    }
    if (!top) return filesFor(kResolvConf, false);
    std::string root = top->root;
    constexpr std::string_view deleted = "//deleted";
    if (root.size() > deleted.size() && root.compare(root.size() - deleted.size(), deleted.size(), deleted) == 0)
        root.resize(root.size() - deleted.size());
    for (auto& m : mounts) {
        if (&m == top || m.dev != top->dev) continue;
        std::string rest;
        if (m.root == "/") {
            rest = root;
        } else if (root.compare(0, m.root.size(), m.root) == 0 && root.size() > m.root.size() &&
                   root[m.root.size()] == '/') {
            rest = root.substr(m.root.size());
        } else {
            continue;
        }
        std::string candidate = m.point == "/" ? rest : m.point + rest;
        if (candidate == kResolvConf) continue;
        auto files = filesFor(candidate, true);
        if (sameFile(candidate, st) || sameFile(files.saved, st)) return files;
    }
    return base::errorf("%s is a mount of %s, which is not visible here", kResolvConf, root);
}

// --- the file ---

// What the resolver reads at `path` (through a symbolic link), up to the read limit; nullopt when
// there is no such file or the link leads nowhere.
base::Result<std::optional<std::string>> readText(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return base::Error::Errno("open " + path, errno);
    }
    std::string text(kResolvConfReadLimit, '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        ssize_t n = ::read(fd, text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return base::Error::Errno("read " + path, err);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(have);
    return std::optional<std::string>(std::move(text));
}

// Makes the entries of both directories durable.
base::Error syncDirs(const std::string& a, const std::string& b) {
    if (auto err = syncDir(dirOf(a))) return err;
    return dirOf(a) == dirOf(b) ? base::Error{} : syncDir(dirOf(b));
}

// Puts `text` in place of the file whole or not at all: a new file, flushed, renamed over it.
base::Error replaceFile(const resolvFiles& f, const std::string& text) {
    const std::string& tmp = f.fresh;
    const std::string& path = f.file;
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return base::Error::Errno("create " + tmp, errno);
    base::Error err;
    if (::fchmod(fd, 0644) != 0) err = base::Error::Errno("chmod " + tmp, errno);
    std::size_t off = 0;
    while (!err && off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = base::Error::Errno("write " + tmp, errno);
        if (n > 0) off += static_cast<std::size_t>(n);
    }
    if (!err && ::fsync(fd) != 0) err = base::Error::Errno("sync " + tmp, errno);
    if (::close(fd) != 0 && !err) err = base::Error::Errno("close " + tmp, errno);
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0)
        err = base::Error::Errno("rename " + tmp + " to " + path, errno);
    if (err) {
        ::unlink(tmp.c_str());
        return err;
    }
    return syncDirs(path, tmp);
}

base::Error fileSet(const resolvFiles& f, std::uint32_t index, const std::vector<std::string>& servers) {
    const std::string& path = f.file;
    const std::string& saved = f.saved;
    struct stat st {};
    bool exists = ::lstat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return base::Error::Errno("stat " + path, errno);
    if (exists && S_ISDIR(st.st_mode)) return base::errorf("%s is a directory", path);
    auto current = readText(path);
    if (!current) return current.error();

    std::optional<std::string> original;
    bool hadFile = exists;
    if (*current && isManagedResolvConf(**current)) {
        // Set again, or left by a process that died: the saved file is still the original.
        struct stat sst {};
        if (::lstat(saved.c_str(), &sst) == 0) {
            auto text = readText(saved);
            if (!text) return text.error();
            original = *text;
        } else if (managedReplacedNothing(**current)) {
            hadFile = false;
        } else {
            original = unmanagedResolvConf(**current);
        }
    } else {
        // A saved file beside an unmanaged one is left from an earlier run that was cut short
        // before (or someone replaced our file after) the switch; the current file is the
        // original now.
        if (::unlink(saved.c_str()) != 0 && errno != ENOENT) return base::Error::Errno("remove " + saved, errno);
        if (exists) {
            if (::link(path.c_str(), saved.c_str()) != 0)
                return base::Error::Errno("save " + path + " as " + saved, errno);
            if (auto err = syncDirs(path, saved)) return err;
        }
        original = *current;
    }
    // Best effort: without the route a dead server costs the resolver's timeout per lookup.
    (void)addFallThroughRoutes(index, servers);
    return replaceFile(f, managedResolvConf(servers, original, hadFile, saved));
}

base::Error fileRestore(const resolvFiles& f) {
    const std::string& path = f.file;
    const std::string& saved = f.saved;
    ::unlink(f.fresh.c_str());
    auto current = readText(path);
    if (!current) return current.error();
    base::Error err;
    if (*current && isManagedResolvConf(**current)) {
        struct stat sst {};
        if (::lstat(saved.c_str(), &sst) == 0) {
            if (::rename(saved.c_str(), path.c_str()) != 0)
                err = base::Error::Errno("rename " + saved + " to " + path, errno);
            else
                err = syncDirs(path, saved);
        } else if (managedReplacedNothing(**current)) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                err = base::Error::Errno("remove " + path, errno);
            else
                err = syncDir(dirOf(path));
        } else {
            // The saved original is gone: keep what of it the replacement carries.
            err = replaceFile(f, unmanagedResolvConf(**current));
        }
    } else if (::unlink(saved.c_str()) != 0 && errno != ENOENT) {
        // Not ours (any more): whoever wrote it keeps it, and the saved copy is stale.
        err = base::Error::Errno("remove " + saved, errno);
    }
    if (err) return err;
    return removeFallThroughRoutes();
}

// Whether the machine's resolver is systemd-resolved: resolv.conf leads to its stub (or is one
// of its files) and it holds its name on the bus.
bool usesResolved() {
    char link[256];
    ssize_t n = ::readlink(kResolvConf, link, sizeof link - 1);
    bool resolvedFile =
        n > 0 && std::string_view(link, static_cast<std::size_t>(n)).find("systemd/resolve/") != std::string_view::npos;
    if (!resolvedFile) {
        auto text = readText(kResolvConf);
        if (!text || !*text) return false;
        for (auto& s : parseResolvConf(**text).Servers) {
            if (s == "127.0.0.53" || s == "127.0.0.54") resolvedFile = true;
        }
    }
    return resolvedFile && resolvedRunning();
}

}  // namespace

base::Error SetDNS(std::uint32_t index, const std::string& name, const std::vector<std::string>& servers) {
    (void)name;
    for (auto& s : servers) {
        in_addr a{};
        if (inet_pton(AF_INET, s.c_str(), &a) != 1) return base::errorf("DNS server %q is not an IPv4 address", s);
    }
    std::lock_guard lock(dnsMu);
    auto files = resolvConfFiles();
    if (files) {
        // Our own file stays ours to change or withdraw whatever the resolver is now.
        auto text = readText(files->file);
        if (text && *text && isManagedResolvConf(**text))
            return servers.empty() ? fileRestore(*files) : fileSet(*files, index, servers);
    }
    if (usesResolved()) return servers.empty() ? resolvedRevertLink(index) : resolvedSetLink(index, servers);
    if (!files) return servers.empty() ? base::Error{} : files.error();
    return servers.empty() ? fileRestore(*files) : fileSet(*files, index, servers);
}

void RecoverDNS() {
    std::lock_guard lock(dnsMu);
    auto files = resolvConfFiles();
    if (files) (void)fileRestore(*files);
}

}  // namespace nuvani::platform
