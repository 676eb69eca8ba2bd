#include "platform/linux/resolvconf.h"

#include <arpa/inet.h>

#include <algorithm>

namespace nuvani::platform {
namespace {

constexpr std::string_view kMarker = "# Written by Nuvani while the PC uses the phone's mobile data; do not edit.";
constexpr std::string_view kNothingBefore =
    "# There was no file here before; Nuvani removes this one when it stops or starts again.";
constexpr std::string_view kOwnServers =
    "# The machine's own servers follow, so names resolve even if Nuvani ends without restoring the file.";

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

bool ours(std::string_view option) {
    return option == "rotate" || option.substr(0, 8) == "timeout:" || option.substr(0, 9) == "attempts:";
}

void appendUnique(std::vector<std::string>& list, std::string_view item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

std::string render(const std::vector<std::string>& servers, const ResolvConf& own,
                   const std::vector<std::string>& head) {
    std::string out;
    for (auto& h : head) out += h + "\n";
    for (auto& s : servers) out += "nameserver " + s + "\n";
    out += std::string(kOwnServers) + "\n";
    std::vector<std::string> theirs = own.Servers;
    if (theirs.empty()) theirs.push_back(kResolverDefaultServer);
    std::size_t room = kResolverMaxServers > servers.size() ? kResolverMaxServers - servers.size() : 0;
    for (auto& s : theirs) {
        if (room == 0) break;
        if (std::find(servers.begin(), servers.end(), s) != servers.end()) continue;
        out += "nameserver " + s + "\n";
        --room;
    }
    for (auto& l : own.Lines) out += l + "\n";
    return out;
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

bool isManagedResolvConf(std::string_view text) {
    return text.substr(0, kMarker.size()) == kMarker && (text.size() == kMarker.size() || text[kMarker.size()] == '\n');
}

bool managedReplacedNothing(std::string_view text) {
    if (!isManagedResolvConf(text)) return false;
    bool found = false;
    eachLine(text, [&](std::string_view line) { found = found || line == kNothingBefore; });
    return found;
}

std::string managedResolvConf(const std::vector<std::string>& servers, const std::optional<std::string>& original,
                              bool hadFile, const std::string& savedName) {
    ResolvConf own = original ? parseResolvConf(*original) : ResolvConf{};
    std::vector<std::string> head{std::string(kMarker)};
    head.push_back(hadFile ? "# The file it replaced is kept as " + savedName +
                                 " and returns when Nuvani stops or starts again."
                           : std::string(kNothingBefore));
    std::vector<std::string> options;
    for (auto& o : own.Options) {
        if (!ours(o)) appendUnique(options, o);
    }
    for (auto o : fields(kFallThroughOptions)) appendUnique(options, o);
    std::string line = "options";
    for (auto& o : options) line += " " + o;
    own.Lines.push_back(line);
    return render(servers, own, head);
}

std::string unmanagedResolvConf(std::string_view managed) {
    // Everything after the adapter's servers came from the machine's own file (and the options
    // that make the resolver fall through, which do no harm there).
    std::string theirs;
    bool after = false;
    eachLine(managed, [&](std::string_view line) {
        if (after) theirs.append(line).append("\n");
        after = after || line == kOwnServers;
    });
    ResolvConf rc = parseResolvConf(theirs);
    std::string out;
    for (auto& s : rc.Servers) out += "nameserver " + s + "\n";
    for (auto& l : rc.Lines) out += l + "\n";
    std::string opts;
    for (auto& o : rc.Options) {
        if (!ours(o)) opts += " " + o;
    }
    if (!opts.empty()) out += "options" + opts + "\n";
    return out;
}

}  // namespace nuvani::platform
