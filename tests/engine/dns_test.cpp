// The resolver's file, for real: every test runs in private mount and network namespaces with a
// tmpfs of its own on /etc, sets and withdraws the adapter's DNS server as the engine does, and
// reads the result the way the resolver does: glibc's own parser, in a child that sees the file
// as a freshly started program would. Needs root.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/netcfg.h"

namespace {

using nuvani::platform::RecoverDNS;
using nuvani::platform::SetDNS;

// Tests reach this name only after SetUp has put a tmpfs over /etc, so the machine's own file
// stays out of reach.
constexpr const char* kConf = "/etc/resolv.conf";
constexpr const char* kServer = "198.18.0.53";
// The loopback interface has index 1 in a new network namespace, so this index exists without any
// setup.
constexpr std::uint32_t kIndex = 1;

// A file that cannot be opened reads as empty, so callers that must tell missing from empty use
// `identityOf` and its `exists`.
std::string slurp(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// Reads through an open descriptor, which stays with the same inode when the name is replaced.
// `pread` leaves the file offset alone, so the same descriptor can be read again from the start.
std::string readFd(int fd) {
    std::string out;
    char buf[65536];
    for (off_t off = 0;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, off);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        off += n;
    }
    return out;
}

// Writes in place and follows links. The mode given to `open` is cut by the umask and ignored for
// an existing file, hence the `fchmod`. A failed ASSERT leaves only this function; the caller goes
// on.
void put(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}

bool sh(const std::string& cmd) {
    return std::system(cmd.c_str()) == 0;
}

// What a freshly started program's resolver makes of `bytes` as its /etc/resolv.conf.
struct ResolverView {
    std::vector<std::string> servers, search;
    // These stay zero when the child fails before it reports, so a failed run looks like a
    // resolver with no servers and no timeout.
    int timeout = 0, attempts = 0, ndots = 0;
    bool rotate = false;
};

// Forks a child that mounts its own /etc, writes the bytes there, lets `res_ninit` parse them and
// sends the result back through a pipe as "key value" lines.
ResolverView resolverView(const std::string& bytes) {
    int p[2];
    if (::pipe(p) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        // The child needs a mount namespace of its own: without it, this tmpfs would cover the
        // /etc that the calling test is still working on.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/etc", "tmpfs", 0, "size=16m") != 0)
            ::_exit(2);
        int fd = ::open(kConf, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(3);
        ::close(fd);
        ::unsetenv("LOCALDOMAIN");
        ::unsetenv("RES_OPTIONS");
        // Zeroed for a fresh start. LOCALDOMAIN and RES_OPTIONS are gone by now, as they would
        // override the search list and options that the file gives.
        struct __res_state st {};
        if (res_ninit(&st) != 0) ::_exit(4);
        std::ostringstream out;
        for (int i = 0; i < st.nscount; ++i) {
            char text[INET6_ADDRSTRLEN] = "";
            // glibc keeps IPv4 servers in `nsaddr_list`; for an IPv6 one that slot's family is not
            // AF_INET and the address sits behind the extension pointer. Printing `sin6_addr`
            // alone drops the scope, so fe80::1%lo comes out as fe80::1.
            if (st.nsaddr_list[i].sin_family == AF_INET)
                ::inet_ntop(AF_INET, &st.nsaddr_list[i].sin_addr, text, sizeof text);
            else if (st._u._ext.nsaddrs[i])
                ::inet_ntop(AF_INET6, &st._u._ext.nsaddrs[i]->sin6_addr, text, sizeof text);
            out << "ns " << text << "\n";
        }
        for (int i = 0; st.dnsrch[i]; ++i) out << "search " << st.dnsrch[i] << "\n";
        out << "timeout " << st.retrans << "\nattempts " << st.retry << "\nndots " << st.ndots << "\nrotate "
            << ((st.options & RES_ROTATE) ? 1 : 0) << "\n";
        std::string s = out.str();
        if (::write(p[1], s.data(), s.size()) != static_cast<ssize_t>(s.size())) ::_exit(5);
        ::_exit(0);
    }
    ::close(p[1]);
    // The parent has closed its write end first; otherwise the read loop would wait for an end of
    // file that cannot come while that end is open.
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ResolverView v;
    std::istringstream in(text);
    std::string key, value;
    // Repeated "ns" and "search" lines keep their order, which is the order in which the resolver
    // tries them.
    while (in >> key >> value) {
        if (key == "ns") v.servers.push_back(value);
        if (key == "search") v.search.push_back(value);
        if (key == "timeout") v.timeout = std::stoi(value);
        if (key == "attempts") v.attempts = std::stoi(value);
        if (key == "ndots") v.ndots = std::stoi(value);
        if (key == "rotate") v.rotate = value == "1";
    }
    return v;
}

// Everything about a name that a restore must bring back.
struct Identity {
    bool exists = false;
    mode_t type = 0;
    // Equal inodes show that the very same file came back, not a copy with equal content.
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    std::string linkText;
    // Read through a link, so for a symlink these are the target's bytes, and empty when the
    // target is missing.
    std::string bytes;
    bool operator==(const Identity&) const = default;
};

Identity identityOf(const std::string& path) {
    Identity id;
    struct stat st {};
    // `lstat` describes a link itself rather than its target. A missing name returns the default
    // value, so two missing files compare equal.
    if (::lstat(path.c_str(), &st) != 0) return id;
    id.exists = true;
    id.type = st.st_mode & S_IFMT;
    id.inode = st.st_ino;
    id.mode = st.st_mode & 07777;
    id.uid = st.st_uid;
    if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        if (n > 0) id.linkText.assign(buf, static_cast<std::size_t>(n));
    }
    id.bytes = slurp(path);
    return id;
}

std::ostream& operator<<(std::ostream& os, const Identity& id) {
    // Only the size of the bytes is printed, as one original is 4 MiB. Type and mode are in octal,
    // and the stream goes back to decimal for the rest.
    return os << "{exists=" << id.exists << " type=" << std::oct << id.type << " mode=" << id.mode << std::dec
              << " inode=" << id.inode << " uid=" << id.uid << " link=" << id.linkText << " bytes=" << id.bytes.size()
              << "}";
}

// "." and ".." are included, which is why the expected sets in the tests name them. A directory
// that cannot be opened gives an empty set.
std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (auto* e = ::readdir(d)) out.insert(e->d_name);
        ::closedir(d);
    }
    return out;
}

