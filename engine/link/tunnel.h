// The way to the phone app for one session cycle: a queue of connections opened ahead of need to
// the local end of the adb forward, and the open handshake (request, one status byte).
//
// Threading: a Client runs its filler on the executor it was made with. Open may be called from
// any thread and any executor at the same time; it runs on the caller's executor and returns a
// socket bound to that executor (the engine's loop, the session's context), positioned after the
// status byte, with no deadline.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/token.h"
#include "engine/link/wire.h"

namespace nuvani::engine {

// The status byte's arrival for an open whose first bytes ride behind the request: `timer` is
// cancelled and `done` set when the status came or the attempt ended without it.
struct OpenAnswer {
    explicit OpenAnswer(asio::any_io_executor ex) : timer(std::move(ex)) {
        timer.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer timer;
    bool done = false;
};

// Sends a flow's first bytes behind its open request while the phone connects.
class EarlySender {
public:
    virtual ~EarlySender() = default;
    // Writes whole frames of the flow's bytes, from its first byte on, to `s` until `answer` is
    // done or a write fails, and returns how many payload bytes it wrote. Called once for each
    // attempt; nothing it sent counts as delivered until the phone accepted that attempt.
    virtual asio::awaitable<std::size_t> send(asio::ip::tcp::socket& s, OpenAnswer& answer) = 0;
};

// A TCP flow opened through the phone: its connection (after the status byte), the kind the
// phone took, and for TCPEarly the payload bytes the accepted attempt carried.
struct OpenedTCP {
    asio::ip::tcp::socket sock;
    FlowKind kind = FlowKind::TCP;
    std::size_t early = 0;
};

class Client {
public:
    virtual ~Client() = default;

    // Opens a flow of `kind` to `dest` (ignored for Control). An error is a "tunnel closed" error,
    // a connect error, a StatusError from the phone or the last I/O error after two attempts.
    virtual asio::awaitable<base::Result<asio::ip::tcp::socket>> Open(FlowKind kind, asio::ip::tcp::endpoint dest) = 0;

    // False once the phone answered "bad request" to a TCPFramed open: from then on TCP flows of
    // this client use plain TCP.
    virtual bool FramedTCP() const = 0;

    // Opens a TCP flow with the best kind this phone app takes: TCPEarly with `early` sending
    // the first bytes (when given), else TCPFramed, else TCP. A "bad request" answer to one
    // kind moves this client to the next for good. Errors are Open's.
    virtual asio::awaitable<base::Result<OpenedTCP>> OpenTCP(asio::ip::tcp::endpoint dest, EarlySender* early) {
        (void)early;
        FlowKind kind = FramedTCP() ? FlowKind::TCPFramed : FlowKind::TCP;
        auto r = co_await Open(kind, dest);
        if (!r) co_return r.error();
        co_return OpenedTCP{std::move(*r), kind == FlowKind::TCPFramed && FramedTCP() ? kind : FlowKind::TCP, 0};
    }

    // Stops the filler and closes queued connections; idempotent, callable from any thread.
    virtual void Close() = 0;
};

// A client for the adb forward at `addr` ("127.0.0.1:" and the local port) with the cycle's token.
// Its filler starts at once on `ex` and keeps 12 connections ready until Close (or the last
// reference goes away).
std::shared_ptr<Client> NewClient(asio::any_io_executor ex, const std::string& addr, const base::Token& token);

}  // namespace nuvani::engine
