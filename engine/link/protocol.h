// The tunnel's wire format: the open request, the status byte's errors and the frame.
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

// A frame is a 2-byte big-endian payload length, then the payload. Every relay writes frames with
// frameHeader and reads them with a FrameDecoder or FrameAssembler, so that none of them touches
// frame bytes itself.

// The header of a frame carrying `n` payload bytes, or nothing when `n` does not fit one frame.
std::optional<std::array<std::uint8_t, frameHeaderSize>> frameHeader(std::size_t n);

// Cuts a byte stream into frames, however the reads split it: a header may arrive one byte at a
// time, a payload over many reads. It hands out payload bytes in place, as they come, so a stream
// of large frames costs no copy.
class FrameDecoder {
public:
    struct Piece {
        std::span<const std::uint8_t> bytes;  // the next payload bytes of the current frame
        bool last = false;                    // the current frame ends with them
        bool empty = false;                   // the frame that ended carried nothing
    };
    // The next piece at the front of `in`, which it advances; nothing once `in` is used up. A
    // frame with payload gives pieces with bytes; a 0-length frame gives one empty, last piece.
    std::optional<Piece> next(std::span<const std::uint8_t>& in);
    // A frame (its header or its payload) has begun and not ended: a stream ending now was cut.
    bool midFrame() const { return have_ > 0 || left_ > 0; }

private:
    std::uint8_t hdr_[frameHeaderSize]{};
    std::size_t have_ = 0;  // header bytes seen
    std::size_t left_ = 0;  // payload bytes still to come
};

// Whole frames out of a stream, for datagrams: a frame that came in one read is given in place,
// one spread over several reads is gathered first.
class FrameAssembler {
public:
    // The next whole frame's payload from `in`, which it advances; nothing once `in` is used up
    // (a frame begun in it waits for the next read). The span lasts until the next call.
    std::optional<std::span<const std::uint8_t>> next(std::span<const std::uint8_t>& in);
    bool midFrame() const { return decoder_.midFrame(); }

private:
    FrameDecoder decoder_;
    std::vector<std::uint8_t> gather_, whole_;
};

// An I/O error as a value: "<op>: <reason>", keeping the error code.
base::Error ioError(const char* op, const std::error_code& ec);

}  // namespace nuvani::engine