std::string dirOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// A process that sets the server and dies without a word, as a killed engine does.
::testing::AssertionResult crashWhileSet(std::uint32_t index = kIndex) {
    // SIGKILL cannot be caught, so the child gets no chance to clean up. It shares the test's
    // namespaces, so the file and routes it leaves are the ones the test then sees.
    pid_t pid = ::fork();
    if (pid == 0) {
        // An Error is true when the call failed. The child then exits normally, and the check for
        // death by SIGKILL below reports a failure.
        if (SetDNS(index, "Nuvani", {kServer})) ::_exit(1);
        ::raise(SIGKILL);
        ::_exit(2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the child did not set the server (status " << status << ")";
}

// The order matters: `caseName` uses the value as an index into its table of names.
enum class Layout { File, Symlink, Mount };

class ResolvConf : public ::testing::Test {
protected:
    // Runs once for each suite built on this fixture. An ASSERT or a skip for every test is left
    // to SetUp, which looks at `why_`.
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            why_ = "needs root for its namespaces";
            return;
        }
        // A new mount namespace can still share mount events with the one it was copied from.
        // Making everything private keeps the later mounts on /etc from reaching the machine.
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = std::string("private namespaces: ") + std::strerror(errno);
            return;
        }
        // Whatever the machine runs, these tests talk to no systemd-resolved.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/nuvani-dns-test-bus", 1);
    }

    void SetUp() override {
        if (!why_.empty()) GTEST_SKIP() << why_;
        // `mkdtemp` writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/nuvani-dns-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // Set as soon as the directory exists, since TearDown takes a non-empty `work_` as the
        // sign that there is something to undo.
        work_ = tmpl;
        ASSERT_EQ(::mount("tmpfs", work_.c_str(), "tmpfs", 0, "size=64m"), 0);
        // Each test starts with an empty /etc, without a resolv.conf. Leftovers are therefore easy
        // to spot in a listing.
        ASSERT_EQ(::mount("tmpfs", "/etc", "tmpfs", 0, "size=64m"), 0);
        ::mkdir((work_ + "/run").c_str(), 0755);
        ::mkdir((work_ + "/netns").c_str(), 0755);
    }

    void TearDown() override {
        // TearDown runs after a skipped SetUp too, when nothing was mounted. The detaching
        // unmounts below work even with files open or a bind mount still inside.
        if (work_.empty()) return;
        ::umount2("/etc", MNT_DETACH);
        ::umount2(work_.c_str(), MNT_DETACH);
        ::rmdir(work_.c_str());
    }

    // Puts `bytes` where the resolver finds them in the given layout; returns the name that a
    // change replaces.
    std::string prepare(Layout layout, const std::string& bytes) {
        switch (layout) {
            case Layout::File:
                put(kConf, bytes, 0640);
                // Together with mode 0640, the unusual owner tells a restored file from one newly
                // created by root, which would belong to uid 0.
                EXPECT_EQ(::chown(kConf, 123, 45), 0);
                return kConf;
            case Layout::Symlink:
                // Relative, as resolvconf and systemd make theirs.
                put(work_ + "/run/resolv.conf", bytes);
                // The target is resolved from /etc: for a `work_` of /tmp/x it is
                // "../tmp/x/run/resolv.conf", which leads to /tmp/x/run/resolv.conf.
                EXPECT_EQ(::symlink((".." + work_ + "/run/resolv.conf").c_str(), kConf), 0);
                return kConf;
            case Layout::Mount:
                // As `ip netns exec` shows /etc/netns/<ns>/resolv.conf.
                put(work_ + "/netns/resolv.conf", bytes);
                // A bind mount of a file needs an existing file to be mounted on.
                put(kConf, "");
                EXPECT_EQ(::mount((work_ + "/netns/resolv.conf").c_str(), kConf, nullptr, MS_BIND, nullptr), 0);
                // A mount point cannot be renamed over, so the name to watch is that of the
                // mounted file in its own directory.
                return work_ + "/netns/resolv.conf";
        }
        return "";
    }

    // The file that holds the original bytes.
    std::string holder(Layout layout) const {
        if (layout == Layout::Symlink) return work_ + "/run/resolv.conf";
        if (layout == Layout::Mount) return work_ + "/netns/resolv.conf";
        return kConf;
    }

    // Empty means that the tests can run. It is static because the suite's setup fills it before
    // any fixture object exists.
    static inline std::string why_;
    std::string work_;
};

