/*
 * Builds the open request byte by byte and turns the phone's status bytes into errors and back. A
 * status travels inside the error chain as a StatusError, from which statusOf recovers the number.
 */
#include "engine/link/protocol.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace nuvani::engine {

std::string StatusError::text() const {
    switch (Status) {
    case 1: return "phone: auth failed";
    case 2: return "phone: connect failed";
    case 3: return "phone: connection refused";
    case 4: return "phone: timeout";
    case 5: return "phone: unreachable";
    case 6: return "phone: bad request";
    default: return base::strprintf("phone: status %d", Status);
    }
}

base::Error makeStatusError(std::uint8_t status) { return base::Error(std::make_shared<StatusError>(status)); }

std::uint8_t statusOf(const base::Error& err) {
    auto* s = err.find<StatusError>();
    return s ? s->Status : 0;
}

OpenRequest encodeOpen(FlowKind kind, const asio::ip::tcp::endpoint& dest, const base::Token& token) {
    OpenRequest r;
    // Appends without a bounds check: the longest form, family 6, must fit in openRequestMax.
    auto put = [&](std::uint8_t b) { r.bytes[r.size++] = b; };
    put(openMagic0);
    put(openMagic1);
    put(openVersion);
    put(static_cast<std::uint8_t>(kind));
    for (auto b : token.bytes) put(b);
    if (kind == FlowKind::Control) return r;

    auto addr = dest.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    if (addr.is_v4()) {
        put(4);
        for (auto b : addr.to_v4().to_bytes()) put(b);
    } else {
        put(6);
        for (auto b : addr.to_v6().to_bytes()) put(b);
    }
    // The port goes high byte first: 8080 is sent as 0x1f, 0x90.
    put(static_cast<std::uint8_t>(dest.port() >> 8));
    put(static_cast<std::uint8_t>(dest.port() & 0xff));
    return r;
}

base::Error ioError(const char* op, const std::error_code& ec) { return base::Error::Sys(op, ec); }

}  // namespace nuvani::engine
