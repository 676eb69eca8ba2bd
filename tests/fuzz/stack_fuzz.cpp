// Packets from the adapter into the user-space stack (lwIP with our any-address patch, our netif
// and flow objects), through a packet device over a real datagram socket pair. The input is a
// run of packets, each behind a two-byte length. A small handler stands in for the relay: it
// answers every TCP flow and UDP association with what it sent and every echo request with its
// payload, so the stack's sending side runs too. Whatever arrives, the stack must not read
// outside a packet, leak a buffer or a flow, or hand over a flow without its endpoints.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/stack/stack.h"
#include "fuzz/fuzz_support.h"

using namespace nuvani;
using engine::stack::TcpConn;
using engine::stack::UdpConn;

namespace {

// The adapter as the stack sees it: one packet per datagram; what the stack sends is read back
// and dropped, as the PC's kernel would take it.
class PacketDevice : public platform::TunDevice {
public:
    PacketDevice() { fuzz::check(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd_) == 0, "socketpair"); }
    ~PacketDevice() override {
        ::close(fd_[0]);
        ::close(fd_[1]);
    }
    const std::string& Name() const override { return name_; }
    std::uint32_t MTU() const override { return 1500; }
    std::uint32_t Index() const override { return 0; }
    int Handle() const override { return fd_[0]; }
    base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
        ssize_t n = ::recv(fd_[0], buf.data(), buf.size(), 0);
        if (n < 0) return std::size_t{0};
        return static_cast<std::size_t>(n);
    }
    base::Error Write(std::span<const std::span<const std::uint8_t>> parts) override {
        std::size_t total = 0;
        for (auto p : parts) total += p.size();
        fuzz::check(total > 0 && total <= 0xffff, "the stack sent an empty or oversized packet");
        return {};
    }
    // The outside end: a packet arriving from the PC.
    void inject(const std::uint8_t* p, std::size_t n) {
        if (::send(fd_[1], p, n, MSG_DONTWAIT) < 0) fuzz::check(errno == EAGAIN || errno == ENOBUFS, "inject");
    }

private:
    int fd_[2];
    std::string name_ = "fuzz";
};

bool hasEndpoints(const engine::stack::Endpoint& a, const engine::stack::Endpoint& b) {
    return (a.len == 4 || a.len == 16) && a.len == b.len;
}

class EchoHandler : public engine::stack::Handler {
public:
    explicit EchoHandler(asio::io_context& io) : io_(io) {}
    engine::stack::Stack* stack = nullptr;

    void HandleTCP(std::shared_ptr<TcpConn> conn) override {
        fuzz::check(hasEndpoints(conn->local, conn->remote), "a TCP flow without its endpoints");
        asio::co_spawn(io_, tcp(conn), asio::detached);
    }
    void HandleUDP(std::shared_ptr<UdpConn> conn) override {
        fuzz::check(hasEndpoints(conn->local, conn->remote), "a UDP association without its endpoints");
        fuzz::check(conn->readable(), "a UDP association without its first datagram");
        std::vector<std::uint8_t> buf(65535);
        while (conn->readable()) {
            std::size_t n = conn->pop(buf);
            (void)conn->send({buf.data(), n});
        }
        conn->close();
    }
    void HandleEcho(engine::stack::EchoRequest req) override {
        fuzz::check(req.addrLen == 4 || req.addrLen == 16, "an echo request without its addresses");
        if (stack) stack->SendEchoReply(req, req.payload);
    }

private:
    static asio::awaitable<void> tcp(std::shared_ptr<TcpConn> conn) {
        std::vector<asio::const_buffer> bufs;
        while (!conn->failed()) {
            co_await conn->waitReadable();
            if (conn->failed()) break;
            std::size_t n = conn->peek(4096, bufs);
            std::size_t written = 0;
            for (auto b : bufs) {
                if (written >= n) break;
                std::size_t k = std::min(b.size(), n - written);
                written += conn->write({static_cast<const std::uint8_t*>(b.data()), k});
            }
            conn->consume(n);
            conn->flush();
            if (conn->finished()) {
                conn->close();
                break;
            }
            if (n == 0 && !conn->finReceived()) break;
        }
    }

    asio::io_context& io_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    PacketDevice dev;
    EchoHandler handler(io);
    {
        auto s = engine::stack::Stack::Create(io, dev, handler);
        fuzz::check(s.ok(), "the stack does not start");
        handler.stack = s->get();
        std::size_t off = 0;
        while (off + 2 <= size) {
            std::size_t n = std::size_t{data[off]} << 8 | data[off + 1];
            off += 2;
            n = std::min(n, size - off);
            dev.inject(data + off, n);
            off += n;
            // Each packet is taken before the next arrives, as on a link with room.
            for (int i = 0; i < 8 && io.poll() > 0; ++i) {
            }
        }
        for (int i = 0; i < 32 && io.poll() > 0; ++i) {
        }
        (*s)->Close();
        handler.stack = nullptr;
        for (int i = 0; i < 32 && io.poll() > 0; ++i) {
        }
    }
    io.poll();
    return 0;
}
