// nuvani-sim-abstract-relay NAME: the phone simulator's way into Linux's abstract socket
// namespace, which Java cannot name. Connects to NAME, writes one zero byte to standard output
// to say so, then copies standard input to the socket and the socket to standard output. The end
// of either ends both, as adb's localabstract: streams have no half-close.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

bool writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void copy(int from, int to) {
    char buf[64 * 1024];
    while (true) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !writeAll(to, buf, static_cast<std::size_t>(n))) break;
    }
    // Either direction's end is the stream's end.
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: nuvani-sim-abstract-relay NAME\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::size_t len = std::strlen(argv[1]);
    if (len == 0 || len + 1 > sizeof addr.sun_path) {
        std::fprintf(stderr, "abstract name of %zu bytes\n", len);
        return 2;
    }
    std::memcpy(addr.sun_path + 1, argv[1], len);
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr),
                           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len)) != 0) {
        std::fprintf(stderr, "connect @%s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const char ok = 0;
    if (!writeAll(1, &ok, 1)) return 1;
    std::thread up(copy, 0, s);
    up.detach();
    copy(s, 1);
}
