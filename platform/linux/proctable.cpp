#include "platform/linux/proctable.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/ip/address.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>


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
    asio::ip::address local, remote;
    std::uint16_t localPort = 0, remotePort = 0;
    std::uint64_t inode = 0;
};

// An address from its network-order bytes (4 or 16); a v4-mapped IPv6 address becomes IPv4.
asio::ip::address addressOf(const std::uint8_t* bytes, bool v6) {
    if (!v6) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), bytes, b.size());
        return asio::ip::address_v4(b);
    }
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), bytes, b.size());
    asio::ip::address_v6 a(b);
    if (a.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a);
    return a;
}

// Whether a row's local address is one the caller asked for, or a wildcard.
bool asked(const asio::ip::address& a, std::span<const asio::ip::address> local) {
    return a.is_unspecified() || std::find(local.begin(), local.end(), a) != local.end();
}

// "   0: 0100007F:1F90 00000000:0000 0A ... 0 12345 1 ...". The kernel prints an address as
// native 32-bit words holding the network-order bytes (one word for IPv4, four for IPv6), and
// the port already in host order. Programs that open IPv6 sockets for everything (Java's) show
// their IPv4 traffic only in the IPv6 tables, as v4-mapped addresses.
// The tables can hold many thousands of rows (every flow's socket and its TIME_WAIT remains), so
// the line is cut in place rather than through a stream.
bool parseTableLine(std::string_view line, bool v6, TableLine& out) {
    const std::size_t addrDigits = v6 ? 32 : 8;
    std::size_t pos = 0;
    auto next = [&]() -> std::string_view {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        std::size_t start = pos;
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
        return line.substr(start, pos - start);
    };
    auto endpoint = [&](std::string_view f, asio::ip::address& addr, std::uint16_t& port) {
        if (f.size() != addrDigits + 5 || f[addrDigits] != ':') return false;
        std::uint8_t bytes[16] = {};
        for (std::size_t w = 0; w < addrDigits / 8; ++w) {
            std::uint32_t word = 0;
            if (!parseHex(f.substr(w * 8, 8), word)) return false;
            word = ntohl(word);
            for (int k = 0; k < 4; ++k) bytes[w * 4 + k] = static_cast<std::uint8_t>(word >> (24 - 8 * k));
        }
        if (!parseHex(f.substr(addrDigits + 1), port)) return false;
        addr = addressOf(bytes, v6);
        return true;
    };
    for (std::size_t i = 0;; ++i) {
        std::string_view f = next();
        if (f.empty()) return false;
        if (i == 1 && !endpoint(f, out.local, out.localPort)) return false;
        if (i == 2 && !endpoint(f, out.remote, out.remotePort)) return false;
        if (i == kInodeField) return parseDec(f, out.inode);
    }
}

