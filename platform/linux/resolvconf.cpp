#include "platform/linux/resolvconf.h"

#include <arpa/inet.h>

#include <algorithm>

namespace nuvani::platform {
namespace {

bool printable(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return c == '\t' || (u >= 0x20 && u < 0x7f);
    });
}

// glibc's test: the keyword, then a blank.
bool keyword(std::string_view line, std::string_view word) {
    return line.size() > word.size() && line.substr(0, word.size()) == word &&
           (line[word.size()] == ' ' || line[word.size()] == '\t');
}

std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// An IPv4 address, or an IPv6 address with an optional "%scope", as the resolver takes them.
bool serverAddress(std::string_view text) {
    std::string a(text.substr(0, text.find('%')));
    unsigned char buf[16];
    if (inet_pton(AF_INET, a.c_str(), buf) == 1) return a.size() == text.size();
    if (inet_pton(AF_INET6, a.c_str(), buf) != 1) return false;
    return a.size() == text.size() || a.size() + 1 < text.size();
}

// Calls fn for each line without its end ("\n" or "\r\n"); the last line may lack one.
template <class F>
void eachLine(std::string_view text, F&& fn) {
    text = text.substr(0, kResolvConfReadLimit);
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        fn(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

}  // namespace

ResolvConf parseResolvConf(std::string_view text) {
    ResolvConf rc;
    eachLine(text, [&](std::string_view line) {
        if (line.empty() || line[0] == '#' || line[0] == ';' || !printable(line)) return;
        if (keyword(line, "nameserver")) {
            auto f = fields(line.substr(10));
            if (!f.empty() && serverAddress(f[0])) rc.Servers.emplace_back(f[0]);
        } else if (keyword(line, "search") || keyword(line, "domain") || keyword(line, "sortlist")) {
            rc.Lines.emplace_back(line);
        } else if (keyword(line, "options")) {
            for (auto o : fields(line.substr(7))) rc.Options.emplace_back(o);
        }
    });
    return rc;
}


namespace {

std::string_view withoutScope(std::string_view s) { return s.substr(0, s.find('%')); }

bool loopback(std::string_view server) {
    std::string a(withoutScope(server));
    unsigned char b[16];
    if (inet_pton(AF_INET, a.c_str(), b) == 1) return b[0] == 127;
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return inet_pton(AF_INET6, a.c_str(), b) == 1 && std::equal(b, b + 16, one);
}

// fe80::/10: reachable only through the link its scope names, which the resolver binds to.
bool linkLocal6(std::string_view server) {
    std::string a(withoutScope(server));
    unsigned char b[16];
    return inet_pton(AF_INET6, a.c_str(), b) == 1 && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (auto& s : list) out += (out.empty() ? "" : ", ") + s;
    return out;
}

}  // namespace

bool namesLoopbackServer(const ResolvConf& rc) {
    return rc.Servers.empty() || std::any_of(rc.Servers.begin(), rc.Servers.end(), [](auto& s) { return loopback(s); });
}

DNSPlan planDNS(const ResolvConf& rc, bool resolvedRunning) {
    DNSPlan plan;
    std::vector<std::string> local, scoped;
    for (auto& s : rc.Servers) {
        if (loopback(s)) {
            local.push_back(s);
        } else if (linkLocal6(s)) {
            scoped.push_back(s);
        } else if (std::find(plan.Servers.begin(), plan.Servers.end(), s) == plan.Servers.end()) {
            plan.Servers.push_back(s);
        }
    }
    std::vector<std::string> problems;
    if (rc.Servers.empty()) {
        if (resolvedRunning)
            plan.Resolved = true;
        else
            problems.push_back(std::string("/etc/resolv.conf names no DNS server, so programs ask ") +
                               kResolverDefaultServer + ", which nothing sends through the phone");
    } else if (!local.empty()) {
        if (resolvedRunning)
            plan.Resolved = true;
        else
            problems.push_back("the local DNS server " + joined(local) +
                               " is not systemd-resolved, and its own queries do not go through the phone");
    }
    if (!scoped.empty())
        problems.push_back("the link-local DNS server " + joined(scoped) +
                           " is reached only through its own network, not through the phone");
    for (auto& p : problems) plan.Problem += (plan.Problem.empty() ? "" : "; ") + p;
    return plan;
}
}  // namespace nuvani::platform
