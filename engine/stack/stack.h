// The user-space TCP/IP stack on the engine loop: lwIP over the TUN device. It terminates every
// TCP connection and UDP association that arrives on the adapter, whatever its destination, and
// hands each new one to the Handler as a flow object with its endpoint identity.
//
// Threading: everything here runs on the loop's thread (the io_context given to Create); lwIP is
// never touched from anywhere else. Flow objects are used by coroutines on that loop.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "engine/stack/echo.h"
#include "platform/tun.h"
#include "platform/tunwait.h"

struct tcp_pcb;
struct pbuf;

namespace nuvani::engine::stack {

struct StackAccess;

// The bytes the stack may hold for all flows together (see SetBufferBudget).
inline constexpr std::size_t kDefaultBufferBudget = 64 * 1024 * 1024;
// Sets the budget for the bytes every flow's buffers hold together: received from applications
// and not yet relayed, and written to them and not yet acknowledged. Past half of it windows
// shrink, down to a floor per flow that keeps each one moving. Any thread.
void SetBufferBudget(std::size_t bytes);
// The bytes held now, against that budget. Any thread.
std::size_t BufferedBytes();

// One end of a flow: the raw address bytes (4 or 16) as the stack saw them, and the port.
struct Endpoint {
    std::uint8_t addr[16]{};
    std::size_t len = 0;
    std::uint16_t port = 0;
};

// Wakes one waiting coroutine of the loop. Waiters re-check their condition after every wake, so
// a notify with nobody waiting is simply lost.
class Signal {
public:
    explicit Signal(asio::any_io_executor ex) : timer_(ex) { timer_.expires_at(asio::steady_timer::time_point::max()); }
    asio::awaitable<void> wait();
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

// A TCP connection that the stack accepted. The application side is "the stack's connection" of
// the relay: bytes it sent are read here, bytes written here go to it.
class TcpConn {
public:
    TcpConn(asio::any_io_executor ex, tcp_pcb* pcb, std::uint64_t id);
    ~TcpConn();
    TcpConn(const TcpConn&) = delete;
    TcpConn& operator=(const TcpConn&) = delete;

    std::uint64_t id;
    Endpoint local;   // the destination the application addressed
    Endpoint remote;  // the application's own source

    // --- from the application ---
    // Waits until more than `beyond` bytes are queued, the application finished sending, or the
    // connection failed; returns early when the waiting coroutine is cancelled.
    asio::awaitable<void> waitReadable(std::size_t beyond = 0);
    // Up to `max` queued bytes from the `from`th on, as buffers into the stack's own packets (no
    // copy); valid until consume.
    std::size_t peek(std::size_t max, std::vector<asio::const_buffer>& out, std::size_t from = 0) const;
    // Drops `n` bytes from the front and opens the window by as much: the application may send
    // again only as the bytes leave.
    void consume(std::size_t n);
    std::size_t queued() const { return queued_; }
    // The application sent FIN and everything before it has been consumed.
    bool finished() const { return finRecv_ && queued_ == 0; }
    // The application sent FIN: nothing joins the queued bytes any more.
    bool finReceived() const { return finRecv_; }

    // --- to the application ---
    // Waits until there is room to write (or the connection failed).
    asio::awaitable<void> waitWritable();
    std::size_t writable() const;
    // Copies `data` into the send queue (at most writable() bytes are taken) and returns the count.
    [[nodiscard]] std::size_t write(std::span<const std::uint8_t> data);
    // Sends what is queued.
    void flush();
    // FIN after the queued bytes; the other direction keeps running.
    void shutdownWrite();

    // Reset or timed out by the stack, or closed here.
    bool failed() const { return pcb_ == nullptr; }
    // Detaches from lwIP and closes gracefully (queued bytes still go out); resets if that fails.
    void close();
    // Detaches and resets the connection.
    void abort();

private:
    friend struct TcpCallbacks;
    void detach();
    // Opens the window by `n` consumed bytes plus whatever was held back, as far as the budget's
    // share allows, and announces it when that matters to the sender.
    void giveWindow(std::size_t n);
    // Gives held-back windows back to every flow that has one, as far as the budget now allows.
    // Loop thread only (the stack's timer).
    friend class Stack;
    static void reopenWithheld();
    // Gives the budget back what the flow no longer holds once its pcb is gone: the send queue
    // and the open window.
    void release();

