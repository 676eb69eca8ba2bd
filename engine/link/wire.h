// The tunnel's wire format without any library around it: the open request's layout, the status
// bytes, the kinds of flow and the frame codec. Both ends use it: the PC (through protocol.h) and
// the phone agent, which is built for phones with nothing but the C++ standard library.
//
// Threading: plain values and per-stream decoders; a decoder belongs to one reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nuvani::engine {

inline constexpr std::uint8_t openMagic0 = 'N';
inline constexpr std::uint8_t openMagic1 = 'V';
inline constexpr std::uint8_t openVersion = 1;
inline constexpr std::size_t tokenSize = 16;
// Magic, version, kind and token: a control request ends here.
inline constexpr std::size_t openHeadSize = 4 + tokenSize;
// The largest request: header, token, family 6, 16 address bytes, port.
inline constexpr std::size_t openRequestMax = openHeadSize + 1 + 16 + 2;
inline constexpr std::size_t maxFramePayload = 65535;
inline constexpr std::size_t frameHeaderSize = 2;

// Kinds of flow named in the open request.
enum class FlowKind : std::uint8_t {
    TCP = 1,
    UDP = 2,
    Control = 3,
    // TCP whose bytes travel as length-prefixed frames, a frame of length 0 ending one direction:
    // adb's forward has no half-close, so a half-close must travel inside the stream.
    TCPFramed = 4,
    // TCPFramed whose first frames follow the request at once, before the status byte: a new
    // flow's first bytes do not wait a round trip to the phone.
    TCPEarly = 5,
    // ICMP echo requests to the address (port 0), each a frame of identifier, sequence number and
    // payload; the phone answers a frame only for a reply that came.
    Echo = 6,
};

// The status byte the phone answers to an open request.
inline constexpr std::uint8_t statusOK = 0;
inline constexpr std::uint8_t statusAuthFailed = 1;
inline constexpr std::uint8_t statusConnectFailed = 2;
inline constexpr std::uint8_t statusRefused = 3;
inline constexpr std::uint8_t statusTimeout = 4;
inline constexpr std::uint8_t statusUnreachable = 5;
// The phone did not understand the request (an older app answers it to TCPFramed).
inline constexpr std::uint8_t statusBadRequest = 6;

// An open request as the phone reads it. `family` is 0 for control requests, else 4 or 6 with
// the first 4 or all 16 bytes of `address` in use.
struct ParsedOpen {
    FlowKind kind = FlowKind::TCP;
    std::array<std::uint8_t, tokenSize> token{};
    std::uint8_t family = 0;
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
};

// How many bytes the request whose first bytes are `have` needs in all, judged from what has
// arrived so far, or nothing when those bytes already make it a bad request (wrong magic or
// version, an unknown kind or family). Reading exactly this many leaves the flow's own first
// bytes in the socket.
std::optional<std::size_t> openNeeded(std::span<const std::uint8_t> have);

// Decodes a whole request (exactly openNeeded's length); nothing when it is malformed.
std::optional<ParsedOpen> parseOpen(std::span<const std::uint8_t> req);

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

}  // namespace nuvani::engine
