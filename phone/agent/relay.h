// The agent's end of the tunnel: it accepts the PC's connections (an abstract Unix socket or
// loopback TCP, reached through adb's forward), reads each open request, checks the token and
// serves the kind exactly as the companion app does: TCP raw and framed (with early bytes),
// UDP datagrams, DNS to the PC's DNS address, ICMP echo and the control channel.
//
// Threading: one io_context, one thread. Every connection is a coroutine on it; a flow holds one
// bounded buffer per direction and reads again only once the last read has been written.
#pragma once

#include <asio.hpp>
#include <array>
#include <functional>
#include <optional>
#include <string>

#include "engine/link/wire.h"
#include "phone/agent/dns.h"
#include "phone/agent/io.h"
#include "phone/agent/probe.h"

namespace nuvani::agent {

struct RelayConfig {
    std::array<std::uint8_t, engine::tokenSize> token{};
    // The PC keeps pooled connections up to 90 s before it sends their request.
    Clock::duration idleBeforeRequest = std::chrono::seconds(120);
    // Once a request has begun it must be complete within the PC's own open deadline.
    Clock::duration requestDeadline = std::chrono::seconds(12);
    Clock::duration connectTimeout = std::chrono::seconds(10);
    Clock::duration udpIdle = std::chrono::seconds(60);
    Clock::duration dnsIdle = std::chrono::seconds(30);
    // The PC pings every 2 s; a control channel silent this long is gone.
    Clock::duration controlIdle = std::chrono::seconds(30);
    Clock::duration statusEvery = std::chrono::seconds(2);
    Clock::duration echoTimeout = std::chrono::seconds(3);
};

class Relay {
public:
    Relay(asio::any_io_executor ex, RelayConfig cfg, const StatusReader& status, Resolver& dns);

    // Binds the listener: loopback TCP (port 0 picks one) or an abstract Unix socket. The error
    // text on failure.
    std::optional<std::string> listenTcp(std::uint16_t port);
    std::optional<std::string> listenAbstract(const std::string& name);
    // Where it listens, for the ready line: "tcp:127.0.0.1:<port>" or "localabstract:<name>".
    const std::string& where() const { return where_; }

    void start();
    // Stops accepting; flows end with the io_context.
    void stop();

    // Called with the number of open control channels whenever it changes.
    std::function<void(int)> onControls;

private:
    struct Conn;
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> serve(asio::generic::stream_protocol::socket s);
    asio::awaitable<void> refuse(asio::generic::stream_protocol::socket& s, std::uint8_t status);
    asio::awaitable<void> tcpFlow(asio::generic::stream_protocol::socket s, const engine::ParsedOpen& req, bool framed);
    asio::awaitable<void> udpFlow(asio::generic::stream_protocol::socket s, const engine::ParsedOpen& req);
    asio::awaitable<void> dnsFlow(asio::generic::stream_protocol::socket s);
    asio::awaitable<void> echoFlow(asio::generic::stream_protocol::socket s, const engine::ParsedOpen& req);
    asio::awaitable<void> controlFlow(asio::generic::stream_protocol::socket s);

    asio::any_io_executor ex_;
    RelayConfig cfg_;
    const StatusReader& status_;
    Resolver& dns_;
    asio::basic_socket_acceptor<asio::generic::stream_protocol> acceptor_;
    std::string where_;
    int controls_ = 0;
    int receiveBuffer_ = 0;  // the PC's "tune"; 0 keeps the system's
    std::uint64_t nextId_ = 1;
};

// The status byte for a failed connect, from the error the system reported.
std::uint8_t statusFor(const std::error_code& ec, bool timedOut);

}  // namespace nuvani::agent
