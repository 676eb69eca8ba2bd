// The tunnel's frame codec under every way the network may cut a stream. The input names its
// own reads: byte 0 is a count k (mod 32), the next k bytes are read sizes used in turn (a byte
// below 0x80 is that many bytes, 0x80 and up is (b & 0x7f) * 512 bytes, so one read can hold a
// whole 64 KiB frame), and the rest is the stream. Each read lands in a buffer of its own, so
// reading past its end is a sanitizer report.
//
// Both readers must agree with a plain parse of the whole stream: the decoder's pieces, joined,
// are the frames in order, handed out in place inside the read that carried them; the assembler
// gives the same frames; after every read both say midFrame() exactly when that read stopped
// inside a frame. Re-encoding the parsed frames with frameHeader gives back the stream's bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "engine/link/protocol.h"
#include "fuzz/fuzz_support.h"

using namespace nuvani;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Parsed {
    std::vector<Bytes> frames;
    std::vector<std::size_t> ends;  // stream offsets at which a frame ends (0 included)
    std::size_t whole = 0;          // bytes taken by whole frames
};

Parsed parseWhole(std::span<const std::uint8_t> s) {
    Parsed p;
    p.ends.push_back(0);
    std::size_t at = 0;
    while (s.size() - at >= engine::frameHeaderSize) {
        std::size_t n = (std::size_t{s[at]} << 8) | s[at + 1];
        if (s.size() - at - engine::frameHeaderSize < n) break;
        at += engine::frameHeaderSize;
        p.frames.emplace_back(s.begin() + at, s.begin() + at + n);
        at += n;
        p.ends.push_back(at);
    }
    p.whole = at;
    return p;
}

// The ends are in stream order; a stream of empty frames read a byte at a time asks this once per
// byte, so a scan would make the check, not the decoder, what each input costs.
bool atFrameEnd(const Parsed& p, std::size_t off) { return std::binary_search(p.ends.begin(), p.ends.end(), off); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t k = std::min<std::size_t>(data[0] % 32, size - 1);
    std::span<const std::uint8_t> sizes(data + 1, k);
    std::span<const std::uint8_t> stream(data + 1 + k, size - 1 - k);
    const Parsed want = parseWhole(stream);

    // Framing the parsed payloads again must give the bytes they came from.
    Bytes again;
    for (const auto& f : want.frames) {
        auto h = engine::frameHeader(f.size());
        fuzz::check(h.has_value(), "no header for a payload that came in one frame");
        again.insert(again.end(), h->begin(), h->end());
        again.insert(again.end(), f.begin(), f.end());
    }
    fuzz::check(again.size() == want.whole && std::equal(again.begin(), again.end(), stream.begin()),
                "frameHeader disagrees with the frames it framed");
    fuzz::check(!engine::frameHeader(engine::maxFramePayload + 1 + stream.size()).has_value(),
                "a header for a payload larger than a frame");

    engine::FrameDecoder dec;
    engine::FrameAssembler asm_;
    std::vector<Bytes> decoded, assembled;
    Bytes current;
    bool inFrame = false;  // the decoder has given a piece of a frame that has not ended
    std::size_t off = 0, turn = 0;
    bool lastEmpty = false;
    while (off < stream.size() || turn == 0) {
        std::size_t n = stream.size() - off;
        if (!sizes.empty()) {
            std::uint8_t b = sizes[turn % sizes.size()];
            n = std::min(n, b < 0x80 ? std::size_t{b} : std::size_t{b & 0x7fu} * 512);
        }
        // Two empty reads in a row would be all the sizes ever give: take a byte to go on.
        if (n == 0 && lastEmpty) n = std::min<std::size_t>(1, stream.size() - off);
        lastEmpty = n == 0;
        ++turn;
        // A read of nothing happens too (a wake-up with no bytes); both must take it quietly.
        Bytes read(stream.begin() + off, stream.begin() + off + n);
        off += n;

        std::span<const std::uint8_t> in(read.data(), read.size());
        while (auto p = dec.next(in)) {
            const std::uint8_t* end = p->bytes.data() + p->bytes.size();
            if (!p->bytes.empty()) {
                fuzz::check(p->bytes.data() >= read.data() && end <= read.data() + read.size(),
                            "a piece outside the read that carried it");
                fuzz::check(end == in.data(), "the input not advanced past the piece handed out");
            }
            fuzz::check(p->last || !p->bytes.empty(), "an empty piece that does not end its frame");
            fuzz::check(p->empty == (p->last && p->bytes.empty() && !inFrame),
                        "the empty flag on a frame that carried bytes");
            current.insert(current.end(), p->bytes.begin(), p->bytes.end());
            inFrame = !p->last;
            if (p->last) {
                decoded.push_back(std::move(current));
                current.clear();
            }
        }
        fuzz::check(in.empty(), "the decoder stopped with bytes left in the read");

        std::span<const std::uint8_t> ain(read.data(), read.size());
        while (auto f = asm_.next(ain)) assembled.emplace_back(f->begin(), f->end());
        fuzz::check(ain.empty(), "the assembler stopped with bytes left in the read");

        bool cut = !atFrameEnd(want, off);
        fuzz::check(dec.midFrame() == cut, "decoder's midFrame wrong after a read");
        fuzz::check(asm_.midFrame() == cut, "assembler's midFrame wrong after a read");
        fuzz::check(decoded.size() == assembled.size(), "decoder and assembler out of step");
    }
    fuzz::check(decoded == want.frames, "decoded frames differ from the stream's frames");
    fuzz::check(assembled == want.frames, "assembled frames differ from the stream's frames");
    fuzz::check(dec.midFrame() == (want.whole != stream.size()), "midFrame at the end of the stream");
    return 0;
}
