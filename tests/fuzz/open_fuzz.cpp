// The open handshake as the PC sees it: a tunnel client against a phone on a real loopback
// socket that answers each request with the fuzzer's next answer (status byte, then anything,
// then the end of its stream). Byte 0 picks the destination and how many connections the client
// keeps ready; the rest is a list of answers, each a length byte and that many bytes (an answer
// of nothing is a phone that closes without a word).
//
// The client opens every kind of flow, then two TCP flows the way the relays do (one with early
// bytes). Whatever the answers, each open must end with a connection or an error that matches
// what the phone said: a connection only after a 0, positioned on the byte after it; the phone's
// own status as a StatusError; an I/O error only after a silent close. The phone checks every
// request byte by byte against the destination and token, and a kind the phone refused as a bad
// request is not asked again. Afterwards every descriptor the run opened is closed again.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "base/deadline.h"
#include "engine/link/protocol.h"
#include "engine/link/tunnelclient.h"
#include "fuzz/fuzz_support.h"

using namespace nuvani;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

namespace {

int openDescriptors() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    fuzz::check(d != nullptr, "cannot list /proc/self/fd");
    while (auto* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// Says what the open descriptors are, for the report of a leak.
void listDescriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return;
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        std::fprintf(stderr, "  fd %s -> %s\n", e->d_name, n > 0 ? target : "?");
    }
    ::closedir(d);
}

const tcp::endpoint destinations[] = {
    {asio::ip::make_address("192.0.2.1"), 443},
    {asio::ip::make_address("2001:db8::5"), 53},
    {asio::ip::make_address("::ffff:198.51.100.7"), 8080},
    {asio::ip::make_address("::"), 0},
};

struct Served {
    int kind = 0;
    Bytes answer;
    Bytes after;  // what the client sent behind its request
};

// The phone: reads one request per connection, checks it, answers the next answer, half-closes
// and reads whatever the client still sends until the client closes.
struct Phone {
    Phone(asio::io_context& io, std::span<const std::uint8_t> answers, tcp::endpoint d, base::Token t)
        : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), input(answers), dest(d), token(t) {}

    Bytes nextAnswer() {
        if (at >= input.size()) return {};
        std::size_t want = input[at++];
        std::size_t n = std::min(want, input.size() - at);
        Bytes b(input.begin() + at, input.begin() + at + n);
        at += n;
        return b;
    }

    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, s] = co_await acceptor.async_accept(base::asTuple);
            if (ec) co_return;
            asio::co_spawn(acceptor.get_executor(), serve(std::move(s)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket s) {
        std::uint8_t req[engine::openRequestMax];
        // A queued connection the client closes unused ends here.
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(req, 4), base::asTuple);
        if (ec) co_return;
        fuzz::check(req[0] == 'N' && req[1] == 'V' && req[2] == 1, "request without magic and version");
        int kind = req[3];
        fuzz::check(kind >= 1 && kind <= 6, "request of an unknown kind");
        std::size_t len = kind == 3 ? 20 : 21;
        std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(req + 4, len - 4), base::asTuple);
        fuzz::check(!ec, "request cut short");
        fuzz::check(std::memcmp(req + 4, token.bytes.data(), 16) == 0, "request with another token");
        if (kind != 3) {
            int family = req[20];
            fuzz::check(family == 4 || family == 6, "request with an unknown address family");
            std::size_t addrLen = family == 4 ? 4 : 16;
            std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(req + 21, addrLen + 2), base::asTuple);
            fuzz::check(!ec, "request cut short");
            asio::ip::address a;
            if (family == 4) {
                asio::ip::address_v4::bytes_type b;
                std::memcpy(b.data(), req + 21, 4);
                a = asio::ip::address_v4(b);
            } else {
                asio::ip::address_v6::bytes_type b;
                std::memcpy(b.data(), req + 21, 16);
                a = asio::ip::address_v6(b);
            }
            unsigned port = (unsigned{req[21 + addrLen]} << 8) | req[22 + addrLen];
            auto want = dest.address();
            if (want.is_v6() && want.to_v6().is_v4_mapped())
                want = asio::ip::make_address_v4(asio::ip::v4_mapped, want.to_v6());
            fuzz::check(a == want && port == dest.port(), "request names another destination");
        }
        Served sv{kind, nextAnswer(), {}};
        std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(sv.answer), base::asTuple);
        std::error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
        std::size_t slot = log.size();
        log.push_back(sv);
        for (;;) {
            std::uint8_t buf[512];
            auto [rec, k] = co_await s.async_read_some(asio::buffer(buf), base::asTuple);
            if (rec) break;
            log[slot].after.insert(log[slot].after.end(), buf, buf + k);
        }
    }

    tcp::acceptor acceptor;
    std::span<const std::uint8_t> input;
    std::size_t at = 0;
    tcp::endpoint dest;
    base::Token token;
    std::vector<Served> log;
};

// The first bytes of a flow as the relays send them: one frame, then the wait for the answer.
class OneFrame : public engine::EarlySender {
public:
    asio::awaitable<std::size_t> send(tcp::socket& s, engine::OpenAnswer& answer) override {
        const std::uint8_t frame[] = {0, 3, 'a', 'b', 'c'};
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(frame), base::asTuple);
        if (ec) co_return 0;
        if (!answer.done) co_await answer.timer.async_wait(base::asTuple);
        co_return 3;
    }
};

