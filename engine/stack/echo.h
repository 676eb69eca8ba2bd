// ICMP echo requests (ping) as the adapter receives them, and the replies written back to it.
// The stack hands echo requests to the flow handler instead of answering them itself: with every
// address terminated here, a local answer would report any host as up in no time at all.
// Pure packet work, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nuvani::engine::stack {

// One echo request: who sent it (`src`) to whom (`dst`), as raw addresses of 4 or 16 bytes.
struct EchoRequest {
    std::uint8_t src[16]{};
    std::uint8_t dst[16]{};
    std::size_t addrLen = 0;  // 4 for ICMP, 16 for ICMPv6
    std::uint16_t id = 0;
    std::uint16_t seq = 0;
    std::vector<std::uint8_t> payload;
};

enum class EchoVerdict {
    NotEcho,  // anything else: for the stack as usual
    Echo,     // an echo request, filled in
    Drop,     // ICMP the stack must not see: a fragment of one, or a malformed echo request
};

// Sorts a packet read from the adapter. Fragmented ICMP is dropped rather than reassembled: the
// stack would answer the whole request itself.
EchoVerdict classifyEcho(std::span<const std::uint8_t> packet, EchoRequest& out);

// The echo reply to `req` carrying `payload`, from the address it was sent to, as one packet.
std::vector<std::uint8_t> echoReply(const EchoRequest& req, std::span<const std::uint8_t> payload);

}  // namespace nuvani::engine::stack
