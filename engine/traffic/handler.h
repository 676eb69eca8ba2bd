// The flows' handler: for every TCP connection and UDP association the stack terminates, decides
// who owns it and whether it is refused, goes through the phone or leaves directly, and relays
// it until both directions have ended, counting every byte and applying the speed limits.
//
// A flow through the phone is tied to the tunnel client it uses: when the engine lets that client
// go, the flow ends at once, whatever it is doing (opening, relaying, waiting on a limit).
//
// Threading: every flow is a coroutine on the engine loop; the socket-table reads of attribution
// and the interface lookups hop to the worker pool and come back. No thread per flow.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/traffic/adapteraddr.h"
#include "engine/traffic/flowlog.h"
#include "engine/traffic/netprobe.h"
#include "engine/stack/stack.h"
#include "engine/link/tunnel.h"

namespace nuvani::engine {

class Engine;
class ownerQueue;
struct appCounter;
struct ownerLimit;
struct ownerCounter;

inline constexpr std::size_t kRelayBuffer = 65536;
inline constexpr std::chrono::seconds kDNSIdle{15};
inline constexpr std::chrono::seconds kUDPIdle{60};
inline constexpr std::chrono::seconds kDirectUDPIdle{60};
inline constexpr std::uint16_t kDNSPort = 53;
// An echo association (one program pinging one host) ends after this long without a request or
// a reply.
inline constexpr std::chrono::seconds kEchoIdle{10};
// Echo requests waiting to be sent on one association; more are dropped, as a flood would be.
inline constexpr std::size_t kEchoQueue = 32;

// An address and port of a flow's endpoint. A 4-byte address is IPv4; a 16-byte one is IPv6
// unless it is IPv4-mapped, which becomes the plain IPv4 address; anything else is invalid.
struct AddrPort {
    asio::ip::address addr;
    std::uint16_t port = 0;
    bool valid = false;
};
AddrPort toAddrPort(std::span<const std::uint8_t> addr, std::uint16_t port);

// The owner string for a flow from `src`: "device:" and the address for anything but the
// adapter's own addresses (IPv4 and IPv6: the PC itself), otherwise the process `lookup` finds
// for the flow's socket, or "system".
template <class Lookup>
std::string ownerOf(const asio::ip::address& src, Lookup&& lookup);

class flowTie;

// The flows that may still use each tunnel client, so that taking a client away ends them all
// at once: a phone that froze neither answers nor closes its streams, and nothing else would end
// them. Loop thread only.
class flowTies {
public:
    // Ends every flow tied to `client`; flows tied to it later are not affected.
    void cut(const Client* client);

private:
    friend class flowTie;
    void add(flowTie* t);
    void remove(flowTie* t);

    std::unordered_map<const Client*, std::unordered_set<flowTie*>> byClient_;
};

// One flow's hold on the client it uses, registered from its construction until release or
// destruction. The flow keeps the client and the stack's connection alive meanwhile, so the
// client's address stays its key. A cut first ends the connection (a reset for TCP, so that the
// application cannot take a cut reply for a whole one), then wakes the flow.
class flowTie {
public:
    flowTie(flowTies& all, const Client* client, asio::any_io_executor ex, stack::TcpConn* tcp, stack::UdpConn* udp);
    ~flowTie();
    flowTie(const flowTie&) = delete;
    flowTie& operator=(const flowTie&) = delete;

    // The flow goes on without the client (a direct flow): taking the client away leaves it be.
    void release();
    // Returns once the client has been taken away, or when the wait is cancelled.
    asio::awaitable<void> cut();
    // The client was taken away: whatever fails from now on is no failure of the tunnel.
    bool isCut() const { return cut_; }

private:
    friend class flowTies;
    flowTies& all_;
    const Client* client_;
    stack::TcpConn* tcp_;
    stack::UdpConn* udp_;
    bool held_ = false;
    bool cut_ = false;
    stack::Signal signal_;
};

class handler : public stack::Handler {
public:
    // Needs the engine's loop, workers and policy in place.
    explicit handler(Engine* e);
    ~handler() override;

    void HandleTCP(std::shared_ptr<stack::TcpConn> conn) override;
    void HandleUDP(std::shared_ptr<stack::UdpConn> conn) override;
    // Echo requests go to the phone, one association per source, destination and identifier;
    // with no phone, or one that cannot ping, they go unanswered.
    void HandleEcho(stack::EchoRequest req) override;

    // Ends every flow that runs over `client`, or is still opening through it: the TCP
    // connections are reset, the UDP associations forgotten. Direct flows stay. Loop thread only.
    void endFlowsOf(const Client* client) { ties_.cut(client); }
    // TCP and UDP flows from their first packet to their end, the ones still opening included
    // (which the engine's active counters leave out). Loop thread only.
    std::int64_t flowsRunning() const { return running_; }
    // The most flows that ran at once since the last call. Loop thread only.
    std::int64_t takeFlowsHighest() { return std::exchange(highest_, running_); }

    Engine* e;

private:
    template <class Conn>
    using flowBody = asio::awaitable<void> (handler::*)(std::shared_ptr<Conn>, std::shared_ptr<Client>, flowTie&);
    // Runs `body` for a new flow, tied to the phone's client of the moment, and closes the flow's
    // connection when it ends or the client is taken away.
    template <class Conn>
    asio::awaitable<void> tiedFlow(std::shared_ptr<Conn> conn, flowBody<Conn> body);
    asio::awaitable<void> tcpFlow(std::shared_ptr<stack::TcpConn> conn, std::shared_ptr<Client> client, flowTie& tie);
    asio::awaitable<void> udpFlow(std::shared_ptr<stack::UdpConn> conn, std::shared_ptr<Client> client, flowTie& tie);
    asio::awaitable<void> udpDirect(std::shared_ptr<stack::UdpConn> conn, AddrPort dest,
                                    std::shared_ptr<appCounter> counter);
    struct echoFlow;
    asio::awaitable<void> echoRun(std::shared_ptr<echoFlow> f, std::shared_ptr<Client> client);
    asio::awaitable<void> echoRelay(std::shared_ptr<echoFlow> f, std::shared_ptr<Client> client);
    asio::awaitable<std::string> ownerOffLoop(bool udp, AddrPort src, AddrPort dst);
    // Names the owner of a flow that went ahead without it, and hands it the flow's counts.
    asio::awaitable<void> attributeLater(std::shared_ptr<ownerCounter> counter, AddrPort src, AddrPort dst);
    asio::awaitable<std::optional<PhysicalInterface>> physicalOffLoop();

    flowTies ties_;
    std::int64_t running_ = 0, highest_ = 0;
    FlowLog log_;
    std::unique_ptr<ownerQueue> owners_;  // null without a process resolver
    std::unordered_map<std::string, std::shared_ptr<echoFlow>> echoes_;  // by echoKey
};

template <class Lookup>
std::string ownerOf(const asio::ip::address& src, Lookup&& lookup) {
    if (!isAdapterAddress(src)) return "device:" + src.to_string();
    std::string name = lookup();
    return name.empty() ? std::string("system") : name;
}

}  // namespace nuvani::engine
