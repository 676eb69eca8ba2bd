#include "engine/stack/echo.h"

#include <algorithm>
#include <cstring>

namespace nuvani::engine::stack {
namespace {

constexpr std::uint8_t kProtoICMP = 1;
constexpr std::uint8_t kProtoICMPv6 = 58;
constexpr std::uint8_t kIPv6Fragment = 44;
constexpr std::uint8_t kEchoRequest4 = 8, kEchoReply4 = 0;
constexpr std::uint8_t kEchoRequest6 = 128, kEchoReply6 = 129;
constexpr std::size_t kIPv4Header = 20, kIPv6Header = 40, kICMPHeader = 8;
constexpr std::uint8_t kHopLimit = 64;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// The ones' complement sum of 16-bit words, before folding and inverting.
std::uint32_t sum16(std::span<const std::uint8_t> b, std::uint32_t acc = 0) {
    std::size_t i = 0;
    for (; i + 1 < b.size(); i += 2) acc += get16(b.data() + i);
    if (i < b.size()) acc += static_cast<std::uint32_t>(b[i]) << 8;
    return acc;
}
std::uint16_t fold(std::uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<std::uint16_t>(~acc);
}
// ICMPv6 sums a pseudo-header of both addresses, the length and the protocol.
std::uint32_t pseudo6(const std::uint8_t* src, const std::uint8_t* dst, std::size_t len) {
    std::uint32_t acc = sum16({src, 16}) + sum16({dst, 16});
    acc += static_cast<std::uint32_t>(len >> 16) + static_cast<std::uint32_t>(len & 0xffff) + kProtoICMPv6;
    return acc;
}

bool readEcho(std::span<const std::uint8_t> icmp, std::uint8_t wantType, EchoRequest& out) {
    if (icmp.size() < kICMPHeader || icmp[0] != wantType || icmp[1] != 0) return false;
    out.id = get16(icmp.data() + 4);
    out.seq = get16(icmp.data() + 6);
    out.payload.assign(icmp.begin() + kICMPHeader, icmp.end());
    return true;
}

EchoVerdict classify4(std::span<const std::uint8_t> p, EchoRequest& out) {
    std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    if (p.size() < kIPv4Header || ihl < kIPv4Header || ihl > p.size()) return EchoVerdict::NotEcho;
    if (p[9] != kProtoICMP) return EchoVerdict::NotEcho;
    std::size_t total = get16(p.data() + 2);
    if (total < ihl || total > p.size()) return EchoVerdict::Drop;
    bool fragment = (get16(p.data() + 6) & 0x3fff) != 0;  // more fragments, or an offset
    if (fragment) return EchoVerdict::Drop;
    auto icmp = p.subspan(ihl, total - ihl);
    if (icmp.empty() || icmp[0] != kEchoRequest4) return EchoVerdict::NotEcho;
    if (fold(sum16(icmp)) != 0 || fold(sum16(p.first(ihl))) != 0) return EchoVerdict::Drop;
    if (!readEcho(icmp, kEchoRequest4, out)) return EchoVerdict::Drop;
    out.addrLen = 4;
    std::memcpy(out.src, p.data() + 12, 4);
    std::memcpy(out.dst, p.data() + 16, 4);
    return EchoVerdict::Echo;
}

EchoVerdict classify6(std::span<const std::uint8_t> p, EchoRequest& out) {
    if (p.size() < kIPv6Header) return EchoVerdict::NotEcho;
    std::size_t total = kIPv6Header + get16(p.data() + 4);
    if (total > p.size()) return EchoVerdict::NotEcho;
    // Past the options headers that may come first, to the protocol the packet carries.
    std::uint8_t next = p[6];
    std::size_t off = kIPv6Header;
    for (int hops = 0; hops < 8 && (next == 0 || next == 43 || next == 60); ++hops) {
        if (off + 8 > total) return EchoVerdict::NotEcho;
        std::size_t len = (static_cast<std::size_t>(p[off + 1]) + 1) * 8;
        next = p[off];
        off += len;
    }
    if (next == kIPv6Fragment) {
        if (off + 8 > total) return EchoVerdict::NotEcho;
        return p[off] == kProtoICMPv6 ? EchoVerdict::Drop : EchoVerdict::NotEcho;
    }
    if (next != kProtoICMPv6 || off > total) return EchoVerdict::NotEcho;
    auto icmp = p.subspan(off, total - off);
    if (icmp.empty() || icmp[0] != kEchoRequest6) return EchoVerdict::NotEcho;
    if (fold(sum16(icmp, pseudo6(p.data() + 8, p.data() + 24, icmp.size()))) != 0) return EchoVerdict::Drop;
    if (!readEcho(icmp, kEchoRequest6, out)) return EchoVerdict::Drop;
    out.addrLen = 16;
    std::memcpy(out.src, p.data() + 8, 16);
    std::memcpy(out.dst, p.data() + 24, 16);
    return EchoVerdict::Echo;
}

}  // namespace

EchoVerdict classifyEcho(std::span<const std::uint8_t> packet, EchoRequest& out) {
    if (packet.empty()) return EchoVerdict::NotEcho;
    switch (packet[0] >> 4) {
    case 4: return classify4(packet, out);
    case 6: return classify6(packet, out);
    default: return EchoVerdict::NotEcho;
    }
}

std::vector<std::uint8_t> echoReply(const EchoRequest& req, std::span<const std::uint8_t> payload) {
    bool v6 = req.addrLen == 16;
    std::size_t header = v6 ? kIPv6Header : kIPv4Header;
    std::size_t icmpLen = kICMPHeader + payload.size();
    std::vector<std::uint8_t> p(header + icmpLen, 0);
    std::uint8_t* icmp = p.data() + header;
    icmp[0] = v6 ? kEchoReply6 : kEchoReply4;
    put16(icmp + 4, req.id);
    put16(icmp + 6, req.seq);
    if (!payload.empty()) std::memcpy(icmp + kICMPHeader, payload.data(), payload.size());
    if (v6) {
        p[0] = 0x60;
        put16(p.data() + 4, static_cast<std::uint16_t>(icmpLen));
        p[6] = kProtoICMPv6;
        p[7] = kHopLimit;
        std::memcpy(p.data() + 8, req.dst, 16);
        std::memcpy(p.data() + 24, req.src, 16);
        put16(icmp + 2, fold(sum16({icmp, icmpLen}, pseudo6(p.data() + 8, p.data() + 24, icmpLen))));
    } else {
        p[0] = 0x45;
        put16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
        p[8] = kHopLimit;
        p[9] = kProtoICMP;
        std::memcpy(p.data() + 12, req.dst, 4);
        std::memcpy(p.data() + 16, req.src, 4);
        put16(p.data() + 10, fold(sum16({p.data(), kIPv4Header})));
        put16(icmp + 2, fold(sum16({icmp, icmpLen})));
    }
    return p;
}

}  // namespace nuvani::engine::stack