struct Original {
    const char* name;
    std::string bytes;
    // At most two, because glibc reads no more than three servers and ours takes the first place.
    // In "network_manager" the third one, 2001:db8::53, therefore drops out.
    std::vector<std::string> servers;  // what the resolver should use after ours
    std::vector<std::string> search;   // empty: not checked
    // 1 is the resolver's own default, for originals that do not set the option.
    int ndots = 1;
};

std::string garbage(std::size_t n) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

const std::vector<Original>& originals() {
    // In "cut_mid_line" the broken last entry must be gone, though `inet_aton` would take 10.1 for
    // 10.0.0.1. "empty" and "garbage" name no usable server, and the resolver's fallback for that
    // is 127.0.0.1.
    static const std::vector<Original> table = {
        {"dhcp", "domain lan\nsearch lan\nnameserver 192.168.1.1\n", {"192.168.1.1"}, {"lan"}},
        {"network_manager",
         "# Generated by NetworkManager\nsearch corp.example home.arpa\nnameserver 10.0.0.2\nnameserver 10.0.0.3\n"
         "nameserver 2001:db8::53\noptions rotate timeout:5 attempts:3 ndots:2 edns0\n",
         {"10.0.0.2", "10.0.0.3"},
         {"corp.example", "home.arpa"},
         2},
        {"resolved_stub", "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n", {"127.0.0.53"}, {}},
        {"no_final_newline", "nameserver 10.1.2.3", {"10.1.2.3"}, {}},
        {"cut_mid_line", "search lan\nnameserver 10.1.2.3\nnameserver 10.1", {"10.1.2.3"}, {"lan"}},
        {"crlf", "nameserver 10.9.9.9\r\nsearch lan\r\n", {"10.9.9.9"}, {"lan"}},
        {"scoped_ipv6_only", "nameserver fe80::1%lo\n", {"fe80::1"}, {}},
        {"empty", "", {"127.0.0.1"}, {}},
        {"garbage", garbage(4 << 20), {"127.0.0.1"}, {}},
    };
    return table;
}