    tcp_pcb* pcb_;
    std::deque<pbuf*> in_;
    std::size_t offset_ = 0;  // consumed bytes of in_.front()
    std::size_t queued_ = 0;
    bool finRecv_ = false;
    bool ackLater_ = false;  // an ACK is owed and goes out when the current read batch ends
    std::size_t sendHeld_ = 0;  // written to the application, not yet acknowledged
    std::size_t withheld_ = 0;  // window not given back yet because the budget was tight
    std::size_t exposure_ = 0;  // queued_ plus the window still open, as the budget counts it
    Signal readable_;
    Signal writable_;
};

// A UDP association: the datagrams between one application endpoint and one destination.
class UdpConn {
public:
    UdpConn(asio::any_io_executor ex, class Stack& stack, std::uint64_t id);
    ~UdpConn();

    std::uint64_t id;
    Endpoint local;   // the destination the application addressed
    Endpoint remote;  // the application's own source

    // Waits for a datagram (or the close of the association); returns early when the waiting
    // coroutine is cancelled.
    asio::awaitable<void> waitReadable();
    bool readable() const { return !in_.empty(); }
    // Copies the next datagram into `buf` and returns its length (cut to the buffer).
    std::size_t pop(std::span<std::uint8_t> buf);
    // Sends one datagram to the application, from the destination it addressed.
    base::Error send(std::span<const std::uint8_t> data);
    bool closed() const { return closed_; }
    // Forgets the association; later datagrams of the same endpoints start a new one.
    void close();

private:
    friend class Stack;
    void push(pbuf* p);

    Stack* stack_;
    std::deque<pbuf*> in_;
    std::size_t queuedBytes_ = 0;
    bool closed_ = false;
    Signal readable_;
};

class Handler {
public:
    virtual ~Handler() = default;
    // Once per new TCP connection, after the handshake.
    virtual void HandleTCP(std::shared_ptr<TcpConn> conn) = 0;
    // Once per new UDP association, with its first datagram queued.
    virtual void HandleUDP(std::shared_ptr<UdpConn> conn) = 0;
    // Once per ICMP echo request; the stack never answers one itself (see SendEchoReply).
    virtual void HandleEcho(EchoRequest req) = 0;
};

// lwIP's own counters, read as they stand (not a snapshot of one instant).
struct Counters {
    std::uint64_t nicRx = 0, nicTx = 0;
    std::uint64_t ipRcv = 0, delivered = 0, badDst = 0, malformed = 0, outErr = 0;
    std::uint64_t tcpSegIn = 0, tcpSegOut = 0, tcpInErr = 0, fwdDrop = 0;
    std::uint64_t udpIn = 0, unknownPort = 0;
};

class Stack {
public:
    // Starts the stack on `dev` (owned by the caller, outliving the stack), reading it on `loop`.
    static base::Result<std::unique_ptr<Stack>> Create(asio::io_context& loop, platform::TunDevice& dev, Handler& h);
    ~Stack();

    // Stops reading, resets every connection and forgets every association. Loop thread only.
    void Close();
    static Counters counters();

    std::size_t udpAssociations() const { return udp_.size(); }
    // Writes the echo reply to `req` with `payload` to the adapter. Loop thread only.
    void SendEchoReply(const EchoRequest& req, std::span<const std::uint8_t> payload);

    // Internal, for the lwIP callbacks.
    struct Impl;

private:
    friend class UdpConn;
    friend struct StackAccess;
    Stack(asio::io_context& loop, platform::TunDevice& dev, Handler& h);
    void readTun();
    void armTimer();
    void onUdp(pbuf* p, const void* srcAddr, std::uint16_t srcPort);
    void forget(UdpConn* c);

    asio::io_context& loop_;
    platform::TunDevice& dev_;
    Handler& handler_;
    std::unique_ptr<Impl> impl_;
    platform::TunWaiter tun_;
    asio::steady_timer timer_;
    std::uint64_t nextId_ = 1;
    std::unordered_map<std::string, std::weak_ptr<UdpConn>> udp_;
    bool closed_ = false;
};

}  // namespace nuvani::engine::stack
