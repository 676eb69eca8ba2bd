// The tunnel's wire format on the PC: the open request it sends and the status byte's errors;
// the layout, the kinds and the frame codec themselves are in wire.h, shared with the phone agent.
#pragma once

#include <asio.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "base/token.h"
#include "engine/link/tunnel.h"
#include "engine/link/wire.h"

namespace nuvani::engine {

// A nonzero status byte from the phone app.
class StatusError : public base::ErrorNode {
public:
    explicit StatusError(std::uint8_t status) : Status(status) {}
    std::string text() const override;

    std::uint8_t Status;
};

base::Error makeStatusError(std::uint8_t status);
// The status carried by a StatusError in `err`'s chain, or 0 when there is none.
std::uint8_t statusOf(const base::Error& err);

// The open request for `kind`. Control requests stop after the token (20 bytes); the others name
// the destination: an IPv4 or IPv4-mapped IPv6 address as family 4 (27 bytes), any other IPv6
// address as family 6 (39 bytes). An IPv6 scope is not sent.
struct OpenRequest {
    std::array<std::uint8_t, openRequestMax> bytes{};
    std::size_t size = 0;

    std::span<const std::uint8_t> span() const { return {bytes.data(), size}; }
};
OpenRequest encodeOpen(FlowKind kind, const asio::ip::tcp::endpoint& dest, const base::Token& token);

// An I/O error as a value: "<op>: <reason>", keeping the error code.
base::Error ioError(const char* op, const std::error_code& ec);

}  // namespace nuvani::engine
