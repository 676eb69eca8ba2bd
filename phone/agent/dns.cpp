/*
 * Answers raw DNS queries on the phone, first through netd's local socket and then by plain UDP to
 * known servers. A query enters at resolve, is wrapped as a base64 text command for netd, and the
 * binary reply is parsed again after each read until it is complete or hopeless. A refusal by netd
 * is remembered in the resolver, so that later queries go straight to UDP for a while; an ordinary
 * failure costs only that query its first attempt. The server addresses come from text that
 * parseDnsServers reads, with the active default network preferred.
 */
#include "phone/agent/dns.h"

#include <cerrno>
#include <cstdio>

namespace nuvani::agent {

namespace {

constexpr auto netdTimeout = std::chrono::seconds(10);
constexpr auto udpTimeout = std::chrono::seconds(2);
constexpr auto netdRetryAfter = std::chrono::seconds(60);
// With udpTimeout of 2 s each, three silent servers hold a query for about 6 s.
constexpr std::size_t maxUdpServers = 3;
// Result and length words, then at most one frame's worth of answer.
constexpr std::size_t netdReplyMax = 8 + 65535;

// Big-endian and signed, so a negated errno keeps its sign: the bytes ff ff ff f3 read as -13.
std::int32_t be32(const std::uint8_t* p) {
    return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3]);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The addresses of "DnsAddresses: [ /10.0.0.1,/2001:db8::1 ]" in `line`, if it has that member.
std::vector<asio::ip::address> dnsAddresses(std::string_view line) {
    std::vector<asio::ip::address> out;
    std::size_t p = 0;
    constexpr std::string_view key = "DnsAddresses: [";
    // The whole member only: not "ValidatedPrivateDnsAddresses: [".
    while ((p = line.find(key, p)) != std::string_view::npos && p > 0 && line[p - 1] != ' ' && line[p - 1] != '{') p += key.size();
    if (p == std::string_view::npos) return out;
    auto rest = line.substr(p + key.size());
    // Cut at the bracket, so addresses in later members of the same line are not taken; without a
    // bracket the rest of the line is used.
    rest = rest.substr(0, rest.find(']'));
    while (!rest.empty()) {
        auto comma = rest.find(',');
        auto item = trim(rest.substr(0, comma));
        if (!item.empty() && item.front() == '/') item.remove_prefix(1);
        // Drops an interface scope: "/fe80::1%wlan0" has lost its slash above and becomes
        // "fe80::1".
        item = item.substr(0, item.find('%'));
        std::error_code ec;
        auto a = asio::ip::make_address(std::string(item), ec);  // inet_pton: literals only
        if (!ec) out.push_back(a);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace

std::string base64(std::span<const std::uint8_t> in) {
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((in.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < in.size(); i += 3) {
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (i + 1 < in.size()) v |= std::uint32_t{in[i + 1]} << 8;
        if (i + 2 < in.size()) v |= in[i + 2];
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        // Missing bytes count as zero bits in `v` and show as padding: one input byte gives two
        // symbols and "==", two give three symbols and "=".
        out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? abc[v & 63] : '=';
    }
    return out;
}

std::string resnsendCommand(std::span<const std::uint8_t> query) {
    std::string cmd = "resnsend 0 0 " + base64(query);
    // Appended as a character, the NUL counts in the string's size and is therefore sent with the
    // command.
    cmd += '\0';
    return cmd;
}

// Judges the bytes received so far, so it can be called again as they grow. The layout is a 4-byte
// result, a 4-byte length and the message; `answer` is a view into `got` and must be copied before
// that buffer goes.
NetdReply parseNetdReply(std::span<const std::uint8_t> got) {
    NetdReply r;
    if (got.size() < 4) return r;
    r.result = be32(got.data());
    if (r.result < 0) {
        r.state = NetdReply::State::Failed;
        return r;
    }
    // An rcode has 4 bits (12 with EDNS); anything larger is not this command's answer, such as
    // the text reply ("500 ... Command not recognized") of a netd without resnsend.
    if (r.result > 0xfff) {
        // Read as a number, the text "500 " is 0x35303020, far above the limit.
        r.state = NetdReply::State::Garbage;
        return r;
    }
    if (got.size() < 8) return r;
    std::int32_t n = be32(got.data() + 4);
    if (n < 12 || n > 65535) {  // no DNS message is shorter than its header
        r.state = NetdReply::State::Garbage;
        return r;
    }
    // A length of 40 needs 48 bytes in all; until then the reply is incomplete.
    if (got.size() < 8 + static_cast<std::size_t>(n)) return r;
    r.state = NetdReply::State::Answer;
    r.answer = got.subspan(8, static_cast<std::size_t>(n));
    return r;
}

// Gathers the lines first and searches them afterwards, so the default network may be named before
// or after the line describing it. The result is empty when no line has a usable address.
std::vector<asio::ip::address> parseDnsServers(std::string_view text) {
    std::string defaultNet;
    std::vector<std::string_view> ls;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto l = text.substr(0, nl);
        ls.push_back(l);
        auto t = trim(l);
        constexpr std::string_view key = "Active default network:";
        if (defaultNet.empty() && t.substr(0, key.size()) == key) defaultNet = std::string(trim(t.substr(key.size())));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    if (!defaultNet.empty() && defaultNet != "none") {
        // The closing brace matters: network 10 gives "network{10}", which does not match
        // "network{101}".
        std::string tag = "network{" + defaultNet + "}";
        for (auto l : ls)
            if (l.find("NetworkAgentInfo") != std::string_view::npos && l.find(tag) != std::string_view::npos)
                if (auto a = dnsAddresses(l); !a.empty()) return a;
    }
    // Without a default network, or with no addresses on its line, the first line that has some
    // decides.
    for (auto l : ls)
        if (auto a = dnsAddresses(l); !a.empty()) return a;
    return {};
}

asio::awaitable<std::optional<Bytes>> Resolver::resolve(Bytes query) {
    if (query.size() < 12) co_return std::nullopt;  // not a DNS message: nobody could answer it
    if (Clock::now() >= netdSkipUntil_) {
        bool refused = false;
        auto a = co_await viaNetd(query, refused);
        if (a) co_return a;
        // Other failures fall through to UDP as well, but the next query tries netd again.
        if (refused) {
            std::fprintf(stderr, "nuvani-agent: dns: netd's resolver refused; plain DNS for a while\n");
            netdSkipUntil_ = Clock::now() + netdRetryAfter;
        }
    }
    co_return co_await viaUdp(query);
}

// Returns nothing on any failure; `refused` is set only where netd looks unusable for further
// queries too, and it tells resolve to pause this path.
asio::awaitable<std::optional<Bytes>> Resolver::viaNetd(const Bytes& query, bool& refused) {
    asio::local::stream_protocol::socket s(ex_);
    Deadline guard(ex_, netdTimeout, s);
    std::error_code ec;
    co_await s.async_connect(asio::local::stream_protocol::endpoint(netdPath_), withEc(ec));
    if (ec) {
        // No socket (not Android, or a build without it) or not ours to use.
        refused = !guard.expired();
        co_return std::nullopt;
    }
    auto cmd = resnsendCommand(query);
    co_await asio::async_write(s, asio::buffer(cmd), withEc(ec));
    if (ec) co_return std::nullopt;
    s.shutdown(asio::socket_base::shutdown_send, ec);  // as libnetd_client does: the command is whole
    // Holds the largest reply the parser accepts, 8 + 65535 bytes, so it cannot fill up while more
    // is still wanted.
    Bytes got(netdReplyMax);
    std::size_t have = 0;
    while (true) {
        std::size_t n = co_await s.async_read_some(asio::buffer(got.data() + have, got.size() - have), withEc(ec));
        have += n;
        auto r = parseNetdReply({got.data(), have});
        switch (r.state) {
        case NetdReply::State::Answer: co_return Bytes(r.answer.begin(), r.answer.end());
        case NetdReply::State::Garbage: refused = true; co_return std::nullopt;
        case NetdReply::State::Failed:
            // Errors that say "not for you" rather than "this name failed".
            refused = r.result == -EPERM || r.result == -EACCES || r.result == -EOPNOTSUPP || r.result == -ENOSYS;
            co_return std::nullopt;
        case NetdReply::State::More: break;
        }
        if (ec) {
            // Closed after a partial reply, or timed out.
            refused = !guard.expired() && have > 0;
            co_return std::nullopt;
        }
    }
}

asio::awaitable<std::optional<Bytes>> Resolver::viaUdp(const Bytes& query) {
    auto servers = servers_;  // the list may be replaced while this query waits
    for (std::size_t i = 0; i < servers.size() && i < maxUdpServers; i++) {
        asio::ip::udp::endpoint to(servers[i], 53);
        asio::ip::udp::socket s(ex_);
        std::error_code ec;
        s.open(to.protocol(), ec);
        // On a connected socket the kernel delivers only this server's datagrams, and an
        // unreachable port can show up as a receive error, which moves on to the next server
        // without waiting out the deadline.
        if (!ec) s.connect(to, ec);
        if (ec) continue;
        co_await s.async_send(asio::buffer(query), withEc(ec));
        if (ec) continue;
        // One deadline covers the whole receive loop, so stray datagrams do not extend the wait
        // for this server.
        Deadline guard(ex_, udpTimeout, s);
        Bytes answer(65535);
        while (true) {
            std::size_t n = co_await s.async_receive(asio::buffer(answer), withEc(ec));
            if (ec) break;
            // The same transaction id: anything else is a stray or a spoof.
            if (n >= 12 && answer[0] == query[0] && answer[1] == query[1]) {
                answer.resize(n);
                co_return answer;
            }
        }
    }
    co_return std::nullopt;
}

}  // namespace nuvani::agent
