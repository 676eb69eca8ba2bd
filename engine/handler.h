// The flows' handler: for every TCP connection and UDP association the stack terminates, decides
// who owns it and whether it is refused, goes through the phone or leaves directly, and relays
// it until both directions have ended, counting every byte and applying the speed limits.
//
// Threading: every flow is a coroutine on the engine loop; attribution and interface lookups hop
// to the worker pool and come back. No thread per flow.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/netprobe.h"
#include "engine/stack/stack.h"

namespace nuvani::engine {

class Engine;
struct appCounter;
struct ownerLimit;

inline constexpr std::size_t kRelayBuffer = 65536;
inline constexpr std::chrono::seconds kDNSIdle{15};
inline constexpr std::chrono::seconds kUDPIdle{60};
inline constexpr std::chrono::seconds kDirectUDPIdle{60};
inline constexpr std::uint16_t kDNSPort = 53;

// An address and port of a flow's endpoint. A 4-byte address is IPv4; a 16-byte one is IPv6
// unless it is IPv4-mapped, which becomes the plain IPv4 address; anything else is invalid.
struct AddrPort {
    asio::ip::address addr;
    std::uint16_t port = 0;
    bool valid = false;
};
AddrPort toAddrPort(std::span<const std::uint8_t> addr, std::uint16_t port);

// The owner string for a flow from `src`: "device:" and the address for anything but the
// adapter's own IPv4 address, otherwise the process `lookup` finds for the port, or "system".
template <class Lookup>
std::string ownerOf(const asio::ip::address& src, Lookup&& lookup);

class handler : public stack::Handler {
public:
    explicit handler(Engine* e) : e(e) {}

    void HandleTCP(std::shared_ptr<stack::TcpConn> conn) override;
    void HandleUDP(std::shared_ptr<stack::UdpConn> conn) override;

    // The owner of a flow (may read the process tables: run it on the worker pool).
    std::string owner(bool udp, const asio::ip::address& src, std::uint16_t port);

    Engine* e;

private:
    asio::awaitable<void> handleTCP(std::shared_ptr<stack::TcpConn> conn);
    asio::awaitable<void> handleUDP(std::shared_ptr<stack::UdpConn> conn);
    asio::awaitable<void> udpDirect(std::shared_ptr<stack::UdpConn> conn, AddrPort dest,
                                    std::shared_ptr<appCounter> counter);
    asio::awaitable<std::string> ownerOffLoop(bool udp, AddrPort src);
    asio::awaitable<std::optional<PhysicalInterface>> physicalOffLoop();
};

template <class Lookup>
std::string ownerOf(const asio::ip::address& src, Lookup&& lookup) {
    static const auto adapter = asio::ip::make_address_v4("198.18.0.1");
    if (!src.is_v4() || src.to_v4() != adapter) return "device:" + src.to_string();
    std::string name = lookup();
    return name.empty() ? std::string("system") : name;
}

}  // namespace nuvani::engine