// The whole file, read in one go; nullopt when it cannot be opened.
std::optional<std::string> slurp(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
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

// The inode of a descriptor link "socket:[12345]", 0 for anything else.
std::uint64_t socketInode(std::string_view target) {
    if (!target.starts_with(kSocketLink) || !target.ends_with("]")) return 0;
    std::uint64_t inode = 0;
    if (!parseDec(target.substr(kSocketLink.size(), target.size() - kSocketLink.size() - 1), inode)) return 0;
    return inode;
}

// The same rows straight from the kernel's socket diagnostics (sock_diag netlink), which is what
// the text tables are printed from. The text route formats every socket, TIME_WAIT remains
// included, and costs milliseconds once a busy machine holds thousands of them; here the kernel
// leaves out the states that never belong to a process and sends fixed binary records.
// Where the kernel offers no socket diagnostics (the module is missing, or netlink is refused)
// the caller falls back to the text tables.
class DiagSocket {
public:
    DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        // The kernel always answers; a lost answer must not hold a worker for good.
        timeval limit{1, 0};
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~DiagSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;

    // Appends the rows of one family's table to `out`; false when the dump failed.
    bool dump(int family, bool udp, std::vector<TableLine>& out) {
        if (fd_ < 0) {
            refused_ = true;
            return false;
        }
        request msg = newRequest(family, udp, NLM_F_REQUEST | NLM_F_DUMP);
        // Every state but the ones that are kernel bookkeeping without a socket a process holds:
        // TIME_WAIT and half-open connection requests.
        msg.req.idiag_states = udp ? ~0u : ~((1u << TCP_TIME_WAIT) | (1u << TCP_SYN_RECV) | (1u << kNewSynRecv));
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
        for (;;) {
            ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            auto len = static_cast<unsigned>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf_.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_seq != seq_) continue;
                if (h->nlmsg_type == NLMSG_DONE) return true;
                if (h->nlmsg_type == NLMSG_ERROR) {
                    refused_ = true;
                    return false;
                }
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
                const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (m->idiag_inode == 0) continue;
                TableLine t;
                t.local = addressOf(reinterpret_cast<const std::uint8_t*>(m->id.idiag_src), family == AF_INET6);
                t.remote = addressOf(reinterpret_cast<const std::uint8_t*>(m->id.idiag_dst), family == AF_INET6);
                t.localPort = ntohs(m->id.idiag_sport);
                t.remotePort = ntohs(m->id.idiag_dport);
                t.inode = m->idiag_inode;
                out.push_back(t);
            }
        }
    }

    // The one socket of `f`, found the way the kernel delivers a packet to it (a dual-stack IPv6
    // socket carrying an IPv4 flow is found too); nullopt when the kernel answers that it has no
    // such socket, an error when it answers otherwise or not at all.
    base::Result<std::optional<SocketId>> findOne(const FlowSocket& f) {
        if (fd_ < 0) return base::Error::New("no socket diagnostics");
        const bool v6 = f.localAddr.is_v6();
        request msg = newRequest(v6 ? AF_INET6 : AF_INET, f.udp, NLM_F_REQUEST);
        msg.req.idiag_states = ~0u;
        // The UDP query takes its two ends the other way round from TCP's (as the kernel's UDP
        // diagnostics have always done): the source is the far end there.
        bool swap = f.udp;
        msg.req.id.idiag_sport = htons(swap ? f.remotePort : f.localPort);
        msg.req.id.idiag_dport = htons(swap ? f.localPort : f.remotePort);
        putAddress(swap ? f.remoteAddr : f.localAddr, v6, msg.req.id.idiag_src);
        putAddress(swap ? f.localAddr : f.remoteAddr, v6, msg.req.id.idiag_dst);
        msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            return base::Error::Errno("socket diagnostics query", errno);
        for (;;) {
            ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return base::Error::Errno("socket diagnostics answer", n < 0 ? errno : EPIPE);
            auto len = static_cast<unsigned>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf_.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                // A late answer to an earlier question is skipped.
                if (h->nlmsg_seq != seq_) continue;
                if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                    if (err == ENOENT) return std::optional<SocketId>();
                    return base::Error::Errno("socket diagnostics query", err);
                }
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    return base::Error::New("socket diagnostics: unexpected answer");
                const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (m->idiag_inode == 0) return std::optional<SocketId>();
                return std::optional<SocketId>(SocketId{m->idiag_inode, m->idiag_uid});
            }
        }
    }

    // Whether the kernel refused outright (rather than a read failing on the way): it will again.
    bool refused() const { return refused_; }

private:
    struct request {
        nlmsghdr nh;
        inet_diag_req_v2 req;
    };
    // A socket-diagnostics request of the next sequence number, for one family and protocol.
    request newRequest(int family, bool udp, std::uint16_t flags) {
        request msg{};
        msg.nh.nlmsg_len = sizeof msg;
        msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        msg.nh.nlmsg_flags = flags;
        msg.nh.nlmsg_seq = ++seq_;
        msg.req.sdiag_family = static_cast<std::uint8_t>(family);
        msg.req.sdiag_protocol = udp ? IPPROTO_UDP : IPPROTO_TCP;
        return msg;
    }

    // The kernel's state for a connection request not yet accepted (linux/tcp_states.h).
    static constexpr unsigned kNewSynRecv = 12;

    // An address into a request's four words, in network order.
    static void putAddress(const asio::ip::address& a, bool v6, __be32 out[4]) {
        if (!v6) {
            auto b = a.is_v4() ? a.to_v4().to_bytes() : asio::ip::address_v4::bytes_type{};
            std::memcpy(out, b.data(), b.size());
            return;
        }
        // An IPv4 end of an IPv6 flow cannot be; written as its v4-mapped form all the same.
        auto b = a.is_v6() ? a.to_v6().to_bytes() : asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
        std::memcpy(out, b.data(), b.size());
    }

    int fd_;
    std::uint32_t seq_ = 0;
    bool refused_ = false;
    // Larger than any one message batch of a dump.
    std::vector<char> buf_ = std::vector<char>(64 * 1024);
};

