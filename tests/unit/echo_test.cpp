// Echo requests as the adapter hands them over, and the replies written back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/stack/echo.h"

using nuvani::engine::stack::classifyEcho;
using nuvani::engine::stack::EchoRequest;
using nuvani::engine::stack::echoReply;
using nuvani::engine::stack::EchoVerdict;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t sum(const Bytes& b, std::size_t from, std::size_t to, std::uint32_t acc = 0) {
    for (std::size_t i = from; i < to; i += 2) acc += (b[i] << 8) | (i + 1 < to ? b[i + 1] : 0);
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<std::uint16_t>(~acc);
}

// An IPv4 packet from 198.18.0.1 to 203.0.113.2 carrying ICMP `type` with id 7, seq 9 and
// "hello", with correct checksums unless told otherwise.
Bytes ping4(std::uint8_t type = 8, std::uint16_t fragment = 0, bool badSum = false) {
    Bytes p = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 0, 198, 18, 0, 1, 203, 0, 113, 2,
               type, 0, 0, 0, 0, 7, 0, 9, 'h', 'e', 'l', 'l', 'o'};
    p[3] = static_cast<std::uint8_t>(p.size());
    p[6] = static_cast<std::uint8_t>(fragment >> 8);
    p[7] = static_cast<std::uint8_t>(fragment);
    std::uint16_t h = sum(p, 0, 20);
    p[10] = h >> 8;
    p[11] = h & 0xff;
    std::uint16_t c = sum(p, 20, p.size());
    p[22] = c >> 8;
    p[23] = static_cast<std::uint8_t>((c & 0xff) ^ (badSum ? 1 : 0));
    return p;
}

// The same over IPv6, from fd00:4e56::1 to 2001:db8:1::2, optionally behind a header that
// comes before the ICMPv6 one (`ext`: its next-header value, 0 for none).
Bytes ping6(std::uint8_t ext = 0) {
    Bytes icmp = {128, 0, 0, 0, 0, 7, 0, 9, 'h', 'e', 'l', 'l', 'o'};
    Bytes p(40, 0);
    p[0] = 0x60;
    in6_addr src{}, dst{};
    inet_pton(AF_INET6, "fd00:4e56::1", &src);
    inet_pton(AF_INET6, "2001:db8:1::2", &dst);
    std::memcpy(&p[8], &src, 16);
    std::memcpy(&p[24], &dst, 16);
    // The checksum covers a pseudo-header of both addresses, the length and protocol 58.
    Bytes pseudo(p.begin() + 8, p.begin() + 40);
    pseudo.insert(pseudo.end(), {0, 0, 0, static_cast<std::uint8_t>(icmp.size()), 0, 0, 0, 58});
    pseudo.insert(pseudo.end(), icmp.begin(), icmp.end());
    std::uint16_t c = sum(pseudo, 0, pseudo.size());
    icmp[2] = c >> 8;
    icmp[3] = c & 0xff;
    Bytes head;
    if (ext == 44) head = {58, 0, 0, 1, 0, 0, 0, 1};  // a fragment header: offset 0, more to come
    if (ext == 60) head = {58, 0, 1, 4, 0, 0, 0, 0};  // destination options, padding only
    p[6] = ext ? ext : 58;
    p[7] = 64;
    p.insert(p.end(), head.begin(), head.end());
    p.insert(p.end(), icmp.begin(), icmp.end());
    std::size_t len = p.size() - 40;
    p[4] = static_cast<std::uint8_t>(len >> 8);
    p[5] = static_cast<std::uint8_t>(len);
    return p;
}

}  // namespace

