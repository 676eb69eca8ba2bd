// The ADB server's host-protocol reply, from a real server socket on loopback that answers the
// device-list request with the fuzzer's bytes and then closes its side: the client must finish
// (no hang, no allocation beyond what the 4-digit length allows), take a payload only from an
// OKAY reply that carries all of it, and the device-list parser must take whatever that is.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "engine/link/adbclient.h"
#include "fuzz/fuzz_support.h"

using namespace nuvani;

namespace {

// Serves one connection at a time: reads the request, writes the reply, half-closes, and waits
// for the client to close (so the client never meets a reset while it still reads).
class FakeServer {
public:
    FakeServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        fuzz::check(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 16) == 0 &&
                        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0,
                    "fake adb server cannot listen");
        port_ = ntohs(a.sin_port);
        std::thread([this] { serve(); }).detach();
    }
    unsigned short port() const { return port_; }
    void setReply(std::string r) {
        std::lock_guard lk(mu_);
        reply_ = std::move(r);
    }

private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string reply;
            {
                std::lock_guard lk(mu_);
                reply = reply_;
            }
            // "000e" and the request.
            char req[4 + 14];
            std::size_t got = 0;
            while (got < sizeof req) {
                ssize_t n = ::read(c, req + got, sizeof req - got);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            if (got == sizeof req) fuzz::check(std::memcmp(req, "000ehost:devices-l", sizeof req) == 0, "request as sent");
            for (std::size_t off = 0; off < reply.size();) {
                ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            ::shutdown(c, SHUT_WR);
            char sink[512];
            while (::read(c, sink, sizeof sink) > 0) {
            }
            ::close(c);
        }
    }

    int fd_ = -1;
    unsigned short port_ = 0;
    std::mutex mu_;
    std::string reply_;
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FakeServer server;
    std::string reply(reinterpret_cast<const char*>(data), size);
    server.setReply(reply);
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), server.port());

    auto r = engine::adbQuery(engine::DevicesRequest, ep);

    // What a correct reader makes of these bytes: status, four hex digits, that many bytes.
    bool whole = size >= 8;
    std::size_t len = 0;
    for (std::size_t i = 4; whole && i < 8; ++i) {
        int d = hexDigit(reply[i]);
        whole = d >= 0;
        len = len * 16 + static_cast<std::size_t>(std::max(d, 0));
    }
    whole = whole && size >= 8 + len;
    bool okay = whole && reply.compare(0, 4, "OKAY") == 0;
    fuzz::check(r.ok() == okay, "a reply taken or refused against its own header");
    if (r.ok()) {
        fuzz::check(*r == reply.substr(8, len), "a payload other than the one sent");
        (void)engine::parseDevices(*r);
    } else if (whole) {
        // FAIL (or any other status) with its whole message: the message is the error's text.
        fuzz::check(r.error().text() == "adb: " + reply.substr(8, len), "a refusal without the server's message");
    }
    return 0;
}
