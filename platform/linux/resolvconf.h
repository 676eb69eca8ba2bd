// The text of resolv.conf: what a file asks of the resolver, and the file that takes its place
// while the adapter's DNS server is in use. Pure functions over text; dns.cpp does the file work.
//
// The replacement lists the adapter's servers first and the machine's own after them, with a short
// timeout, so that a process which dies without putting the original back leaves a resolver that
// falls through to the machine's own servers within a second or two instead of failing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvani::platform {

// What a resolv.conf asks for, as glibc reads it. Lines the resolver would not understand (and
// bytes that are not printable text) are left out.
struct ResolvConf {
    std::vector<std::string> Servers;  // valid nameserver addresses, in file order
    std::vector<std::string> Lines;    // "search", "domain" and "sortlist" lines, verbatim
    std::vector<std::string> Options;  // the tokens of every "options" line, in order
};

// Only this much of a file is read: more is not a resolv.conf anyone wrote on purpose.
inline constexpr std::size_t kResolvConfReadLimit = 64 * 1024;
// glibc and musl use the first three servers and ignore the rest.
inline constexpr std::size_t kResolverMaxServers = 3;
// What the resolver uses when a file names no server.
inline constexpr const char* kResolverDefaultServer = "127.0.0.1";
// The timeout and attempts of the replacement: one second at a dead first server before the next
// is asked. (A second round would double that wherever glibc goes round again after an empty
// answer, as it does for AAAA questions and search domains.)
inline constexpr const char* kFallThroughOptions = "timeout:1 attempts:1";

ResolvConf parseResolvConf(std::string_view text);

// Whether `text` is a replacement this module wrote.
bool isManagedResolvConf(std::string_view text);
// Whether a replacement says that no file was there before it.
bool managedReplacedNothing(std::string_view text);

// The replacement for `original` (nullopt: there was no file, or only a link to nothing) that
// lists `servers` first. `savedName` is where the original is kept, for whoever reads the file;
// `hadFile` says whether something (a file or a link) stood in the place before.
std::string managedResolvConf(const std::vector<std::string>& servers, const std::optional<std::string>& original,
                              bool hadFile, const std::string& savedName);

// A replacement without the adapter's servers: the machine's own servers, search list and
// options, for when the saved original has been lost.
std::string unmanagedResolvConf(std::string_view managed);

}  // namespace nuvani::platform
