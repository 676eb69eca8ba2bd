#include "platform/linux/proctable.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>


namespace nuvani::platform {
namespace {

// The field of a /proc/net/{tcp,udp} line that holds the socket's inode (counted from 0; field 0
// is the slot number "N:").
constexpr std::size_t kInodeField = 9;
constexpr std::string_view kSocketLink = "socket:[";
// readlink's mark on an executable that was replaced or removed while it runs (a package
// upgrade); the process is still the same program.
constexpr std::string_view kDeletedMark = " (deleted)";

template <class T>
bool parseHex(std::string_view s, T& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    return ec == std::errc() && p == s.data() + s.size();
}

bool parseDec(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
    return ec == std::errc() && p == s.data() + s.size();
}

struct TableLine {
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    std::uint64_t inode = 0;
};

// "   0: 0100007F:1F90 00000000:0000 0A ... 0 12345 1 ...". The kernel prints an address as
// native 32-bit words holding the network-order bytes (one word for IPv4, four for IPv6), and
// the port already in host order. An IPv6 row is kept only when it stands for IPv4 traffic: a
// v4-mapped address (::ffff:a.b.c.d), or the unspecified address of a dual-stack socket, read as
// 0.0.0.0. Programs that open IPv6 sockets for everything (Java's) show up only there.
bool parseTableLine(const std::string& line, bool v6, TableLine& out) {
    const std::size_t addrDigits = v6 ? 32 : 8;
    std::istringstream in(line);
    std::string field;
    for (std::size_t i = 0; in >> field; ++i) {
        if (i == 1) {
            if (field.size() != addrDigits + 5 || field[addrDigits] != ':') return false;
            std::string_view f(field);
            std::uint32_t words[4] = {};
            for (std::size_t w = 0; w < addrDigits / 8; ++w) {
                if (!parseHex(f.substr(w * 8, 8), words[w])) return false;
                words[w] = ntohl(words[w]);
            }
            if (!parseHex(f.substr(addrDigits + 1), out.port)) return false;
            if (!v6) {
                out.addr = words[0];
            } else if (words[0] != 0 || words[1] != 0) {
                return false;
            } else if (words[2] == 0x0000FFFF) {
                out.addr = words[3];
            } else if (words[2] == 0 && words[3] == 0) {
                out.addr = 0;
            } else {
                return false;
            }
        } else if (i == kInodeField) {
            return parseDec(field, out.inode);
        }
    }
    return false;
}

bool isNumber(const char* s) {
    if (*s == 0) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The symlink's target, or "" when it cannot be read (the process or descriptor is gone).
std::string readLink(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

class LinuxProcTable : public ProcTable {
public:
    explicit LinuxProcTable(std::string root) : root_(std::move(root)) {}

    base::Result<std::vector<SocketRow>> read(bool udp) override {
        std::string path = root_ + (udp ? "/net/udp" : "/net/tcp");
        std::ifstream f(path);
        if (!f) return base::Error::Errno("open " + path, errno);
        std::vector<TableLine> lines;
        std::set<std::uint64_t> wanted;
        // The IPv6 table first, so that an IPv4 socket on the same port wins (later rows
        // overwrite earlier ones). A kernel without IPv6 has no such table.
        std::ifstream f6(path + "6");
        for (auto [in, v6] : {std::pair<std::ifstream*, bool>{&f6, true}, {&f, false}}) {
            std::string line;
            std::getline(*in, line);  // the header
            while (std::getline(*in, line)) {
                TableLine t;
                // Sockets in TIME_WAIT and the like have inode 0 and belong to no process.
                if (!parseTableLine(line, v6, t) || t.inode == 0) continue;
                lines.push_back(t);
                wanted.insert(t.inode);
            }
        }
        auto owners = socketOwners(wanted);
        std::vector<SocketRow> rows;
        for (const auto& t : lines) {
            auto it = owners.find(t.inode);
            if (it == owners.end()) continue;
            rows.push_back(SocketRow{t.addr, t.port, it->second});
        }
        return rows;
    }

    base::Result<std::string> imagePath(std::uint32_t pid) override {
        std::string link = root_ + "/" + std::to_string(pid) + "/exe";
        errno = 0;
        std::string target = readLink(link);
        if (target.empty()) return base::Error::Errno("readlink " + link, errno ? errno : ENOENT);
        if (target.size() > kDeletedMark.size() && target.ends_with(kDeletedMark))
            target.resize(target.size() - kDeletedMark.size());
        return target;
    }

private:
    // Which process holds each wanted socket inode. A socket shared after a fork goes to the
    // lowest process id, normally the parent that opened it. Processes and descriptors that
    // vanish during the scan, or that we may not look into, are skipped.
    std::map<std::uint64_t, std::uint32_t> socketOwners(const std::set<std::uint64_t>& wanted) {
        std::map<std::uint64_t, std::uint32_t> owners;
        if (wanted.empty()) return owners;
        DIR* procDir = ::opendir(root_.c_str());
        if (!procDir) return owners;
        while (dirent* pe = ::readdir(procDir)) {
            if (!isNumber(pe->d_name)) continue;
            std::uint64_t pid64 = 0;
            if (!parseDec(pe->d_name, pid64) || pid64 > UINT32_MAX) continue;
            auto pid = static_cast<std::uint32_t>(pid64);
            std::string fdPath = root_ + "/" + pe->d_name + "/fd";
            DIR* fdDir = ::opendir(fdPath.c_str());
            if (!fdDir) continue;
            while (dirent* fe = ::readdir(fdDir)) {
                if (!isNumber(fe->d_name)) continue;
                std::string target = readLink(fdPath + "/" + fe->d_name);
                if (!target.starts_with(kSocketLink) || !target.ends_with("]")) continue;
                std::uint64_t inode = 0;
                std::string_view digits(target);
                digits = digits.substr(kSocketLink.size(), digits.size() - kSocketLink.size() - 1);
                if (!parseDec(digits, inode) || !wanted.contains(inode)) continue;
                auto [it, fresh] = owners.emplace(inode, pid);
                if (!fresh && pid < it->second) it->second = pid;
            }
            ::closedir(fdDir);
        }
        ::closedir(procDir);
        return owners;
    }

    std::string root_;
};

}  // namespace

std::unique_ptr<ProcTable> linuxProcTable(std::string procRoot) {
    return std::make_unique<LinuxProcTable>(std::move(procRoot));
}

std::unique_ptr<ProcTable> systemProcTable() { return linuxProcTable("/proc"); }

}  // namespace nuvani::platform
