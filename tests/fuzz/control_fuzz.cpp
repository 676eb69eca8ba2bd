// The control channel's reader, over a real stream socket: the fuzzer's bytes are what the phone
// sends, then the phone closes. Whatever came, the channel must end at the end of the stream
// (no hang), close its descriptor, report only statuses it stored, and leave the round-trip time
// alone unless a pong answered the ping it sent.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/link/control.h"
#include "fuzz/fuzz_support.h"

using namespace nuvani;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int sv[2];
    fuzz::check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
    // Room for the whole input and the channel's own lines, so the phone side never waits.
    int room = 1 << 20;
    ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    for (std::size_t off = 0; off < size;) {
        ssize_t n = ::send(sv[1], data + off, size - off, MSG_NOSIGNAL);
        fuzz::check(n > 0, "feeding the channel");
        off += static_cast<std::size_t>(n);
    }
    ::shutdown(sv[1], SHUT_WR);

    std::optional<engine::PhoneStatus> reported;
    {
        asio::io_context io;
        asio::ip::tcp::socket conn(io);
        conn.assign(asio::ip::tcp::v4(), sv[0]);
        auto c = std::make_shared<engine::Control>(
            std::move(conn), [&](const engine::PhoneStatus& s) { reported = s; },
            engine::ControlLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(3000),
                                  std::chrono::milliseconds(5000)});
        base::Error startErr;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { startErr = co_await c->start(); }, asio::detached);
        io.run();
        fuzz::check(!startErr, "hello could not be written to an open socket");
        fuzz::check(c->Done().fired(), "the channel outlived the end of its stream");
        if (reported) fuzz::check(c->Status() == *reported, "a reported status that was not stored");
        // A pong can only count against the ping sent at once, so any rtt measured is tiny and
        // positive, never negative or zero-but-set.
        fuzz::check(c->LinkRTT().count() >= 0, "a negative round trip");
    }
    errno = 0;
    fuzz::check(::fcntl(sv[0], F_GETFD) == -1 && errno == EBADF, "the channel's descriptor left open");
    ::close(sv[1]);
    return 0;
}