// How many processes that recently opened sockets are looked at before the whole process list.
constexpr std::size_t kRecentOwners = 8;
// How many descriptors from where a process's latest new socket was are read before its whole
// table: a program that closes a connection and opens the next gets the same descriptor again,
// one that opens many at once the next ones.
constexpr int kNearFds = 3;
// How many sockets the scans remember with their processes.
constexpr std::size_t kLearntSockets = 65536;

class LinuxProcTable : public ProcTable {
public:
    LinuxProcTable(std::string root, bool diag) : root_(std::move(root)), diag_(diag) {}

    base::Result<std::vector<SocketRow>> read(bool udp, std::span<const asio::ip::address> local) override {
        std::vector<TableLine> lines;
        if (!diag_ || !readDiag(udp, lines)) {
            auto r = readText(udp, lines);
            if (!r) return r.error();
        }
        // Only the rows asked for are given owners: finding one may mean a look through every
        // process.
        std::erase_if(lines, [&](const TableLine& t) { return !asked(t.local, local); });
        std::unordered_set<std::uint64_t> inodes;
        for (const auto& t : lines) inodes.insert(t.inode);
        std::lock_guard lock(mu_);
        resolve(inodes);
        std::vector<SocketRow> rows;
        for (const auto& t : lines) {
            auto it = owners_.find(t.inode);
            if (it == owners_.end()) continue;
            rows.push_back(SocketRow{t.local, t.localPort, t.remote, t.remotePort, it->second});
        }
        return rows;
    }

    bool perSocket() const override { return diag_; }

    base::Result<std::optional<SocketId>> findSocket(const FlowSocket& f) override {
        if (!diag_) return base::Error::New("no socket diagnostics here");
        std::lock_guard lock(diagMu_);
        if (!flowDiag_) flowDiag_ = std::make_unique<DiagSocket>();
        return flowDiag_->findOne(f);
    }

    // A new socket is nearly always a recent owner's, near the descriptor of its last new one;
    // the whole process list is the exception.
    std::uint32_t socketOwner(std::uint64_t inode) override {
        std::lock_guard lock(mu_);
        if (auto it = learnt_.find(inode); it != learnt_.end()) return it->second;
        if (std::uint32_t pid = fromRecent(inode)) return pid;
        std::unordered_set<std::uint64_t> wanted{inode};
        std::map<std::uint64_t, std::uint32_t> found;
        int fd = -1;
        scanAll(wanted, found, &fd);
        if (found.empty()) return 0;
        noteRecent(found.begin()->second, fd);
        return found.begin()->second;
    }

    std::uint32_t selfUid() override { return static_cast<std::uint32_t>(::geteuid()); }