// Holds an open's outcome against what the phone said to the requests it made.
// `most` is how many requests the open may make: two attempts for each kind it may fall back to.
asio::awaitable<void> judge(base::Result<tcp::socket>& r, const Phone& phone, std::size_t before, std::size_t most) {
    fuzz::check(phone.log.size() > before, "an open that asked the phone nothing");
    fuzz::check(phone.log.size() - before <= most, "an open that asked more than its attempts allow");
    const Served& last = phone.log.back();
    if (r.ok()) {
        fuzz::check(!last.answer.empty() && last.answer[0] == 0, "a connection the phone did not accept");
        // Positioned right after the status byte: the rest of the answer, then the end.
        Bytes rest;
        for (;;) {
            std::uint8_t buf[512];
            auto [ec, k] = co_await r->async_read_some(asio::buffer(buf), base::asTuple);
            if (ec) break;
            rest.insert(rest.end(), buf, buf + k);
        }
        fuzz::check(std::equal(rest.begin(), rest.end(), last.answer.begin() + 1, last.answer.end()),
                    "the connection not positioned after the status byte");
        std::error_code ignored;
        r->close(ignored);
        co_return;
    }
    std::uint8_t status = engine::statusOf(r.error());
    if (status != 0) {
        fuzz::check(!last.answer.empty() && last.answer[0] == status, "a status the phone did not send");
    } else {
        fuzz::check(last.answer.empty(), "an I/O error after the phone answered");
        fuzz::check(phone.log.size() - before >= 2, "a silent close not tried again");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int fdsBefore = openDescriptors();
    {
        asio::io_context io;
        // The loop opens its own descriptors with the first timer or socket: those stay.
        asio::steady_timer{io};
        const int fdsIdle = openDescriptors();
        base::Token token;
        for (std::size_t i = 0; i < token.bytes.size(); ++i) token.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
        const tcp::endpoint dest = destinations[data[0] % 4];
        Phone phone(io, std::span<const std::uint8_t>(data + 1, size - 1), dest, token);
        asio::co_spawn(io, phone.accept(), asio::detached);

        engine::ClientLimits limits;
        limits.capacity = (data[0] >> 2) % 4;
        limits.connect = std::chrono::milliseconds(500);
        limits.fillPause = std::chrono::milliseconds(1);
        limits.openDeadline = std::chrono::milliseconds(2000);
        const std::string addr = "127.0.0.1:" + std::to_string(phone.acceptor.local_endpoint().port());

        bool finished = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto client = engine::NewClientWithLimits(io.get_executor(), addr, token, limits);
                using K = engine::FlowKind;
                for (K kind : {K::TCP, K::UDP, K::Control, K::TCPFramed, K::TCPEarly, K::Echo}) {
                    std::size_t before = phone.log.size();
                    auto r = co_await client->Open(kind, dest);
                    co_await judge(r, phone, before, kind == K::TCPFramed ? 4 : 2);
                }
                // A bad-request answer to a framed open moves the client to plain TCP for good.
                bool framedRefused = false;
                for (const auto& s : phone.log)
                    if (s.kind == 4 && !s.answer.empty() && s.answer[0] == engine::statusBadRequest) framedRefused = true;
                fuzz::check(client->FramedTCP() == !framedRefused, "framed TCP kept after a refusal, or dropped without one");

                bool earlyRefused = false;
                OneFrame early;
                for (engine::EarlySender* sender : {static_cast<engine::EarlySender*>(&early), static_cast<engine::EarlySender*>(nullptr)}) {
                    std::size_t before = phone.log.size();
                    auto r = co_await client->OpenTCP(dest, sender);
                    for (std::size_t i = before; i < phone.log.size(); ++i) {
                        int k = phone.log[i].kind;
                        fuzz::check(k == 1 || k == 4 || k == 5, "a TCP open asked for another kind");
                        fuzz::check(!(k == 5 && (earlyRefused || !sender)), "early bytes asked for again after a refusal");
                        fuzz::check(!(k == 4 && framedRefused), "framed TCP asked for again after a refusal");
                        bool refused = !phone.log[i].answer.empty() && phone.log[i].answer[0] == engine::statusBadRequest;
                        if (k == 5 && refused) earlyRefused = true;
                        if (k == 4 && refused) framedRefused = true;
                    }
                    base::Result<tcp::socket> plain = r ? base::Result<tcp::socket>(std::move(r->sock)) : r.error();
                    if (r.ok()) {
                        fuzz::check(static_cast<int>(r->kind) == phone.log.back().kind, "the flow told another kind than the phone took");
                        fuzz::check(r->early == 0 || (r->kind == K::TCPEarly && r->early == 3), "early bytes counted wrongly");
                    }
                    co_await judge(plain, phone, before, 6);
                }
                client->Close();
                std::error_code ignored;
                phone.acceptor.close(ignored);
                finished = true;
            },
            asio::detached);
        io.run();
        fuzz::check(finished, "the opens did not finish");
        for (const auto& s : phone.log)
            if (s.kind != 5) fuzz::check(s.after.empty(), "bytes behind a request that carries none");
        if (openDescriptors() != fdsIdle) listDescriptors();
        fuzz::check(openDescriptors() == fdsIdle, "a descriptor left open after the client closed");
    }
    fuzz::check(openDescriptors() == fdsBefore, "a descriptor left open after the loop ended");
    return 0;
}
