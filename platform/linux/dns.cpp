// The DNS server of the adapter. Where systemd-resolved answers the machine's queries (its stub
// 127.0.0.53 in /etc/resolv.conf), the link gets the servers and the routing domain "~." over
// sd-bus, and reverting the link withdraws them. Elsewhere /etc/resolv.conf itself is managed: the
// original lines are kept inside the managed file, so a withdrawal, or the next start after a
// crash, puts them back exactly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/netcfg.h"

namespace nuvani::platform {
namespace {

constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr const char* kMarker = "# nuvani: managed while the phone is in use; the original follows";
constexpr const char* kOriginal = "#nuvani-orig:";

std::mutex dnsMu;

bool readFile(const std::string& path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    out = s.str();
    return true;
}

// In place: /etc/resolv.conf may be a bind mount (network namespaces) that a rename cannot replace.
base::Error writeFile(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return base::Error::Errno("open " + path, errno);
    std::size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return base::Error::Errno("write " + path, err);
        }
        off += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    return {};
}

bool isManaged(const std::string& text) { return text.rfind(kMarker, 0) == 0; }

// The original file kept inside a managed one.
std::string originalOf(const std::string& managed) {
    std::istringstream in(managed);
    std::string line, out;
    std::size_t plen = std::string(kOriginal).size();
    while (std::getline(in, line)) {
        if (line.rfind(kOriginal, 0) == 0) out += line.substr(plen) + "\n";
    }
    return out;
}

bool usesResolved() {
    std::string text;
    if (!readFile(kResolvConf, text)) return false;
    if (isManaged(text)) return false;
    return text.find("127.0.0.53") != std::string::npos && ::access("/run/systemd/resolve", F_OK) == 0;
}

base::Error resolvedSet(std::uint32_t index, const std::vector<std::string>& servers) {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) return base::Error::Errno("connect to the system bus", -r);
    sd_bus_error berr = SD_BUS_ERROR_NULL;
    auto fail = [&](const char* what, int rc) {
        std::string msg = berr.message ? berr.message : "";
        auto e = msg.empty() ? base::Error::Errno(what, -rc) : base::errorf("%s: %s", what, msg);
        sd_bus_error_free(&berr);
        sd_bus_unref(bus);
        return e;
    };
    constexpr const char* dest = "org.freedesktop.resolve1";
    constexpr const char* path = "/org/freedesktop/resolve1";
    constexpr const char* iface = "org.freedesktop.resolve1.Manager";
    if (servers.empty()) {
        r = sd_bus_call_method(bus, dest, path, iface, "RevertLink", &berr, nullptr, "i", static_cast<int>(index));
        if (r < 0) return fail("RevertLink", r);
        sd_bus_unref(bus);
        return {};
    }
    sd_bus_message* m = nullptr;
    r = sd_bus_message_new_method_call(bus, &m, dest, path, iface, "SetLinkDNS");
    if (r >= 0) r = sd_bus_message_append(m, "i", static_cast<int>(index));
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
    for (auto& s : servers) {
        std::uint8_t a[4];
        if (inet_pton(AF_INET, s.c_str(), a) != 1) continue;
        if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iay");
        if (r >= 0) r = sd_bus_message_append(m, "i", AF_INET);
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', a, sizeof a);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_call(bus, m, 0, &berr, nullptr);
    sd_bus_message_unref(m);
    if (r < 0) return fail("SetLinkDNS", r);
    // "~." makes the link the route for every name, not only for a search domain.
    r = sd_bus_call_method(bus, dest, path, iface, "SetLinkDomains", &berr, nullptr, "ia(sb)", static_cast<int>(index),
                           1, ".", 1);
    if (r < 0) return fail("SetLinkDomains", r);
    r = sd_bus_call_method(bus, dest, path, iface, "SetLinkDefaultRoute", &berr, nullptr, "ib", static_cast<int>(index), 1);
    if (r < 0) return fail("SetLinkDefaultRoute", r);
    sd_bus_unref(bus);
    return {};
}

base::Error fileRestore() {
    std::string text;
    if (!readFile(kResolvConf, text) || !isManaged(text)) return {};
    return writeFile(kResolvConf, originalOf(text));
}

base::Error fileSet(const std::vector<std::string>& servers) {
    std::string text;
    readFile(kResolvConf, text);
    std::string original = isManaged(text) ? originalOf(text) : text;
    std::string out = std::string(kMarker) + "\n";
    for (auto& s : servers) out += "nameserver " + s + "\n";
    std::istringstream in(original);
    std::string line;
    while (std::getline(in, line)) out += std::string(kOriginal) + line + "\n";
    return writeFile(kResolvConf, out);
}

}  // namespace

base::Error SetDNS(std::uint32_t index, const std::string& name, const std::vector<std::string>& servers) {
    (void)name;
    std::lock_guard lock(dnsMu);
    if (usesResolved()) return resolvedSet(index, servers);
    if (servers.empty()) return fileRestore();
    return fileSet(servers);
}

void RecoverDNS() {
    std::lock_guard lock(dnsMu);
    (void)fileRestore();
}

}  // namespace nuvani::platform