    // Tried on the first process, which is never ours unless we are the administrator (or in a
    // namespace of our own, where we may look into everything anyway).
    bool mayReadOthers() override {
        int known = readOthers_.load(std::memory_order_relaxed);
        if (known >= 0) return known == 1;
        DIR* d = ::opendir((root_ + "/1/fd").c_str());
        bool ok = d != nullptr;
        if (d) ::closedir(d);
        readOthers_.store(ok ? 1 : 0, std::memory_order_relaxed);
        return ok;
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
    // The IPv6 rows first, as in the text tables, so that an IPv4 socket on the same port wins.
    // A kernel that refuses the dump is not asked again; a dump that failed on the way is
    // replaced by the text tables this once.
    bool readDiag(bool udp, std::vector<TableLine>& lines) {
        std::lock_guard lock(diagMu_);
        DiagSocket nl;
        std::vector<TableLine> v4;
        if (!nl.dump(AF_INET, udp, v4)) {
            if (nl.refused()) diag_ = false;
            return false;
        }
        // A kernel without IPv6 has no such table.
        (void)nl.dump(AF_INET6, udp, lines);
        lines.insert(lines.end(), v4.begin(), v4.end());
        return true;
    }

    base::Result<bool> readText(bool udp, std::vector<TableLine>& lines) {
        std::string path = root_ + (udp ? "/net/udp" : "/net/tcp");
        auto v4 = slurp(path);
        if (!v4) return base::Error::Errno("open " + path, errno);
        // A kernel without IPv6 has no such table.
        auto v6 = slurp(path + "6");
        // The IPv6 table first, so that an IPv4 socket on the same port wins (later rows
        // overwrite earlier ones).
        for (auto [text, isV6] : {std::pair<const std::optional<std::string>*, bool>{&v6, true}, {&v4, false}}) {
            if (!*text) continue;
            std::string_view rest(**text);
            bool header = true;
            while (!rest.empty()) {
                std::size_t nl = rest.find('\n');
                std::string_view line = rest.substr(0, nl);
                rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
                if (header) {
                    header = false;
                    continue;
                }
                TableLine t;
                // Sockets in TIME_WAIT and the like have inode 0 and belong to no process.
                if (!parseTableLine(line, isV6, t) || t.inode == 0) continue;
                lines.push_back(t);
            }
        }
        return true;
    }

    // Brings owners_ up to date for the wanted socket inodes. Finding a socket's process means
    // reading every descriptor of every process, which takes milliseconds to tens of
    // milliseconds on a busy desktop, so what an earlier scan found is kept: a socket keeps its
    // inode for life. A new socket is looked for first among the few processes that opened
    // sockets lately (a browser, a download), and only when they do not hold it among all
    // processes. Sockets that no process we may look into holds are remembered as such and do
    // not force a full scan on every read.
    void resolve(const std::unordered_set<std::uint64_t>& wanted) {
        // A daemon's parent that forked and exited leaves its sockets to the child: owners that
        // are gone are forgotten and their sockets looked for afresh.
        std::unordered_map<std::uint32_t, bool> alive;
        std::erase_if(owners_, [&](const auto& kv) {
            if (!wanted.contains(kv.first)) return true;
            auto [it, fresh] = alive.emplace(kv.second, true);
            if (fresh) it->second = ::access((root_ + "/" + std::to_string(kv.second)).c_str(), F_OK) == 0;
            return !it->second;
        });
        std::erase_if(unowned_, [&](std::uint64_t i) { return !wanted.contains(i); });
        std::unordered_set<std::uint64_t> missing;
        for (std::uint64_t i : wanted)
            if (!owners_.contains(i) && !unowned_.contains(i)) missing.insert(i);
        if (missing.empty()) return;

        std::map<std::uint64_t, std::uint32_t> found;
        for (const RecentOwner& r : std::vector<RecentOwner>(recent_.begin(), recent_.end()))
            scanProcess(r.pid, missing, found);
        if (found.size() < missing.size()) {
            found.clear();
            scanAll(missing, found);
        }
        for (std::uint64_t i : missing) {
            auto it = found.find(i);
            if (it == found.end()) {
                unowned_.insert(i);
                continue;
            }
            owners_[i] = it->second;
            noteRecent(it->second);
        }
    }

    // `fd` is where the process's new socket was found, -1 when not known (the last known
    // place is kept then).
    void noteRecent(std::uint32_t pid, int fd = -1) {
        auto it = std::find_if(recent_.begin(), recent_.end(), [&](const RecentOwner& r) { return r.pid == pid; });
        if (it != recent_.end()) {
            if (fd < 0) fd = it->fd;
            recent_.erase(it);
        }
        recent_.push_front(RecentOwner{pid, fd});
        if (recent_.size() > kRecentOwners) recent_.pop_back();
    }

    // The recent owner that holds `inode`, 0 when none does: each looked at first near its latest
    // new socket, then through its whole table.
    std::uint32_t fromRecent(std::uint64_t inode) {
        if (auto near = findNear(inode)) return *near;
        std::unordered_set<std::uint64_t> wanted{inode};
        std::map<std::uint64_t, std::uint32_t> found;
        int fd = -1;
        for (const RecentOwner& r : std::vector<RecentOwner>(recent_.begin(), recent_.end())) {
            scanProcess(r.pid, wanted, found, &fd);
            if (!found.empty()) break;
        }
        if (found.empty()) return 0;
        noteRecent(found.begin()->second, fd);
        return found.begin()->second;
    }

    // The recent owner holding `inode` at or just after the descriptor of its latest new socket:
    // a few links read instead of a process's whole table.
    std::optional<std::uint32_t> findNear(std::uint64_t inode) {
        for (const RecentOwner& r : std::vector<RecentOwner>(recent_.begin(), recent_.end())) {
            if (r.fd < 0) continue;
            const std::string dir = root_ + "/" + std::to_string(r.pid) + "/fd/";
            for (int fd = r.fd; fd < r.fd + kNearFds; ++fd) {
                if (socketInode(readLink(dir + std::to_string(fd))) != inode) continue;
                noteRecent(r.pid, fd);
                return r.pid;
            }
        }
        return std::nullopt;
    }

    // Which process holds each wanted socket inode. A socket shared after a fork goes to the
    // lowest process id, normally the parent that opened it. Processes and descriptors that
    // vanish during the scan, or that we may not look into, are skipped.
    void scanAll(const std::unordered_set<std::uint64_t>& wanted, std::map<std::uint64_t, std::uint32_t>& owners,
                 int* fdFound = nullptr) {
        DIR* procDir = ::opendir(root_.c_str());
        if (!procDir) return;
        while (dirent* pe = ::readdir(procDir)) {
            if (!isNumber(pe->d_name)) continue;
            std::uint64_t pid64 = 0;
            if (!parseDec(pe->d_name, pid64) || pid64 > UINT32_MAX) continue;
            scanProcess(static_cast<std::uint32_t>(pid64), wanted, owners, fdFound);
        }
        ::closedir(procDir);
    }

    // Every socket a scan passes is learnt with its process: a program that opens thousands of
    // connections at once costs one look through its table, not one per connection. A socket
    // keeps its inode for life and the kernel does not hand the number out again for a long
    // while, so what is learnt stays true; the memory starts afresh when full.
    void learn(std::uint64_t inode, std::uint32_t pid) {
        if (learnt_.size() >= kLearntSockets) learnt_.clear();
        auto [it, fresh] = learnt_.emplace(inode, pid);
        // A socket shared after a fork goes to the lowest process id, normally the parent that
        // opened it.
        if (!fresh && pid < it->second) it->second = pid;
    }

    // `fdFound` gets the descriptor of the last wanted socket found.
    void scanProcess(std::uint32_t pid, const std::unordered_set<std::uint64_t>& wanted,
                     std::map<std::uint64_t, std::uint32_t>& owners, int* fdFound = nullptr) {
        std::string fdPath = root_ + "/" + std::to_string(pid) + "/fd";
        DIR* fdDir = ::opendir(fdPath.c_str());
        if (!fdDir) return;
        // Each link read relative to the open folder: a busy program holds thousands, and a whole
        // path walked through /proc for each costs several times the read itself.
        const int at = ::dirfd(fdDir);
        char target[64];
        while (dirent* fe = ::readdir(fdDir)) {
            if (!isNumber(fe->d_name)) continue;
            ssize_t n = ::readlinkat(at, fe->d_name, target, sizeof target);
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
            std::uint64_t inode = socketInode(std::string_view(target, static_cast<std::size_t>(n)));
            if (inode == 0) continue;
            learn(inode, pid);
            if (!wanted.contains(inode)) continue;
            auto [it, fresh] = owners.emplace(inode, pid);
            if (!fresh && pid < it->second) it->second = pid;
            if (fdFound && it->second == pid) *fdFound = std::atoi(fe->d_name);
        }
        ::closedir(fdDir);
    }

    std::string root_;
    std::atomic<bool> diag_;
    std::mutex diagMu_;
    std::unique_ptr<DiagSocket> flowDiag_;  // under diagMu_, kept for the per-flow queries
    std::atomic<int> readOthers_{-1};       // mayReadOthers: -1 until tried
    std::mutex mu_;
    std::unordered_map<std::uint64_t, std::uint32_t> owners_;  // socket inode -> process
    std::unordered_set<std::uint64_t> unowned_;               // inodes no visible process holds
    std::unordered_map<std::uint64_t, std::uint32_t> learnt_;  // every socket the scans passed
    struct RecentOwner {
        std::uint32_t pid = 0;
        int fd = -1;  // where its latest new socket was found, -1 when not known
    };
    std::deque<RecentOwner> recent_;                           // owners of the latest new sockets
};

}  // namespace

std::unique_ptr<ProcTable> linuxProcTable(std::string procRoot) {
    return std::make_unique<LinuxProcTable>(std::move(procRoot), false);
}

std::unique_ptr<ProcTable> linuxSocketDiagTable(std::string procRoot) {
    return std::make_unique<LinuxProcTable>(std::move(procRoot), true);
}

std::unique_ptr<ProcTable> systemProcTable() { return linuxSocketDiagTable("/proc"); }

}  // namespace nuvani::platform
