// The tunnel's wire format: the open request, the status byte's errors and the datagram frame.
// The frame helpers work on any Asio stream, so the relays run them on their own executor.
#pragma once

#include <asio.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "base/token.h"
#include "engine/deadline.h"
#include "engine/tunnel.h"

namespace nuvani::engine {

inline constexpr std::uint8_t openMagic0 = 'N';
inline constexpr std::uint8_t openMagic1 = 'V';
inline constexpr std::uint8_t openVersion = 1;
// The largest request: header, token, family 6, 16 address bytes, port.
inline constexpr std::size_t openRequestMax = 39;
inline constexpr std::size_t maxFramePayload = 65535;
inline constexpr std::size_t frameHeaderSize = 2;

// Status byte 6: the phone did not understand the request (an older app answers it to TCPFramed).
inline constexpr std::uint8_t statusBadRequest = 6;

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

// Builds one frame in `scratch` (reused by the caller for every frame) and returns it, or an
// empty span when the payload is too large for a frame: such a datagram is dropped.
std::span<const std::uint8_t> encodeFrame(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& scratch);

// An I/O error as a value: "<op>: <reason>", keeping the error code.
base::Error ioError(const char* op, const std::error_code& ec);

// Writes one frame with a single write, so that frames of one writer never interleave. An
// oversized payload is dropped without an error.
template <class Stream>
asio::awaitable<base::Error> writeFrame(Stream& s, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& scratch) {
    auto frame = encodeFrame(payload, scratch);
    if (frame.empty()) co_return base::Error{};
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(frame.data(), frame.size()), asTuple);
    if (ec) co_return ioError("write frame", ec);
    co_return base::Error{};
}

// Reads one frame into the start of `buf`, which must hold maxFramePayload bytes, and returns
// its length. A clean end of stream before the header reads as end of stream.
template <class Stream>
asio::awaitable<base::Result<std::size_t>> readFrame(Stream& s, std::span<std::uint8_t> buf) {
    std::uint8_t hdr[frameHeaderSize];
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(hdr), asTuple);
    if (ec) co_return ioError("read frame", ec);
    std::size_t len = (std::size_t{hdr[0]} << 8) | hdr[1];
    if (len > buf.size()) co_return base::errorf("read frame: buffer of %d bytes for a %d-byte frame", buf.size(), len);
    auto [ec2, m] = co_await asio::async_read(s, asio::buffer(buf.data(), len), asTuple);
    if (ec2) co_return ioError("read frame", ec2);
    co_return len;
}

}  // namespace nuvani::engine
