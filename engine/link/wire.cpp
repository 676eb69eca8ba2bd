/*
 * Checks and decodes the tunnel's open request, and cuts a byte stream into length-prefixed
 * frames. parseOpen leaves its length checks to openNeeded. FrameDecoder keeps its place between
 * calls, so input may be split anywhere, and FrameAssembler joins its pieces into whole frames.
 */
#include "engine/link/wire.h"

#include <algorithm>

namespace nuvani::engine {

namespace {

bool knownKind(std::uint8_t k) { return k >= static_cast<std::uint8_t>(FlowKind::TCP) && k <= static_cast<std::uint8_t>(FlowKind::Echo); }

}  // namespace

// The total grows with what is known: 4 bytes, then up to the family byte, then the full length.
// nullopt means no further bytes can make the request valid.
std::optional<std::size_t> openNeeded(std::span<const std::uint8_t> have) {
    if (have.size() < 4) return 4;
    if (have[0] != openMagic0 || have[1] != openMagic1 || have[2] != openVersion || !knownKind(have[3]))
        return std::nullopt;
    if (have[3] == static_cast<std::uint8_t>(FlowKind::Control)) return openHeadSize;
    if (have.size() < openHeadSize + 1) return openHeadSize + 1;
    switch (have[openHeadSize]) {
    case 4: return openHeadSize + 1 + 4 + 2;
    case 6: return openHeadSize + 1 + 16 + 2;
    default: return std::nullopt;
    }
}

std::optional<ParsedOpen> parseOpen(std::span<const std::uint8_t> req) {
    auto need = openNeeded(req);
    // For a request cut short the need exceeds its size, so the reads below stay in bounds;
    // trailing bytes are refused too.
    if (!need || req.size() != *need) return std::nullopt;
    ParsedOpen p;
    p.kind = static_cast<FlowKind>(req[3]);
    std::copy_n(req.begin() + 4, tokenSize, p.token.begin());
    if (p.kind == FlowKind::Control) return p;
    p.family = req[openHeadSize];
    std::size_t n = p.family == 4 ? 4 : 16;
    std::copy_n(req.begin() + openHeadSize + 1, n, p.address.begin());
    std::size_t at = openHeadSize + 1 + n;
    // High byte first: 0x01 0xBB gives 443.
    p.port = static_cast<std::uint16_t>((req[at] << 8) | req[at + 1]);
    return p;
}

std::optional<std::array<std::uint8_t, frameHeaderSize>> frameHeader(std::size_t n) {
    if (n > maxFramePayload) return std::nullopt;
    return std::array<std::uint8_t, frameHeaderSize>{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xff)};
}

std::optional<FrameDecoder::Piece> FrameDecoder::next(std::span<const std::uint8_t>& in) {
    while (left_ == 0) {
        if (in.empty()) return std::nullopt;
        hdr_[have_++] = in.front();
        in = in.subspan(1);
        if (have_ < frameHeaderSize) continue;
        have_ = 0;
        left_ = (std::size_t{hdr_[0]} << 8) | hdr_[1];
        // left_ stays 0, so the next call starts on a new header.
        if (left_ == 0) return Piece{{}, true, true};
    }
    if (in.empty()) return std::nullopt;
    std::size_t k = std::min(left_, in.size());
    Piece p{in.first(k), k == left_, false};
    left_ -= k;
    in = in.subspan(k);
    return p;
}

std::optional<std::span<const std::uint8_t>> FrameAssembler::next(std::span<const std::uint8_t>& in) {
    while (auto p = decoder_.next(in)) {
        // A frame that lies whole in the input is returned as a view into it, uncopied.
        if (p->last && gather_.empty()) return p->bytes;
        gather_.insert(gather_.end(), p->bytes.begin(), p->bytes.end());
        if (p->last) {
            // whole_ keeps the returned bytes alive until the next split frame completes, while
            // gather_ starts again empty.
            whole_.swap(gather_);
            gather_.clear();
            return std::span<const std::uint8_t>(whole_);
        }
    }
    return std::nullopt;
}

}  // namespace nuvani::engine
