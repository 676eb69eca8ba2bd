// DNS for the PC's queries to its DNS address: answered by the phone's own resolver (netd, through
// its dnsproxyd socket and the "resnsend" command of Android 10 and later, so Private DNS and the
// per-network servers apply), else by plain UDP to the servers `dumpsys connectivity` names.
//
// Threading: the Resolver runs on the agent's loop; the parsers are pure.
#pragma once

#include <asio.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "phone/agent/io.h"

namespace nuvani::agent {

inline constexpr const char* dnsproxydPath = "/dev/socket/dnsproxyd";

// The command libnetd_client sends: "resnsend <netid> <flags> <base64 query>" and a NUL. Net id 0
// asks for the caller's default network.
std::string resnsendCommand(std::span<const std::uint8_t> query);

std::string base64(std::span<const std::uint8_t> in);

// netd's reply: a 4-byte big-endian result (a negative errno, or the answer's rcode), then for an
// rcode a 4-byte big-endian length and the raw answer.
struct NetdReply {
    enum class State { More, Answer, Failed, Garbage } state = State::More;
    int result = 0;  // the rcode, or the negative errno when Failed
    std::span<const std::uint8_t> answer;
};
// Reads the reply out of everything received so far.
NetdReply parseNetdReply(std::span<const std::uint8_t> got);

// The DNS servers of the default network in `dumpsys connectivity`'s text, literal addresses only
// (no name is ever resolved); the first network that lists any when the default is not found.
std::vector<asio::ip::address> parseDnsServers(std::string_view text);

class Resolver {
public:
    Resolver(asio::any_io_executor ex, std::string netdPath) : ex_(std::move(ex)), netdPath_(std::move(netdPath)) {}

    void setServers(std::vector<asio::ip::address> servers) { servers_ = std::move(servers); }
    const std::vector<asio::ip::address>& servers() const { return servers_; }

    // The raw answer to a raw query, or nothing when no resolver answered (the PC's stub retries,
    // as it would after a lost datagram).
    asio::awaitable<std::optional<Bytes>> resolve(Bytes query);

private:
    asio::awaitable<std::optional<Bytes>> viaNetd(const Bytes& query, bool& refused);
    asio::awaitable<std::optional<Bytes>> viaUdp(const Bytes& query);

    asio::any_io_executor ex_;
    std::string netdPath_;
    std::vector<asio::ip::address> servers_;
    // A phone whose netd lacks the command (or the socket) is not asked again for a while.
    Clock::time_point netdSkipUntil_{};
};

}  // namespace nuvani::agent