class ResolvConfCases : public ResolvConf, public ::testing::WithParamInterface<std::tuple<Layout, std::size_t>> {};

// Takes one original through two rounds, a set with an orderly withdrawal and a set with a crash
// and recovery. After each, the identity and the directory listings must equal those taken at the
// start.
TEST_P(ResolvConfCases, SetWithdrawAndCrashRestoreTheOriginalExactly) {
    auto [layout, i] = GetParam();
    const Original& o = originals()[i];
    std::string path = prepare(layout, o.bytes);
    Identity before = identityOf(path);
    Identity heldBefore = identityOf(holder(layout));
    auto files = listing(dirOf(path));
    auto workFiles = listing(work_);
    // Opened before the change, this descriptor keeps the original inode, so its bytes can be
    // checked even after its name has moved.
    int fd = ::open(holder(layout).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    ASSERT_FALSE(SetDNS(kIndex, "Nuvani", {kServer}));
    std::string managed = slurp(path);
    ResolverView v = resolverView(managed);
    std::vector<std::string> want{kServer};
    want.insert(want.end(), o.servers.begin(), o.servers.end());
    EXPECT_EQ(v.servers, want) << managed;
    if (!o.search.empty()) {
        EXPECT_EQ(v.search, o.search) << managed;
    }
    EXPECT_EQ(v.ndots, o.ndots);
    EXPECT_EQ(v.timeout, 1) << "a dead first server must cost one second, not five";
    EXPECT_FALSE(v.rotate) << "rotation would send lookups past the adapter's server";
    // The original was set aside, not rewritten.
    EXPECT_EQ(readFd(fd), o.bytes);
    if (layout == Layout::Symlink) {
        EXPECT_EQ(identityOf(kConf).type, S_IFREG) << "the link is replaced, never the file it points to";
        EXPECT_EQ(identityOf(holder(layout)), heldBefore);
    }
    if (layout == Layout::Mount) {
        // ip netns exec would mount anything else in that directory over /etc as well.
        EXPECT_EQ(listing(dirOf(path)), files);
    }

    // The second call finds our own file in place. If it saved that as the original, the
    // withdrawal below would bring back the wrong bytes.
    ASSERT_FALSE(SetDNS(kIndex, "Nuvani", {kServer})) << "set twice";
    EXPECT_FALSE(SetDNS(kIndex, "Nuvani", {}));
    EXPECT_EQ(identityOf(path), before);
    // Equal listings mean that no saved copy or temporary file stays behind, either beside the
    // file or in the work directory.
    EXPECT_EQ(listing(dirOf(path)), files);
    EXPECT_EQ(listing(work_), workFiles);

    ASSERT_TRUE(crashWhileSet());
    EXPECT_EQ(resolverView(slurp(path)).servers.front(), kServer) << "the crash left the server set";
    // Recovery gets no index or server; it has to work out from what the dead process left what
    // there is to undo.
    RecoverDNS();
    EXPECT_EQ(identityOf(path), before);
    EXPECT_EQ(listing(dirOf(path)), files);
    EXPECT_EQ(listing(work_), workFiles);
    if (layout == Layout::Symlink) {
        EXPECT_EQ(identityOf(holder(layout)), heldBefore);
    }
    ::close(fd);
}

// The name may hold only letters, digits and underscores, as gtest requires. Layout::Mount with
// index 1 gives "mount_network_manager".
std::string caseName(const ::testing::TestParamInfo<std::tuple<Layout, std::size_t>>& info) {
    static const char* const layouts[] = {"file", "symlink", "mount"};
    return std::string(layouts[static_cast<int>(std::get<0>(info.param))]) + "_" +
           originals()[std::get<1>(info.param)].name;
}

// Three layouts times nine originals give 27 tests; a new row in the table joins in by itself.
INSTANTIATE_TEST_SUITE_P(Originals, ResolvConfCases,
                         ::testing::Combine(::testing::Values(Layout::File, Layout::Symlink, Layout::Mount),
                                            ::testing::Range<std::size_t>(0, originals().size())),
                         caseName);

TEST_F(ResolvConf, NoFileBeforeMeansNoFileAfter) {
    ASSERT_FALSE(SetDNS(kIndex, "Nuvani", {kServer}));
    EXPECT_EQ(resolverView(slurp(kConf)).servers, (std::vector<std::string>{kServer, "127.0.0.1"}));
    EXPECT_FALSE(SetDNS(kIndex, "Nuvani", {}));
    EXPECT_FALSE(identityOf(kConf).exists);
    ASSERT_TRUE(crashWhileSet());
    RecoverDNS();
    EXPECT_FALSE(identityOf(kConf).exists);
    EXPECT_EQ(listing("/etc"), (std::set<std::string>{".", ".."}));
}

TEST_F(ResolvConf, LinkToNothingComesBackAsTheSameLink) {
    ASSERT_EQ(::symlink("../run/systemd/resolve/stub-resolv.conf", kConf), 0);
    // The identity holds the link's own inode and text, so a new link with the same target would
    // not pass.
    Identity before = identityOf(kConf);
    ASSERT_FALSE(SetDNS(kIndex, "Nuvani", {kServer}));
    EXPECT_EQ(resolverView(slurp(kConf)).servers.front(), kServer);
    EXPECT_FALSE(SetDNS(kIndex, "Nuvani", {}));
    EXPECT_EQ(identityOf(kConf), before);
}

// A reader must see the original or the whole replacement, never an empty or half-written file.
TEST_F(ResolvConf, ReadersSeeTheWholeOldOrTheWholeNewFile) {
    std::string original = "search lan\n";
    // About 59 KB in all, so that a rewrite in place would take long enough for the reader to
    // catch it half done.
    for (int i = 0; i < 2000; ++i) original += "# line " + std::to_string(i) + " of a long comment\n";
    original += "nameserver 10.1.1.1\n";
    put(kConf, original);
    std::atomic<bool> stop{false};
    // `seen` and `missing` need no lock: only the reader touches them until `join`, and the test
    // reads them after it.
    std::set<std::string> seen;
    int missing = 0;
    std::thread reader([&] {
        while (!stop.load()) {
            int fd = ::open(kConf, O_RDONLY | O_CLOEXEC);
            // A failed open means that the name was absent for a moment, as it would be if the old
            // file were moved away before the new one took its place.
            if (fd < 0) {
                ++missing;
                continue;
            }
            std::string s = readFd(fd);
            ::close(fd);
            // The cap bounds memory if many partial versions turn up; anything above two already
            // fails the test.
            if (seen.size() < 50) seen.insert(s);
        }
    });
    for (int i = 0; i < 300; ++i) {
        ASSERT_FALSE(SetDNS(kIndex, "Nuvani", {kServer}));
        ASSERT_FALSE(SetDNS(kIndex, "Nuvani", {}));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(missing, 0);
    // One is allowed too, as a slow reader may miss a version. The limit also requires each of the
    // 300 replacements to have the same bytes.
    EXPECT_LE(seen.size(), 2u) << "only the original and one replacement can have been read";
    for (auto& s : seen) {
        if (s == original) continue;
        ResolverView v = resolverView(s);
        EXPECT_EQ(v.servers, (std::vector<std::string>{kServer, "10.1.1.1"})) << s;
        EXPECT_EQ(v.timeout, 1) << s;
    }
    EXPECT_EQ(slurp(kConf), original);
}

TEST_F(ResolvConf, AFileSomeoneElseWroteMeanwhileIsLeftAlone) {
    put(kConf, "nameserver 10.1.1.1\n");
    ASSERT_FALSE(SetDNS(kIndex, "Nuvani", {kServer}));
    // A DHCP client renews its lease and writes the file anew.
    put("/etc/resolv.conf.dhcp", "nameserver 10.7.7.7\n");
    ASSERT_EQ(::rename("/etc/resolv.conf.dhcp", kConf), 0);
    EXPECT_FALSE(SetDNS(kIndex, "Nuvani", {}));
    EXPECT_EQ(slurp(kConf), "nameserver 10.7.7.7\n");
    // The saved copy goes as well, though it was not used; left behind, it could pass for an
    // original later.
    EXPECT_EQ(listing("/etc"), (std::set<std::string>{".", "..", "resolv.conf"}));
}

TEST_F(ResolvConf, LostSavedCopyLeavesTheMachinesOwnServers) {
    put(kConf, "search lan\nnameserver 10.1.1.1\noptions ndots:3\n");
    ASSERT_FALSE(SetDNS(kIndex, "Nuvani", {kServer}));
    // Removes whatever was set aside in /etc, leaving only the replacement itself.
    for (auto& name : listing("/etc")) {
        if (name != "." && name != ".." && name != "resolv.conf") ::unlink(("/etc/" + name).c_str());
    }
    RecoverDNS();
    ResolverView v = resolverView(slurp(kConf));
    // The replacement thus has to carry enough to tell our server from the machine's own, and to
    // keep the search list and `ndots` through the recovery.
    EXPECT_EQ(v.servers, (std::vector<std::string>{"10.1.1.1"}));
    EXPECT_EQ(v.search, (std::vector<std::string>{"lan"}));
    EXPECT_EQ(v.ndots, 3);
}

TEST_F(ResolvConf, LeftoversOfACutRunDoNotStandInForTheOriginal) {
    put(kConf, "nameserver 10.1.1.1\n");
    // What a run cut short between saving and switching, or while writing, leaves behind.
    put("/etc/resolv.conf.nuvani-saved", "nameserver 10.6.6.6\n");
    put("/etc/resolv.conf.nuvani-new", "nameserv");
    RecoverDNS();
    EXPECT_EQ(slurp(kConf), "nameserver 10.1.1.1\n");
    EXPECT_EQ(listing("/etc"), (std::set<std::string>{".", "..", "resolv.conf"}));
    // The same stale copy again, now met by a set without a recovery first: it has to give way to
    // a copy of the current file, or the withdrawal would bring back 10.6.6.6.
    put("/etc/resolv.conf.nuvani-saved", "nameserver 10.6.6.6\n");
    ASSERT_FALSE(SetDNS(kIndex, "Nuvani", {kServer}));
    EXPECT_EQ(resolverView(slurp(kConf)).servers, (std::vector<std::string>{kServer, "10.1.1.1"}));
    EXPECT_FALSE(SetDNS(kIndex, "Nuvani", {}));
    EXPECT_EQ(slurp(kConf), "nameserver 10.1.1.1\n");
}

TEST_F(ResolvConf, MountOfAFileNotVisibleHereIsRefusedUntouched) {
    std::string hidden = work_ + "/hidden";
    ::mkdir(hidden.c_str(), 0755);
    ASSERT_EQ(::mount("tmpfs", hidden.c_str(), "tmpfs", 0, "size=1m"), 0);
    put(hidden + "/resolv.conf", "nameserver 10.1.1.1\n");
    put(kConf, "");
    ASSERT_EQ(::mount((hidden + "/resolv.conf").c_str(), kConf, nullptr, MS_BIND, nullptr), 0);
    // The detached tmpfs lives on through the bind mount: /etc/resolv.conf can still be read, but
    // no path leads to the file's own directory, where a replacement would have to go.
    ASSERT_EQ(::umount2(hidden.c_str(), MNT_DETACH), 0);
    auto err = SetDNS(kIndex, "Nuvani", {kServer});
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("not visible"), std::string::npos) << err.text();
    EXPECT_EQ(slurp(kConf), "nameserver 10.1.1.1\n");
    // After a refused set there is nothing to undo, so both recovery and withdrawal must leave the
    // mounted file as it is.
    RecoverDNS();
    EXPECT_FALSE(SetDNS(kIndex, "Nuvani", {}));
    EXPECT_EQ(slurp(kConf), "nameserver 10.1.1.1\n");
}

TEST_F(ResolvConf, BadInputIsAnErrorAndChangesNothing) {
    // A directory in the file's place can be neither read nor replaced as a file, and recovery
    // must leave it alone too.
    ASSERT_EQ(::mkdir(kConf, 0755), 0);
    auto err = SetDNS(kIndex, "Nuvani", {kServer});
    EXPECT_TRUE(err);
    RecoverDNS();
    EXPECT_EQ(identityOf(kConf).type, S_IFDIR);
    ::rmdir(kConf);
    put(kConf, "nameserver 10.1.1.1\n");
    EXPECT_TRUE(SetDNS(kIndex, "Nuvani", {"not-an-address"}));
    EXPECT_TRUE(SetDNS(kIndex, "Nuvani", {"fd00::53"})) << "the adapter's server is IPv4";
    EXPECT_EQ(slurp(kConf), "nameserver 10.1.1.1\n");
}

// The adapter's server must fail at once when the adapter goes, though a default route exists.
TEST_F(ResolvConf, VanishedAdaptersServerIsUnreachableUntilRecovered) {
    // veth pairs stand in for the physical link and the adapter: each needs a peer that is up.
    ASSERT_TRUE(
        sh("ip link set lo up && ip link add nvwan type veth peer name nvwanp && ip link set nvwanp up && "
           "ip addr add 203.0.113.1/24 dev nvwan && ip link set nvwan up && "
           "ip route add default via 203.0.113.2 && "
           "ip link add nvtun type veth peer name nvtunp && ip link set nvtunp up && "
           "ip addr add 198.18.0.1/16 dev nvtun && ip link set nvtun up"));
    // The loopback index used elsewhere will not do here: the route check depends on an adapter
    // that can be deleted.
    std::uint32_t index = ::if_nametoindex("nvtun");
    ASSERT_NE(index, 0u);
    // Connecting a UDP socket sends nothing; the kernel only looks up a route, so the result shows
    // at once whether the address can be reached. Returns 0 or the errno.
    auto connectsTo = [](const char* addr) {
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(53);
        ::inet_pton(AF_INET, addr, &sa.sin_addr);
        int rc = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        // Saved at once, because `close` may change errno.
        int err = errno;
        ::close(s);
        return rc == 0 ? 0 : err;
    };
    put(kConf, "nameserver 203.0.113.53\n");

    ASSERT_TRUE(crashWhileSet(index));
    EXPECT_EQ(connectsTo(kServer), 0) << "while the adapter is there its own route wins";
    ASSERT_TRUE(sh("ip link del nvtun"));
    // Deleting nvtun takes its /16 route along, and the default route through nvwan would then
    // match. The error shows that something set up with the server outlives both process and
    // adapter and blocks that path.
    EXPECT_EQ(connectsTo(kServer), EHOSTUNREACH) << "the resolver moves on when connect fails";
    // Only the adapter's server is blocked; the machine's own one stays reachable over the default
    // route.
    EXPECT_EQ(connectsTo("203.0.113.53"), 0);
    RecoverDNS();
    EXPECT_EQ(connectsTo(kServer), 0) << "after recovery the address belongs to the default route again";
    EXPECT_EQ(slurp(kConf), "nameserver 203.0.113.53\n");
}

}  // namespace