TEST(Echo, PacketsAreSortedForTheStackOrTheHandler) {
    Bytes tcp = ping4();
    tcp[9] = 6;
    const Bytes full = ping4();
    struct Case {
        const char* what;
        Bytes packet;
        EchoVerdict want;
    };
    const std::vector<Case> cases = {
        {"IPv4 echo request", ping4(), EchoVerdict::Echo},
        {"IPv6 echo request", ping6(), EchoVerdict::Echo},
        {"IPv6 echo request behind destination options", ping6(60), EchoVerdict::Echo},
        {"first fragment of an IPv4 echo request", ping4(8, 0x2000), EchoVerdict::Drop},
        {"later fragment of an IPv4 echo request", ping4(8, 0x0010), EchoVerdict::Drop},
        {"fragment of an IPv6 echo request", ping6(44), EchoVerdict::Drop},
        {"echo request with a wrong checksum", ping4(8, 0, true), EchoVerdict::Drop},
        {"an echo reply is the stack's", ping4(0), EchoVerdict::NotEcho},
        {"destination unreachable is the stack's", ping4(3), EchoVerdict::NotEcho},
        {"TCP is the stack's", tcp, EchoVerdict::NotEcho},
        {"a header cut short", Bytes(full.begin(), full.begin() + 10), EchoVerdict::NotEcho},
        {"an empty packet", {}, EchoVerdict::NotEcho},
    };
    for (const auto& c : cases) {
        EchoRequest r;
        EXPECT_EQ(classifyEcho(c.packet, r), c.want) << c.what;
        if (c.want != EchoVerdict::Echo) continue;
        EXPECT_EQ(r.id, 7) << c.what;
        EXPECT_EQ(r.seq, 9) << c.what;
        EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), "hello") << c.what;
    }
    // An IPv4 packet longer than its own length field: the padding is not payload.
    Bytes padded = ping4();
    padded.insert(padded.end(), {0, 0, 0, 0});
    EchoRequest r;
    ASSERT_EQ(classifyEcho(padded, r), EchoVerdict::Echo);
    EXPECT_EQ(r.payload.size(), 5u);
}

// A reply to a request is what the far host would have sent: addresses swapped, the same
// identifier, sequence number and payload, and checksums that hold.
TEST(Echo, ReplySwapsTheAddressesAndCarriesThePayload) {
    for (const Bytes& request : {ping4(), ping6()}) {
        EchoRequest r;
        ASSERT_EQ(classifyEcho(request, r), EchoVerdict::Echo);
        const std::uint8_t payload[] = {'w', 'o', 'r', 'l', 'd', '!'};
        Bytes reply = echoReply(r, payload);
        bool v6 = r.addrLen == 16;
        const char* what = v6 ? "IPv6" : "IPv4";
        std::size_t ip = v6 ? 40 : 20;
        ASSERT_EQ(reply.size(), ip + 8 + sizeof payload) << what;
        EXPECT_EQ(reply[0] >> 4, v6 ? 6 : 4) << what;
        EXPECT_EQ(reply[ip], v6 ? 129 : 0) << what << ": an echo reply";
        EXPECT_EQ(0, std::memcmp(&reply[v6 ? 8 : 12], r.dst, r.addrLen)) << what << ": from the address pinged";
        EXPECT_EQ(0, std::memcmp(&reply[v6 ? 24 : 16], r.src, r.addrLen)) << what << ": to the pinger";
        EXPECT_EQ(Bytes(reply.begin() + static_cast<std::ptrdiff_t>(ip) + 4, reply.begin() + static_cast<std::ptrdiff_t>(ip) + 8),
                  (Bytes{0, 7, 0, 9}))
            << what << ": identifier and sequence number";
        EXPECT_EQ(std::string(reply.begin() + static_cast<std::ptrdiff_t>(ip) + 8, reply.end()), "world!") << what;
        // A checksum that holds sums, with the data it covers, to zero.
        if (v6) {
            Bytes pseudo(reply.begin() + 8, reply.begin() + 40);
            std::size_t len = reply.size() - 40;
            pseudo.insert(pseudo.end(), {0, 0, 0, static_cast<std::uint8_t>(len), 0, 0, 0, 58});
            pseudo.insert(pseudo.end(), reply.begin() + 40, reply.end());
            EXPECT_EQ(sum(pseudo, 0, pseudo.size()), 0) << what;
        } else {
            EXPECT_EQ(sum(reply, 0, 20), 0) << what << ": header";
            EXPECT_EQ(sum(reply, 20, reply.size()), 0) << what << ": ICMP";
        }
    }
}
