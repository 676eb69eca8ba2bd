/*
 * Pins the byte layout of the open request, the status texts and the two-byte frame header, and
 * checks that reading undoes writing. Open requests are compared with hand-written bytes, then
 * read back through openNeeded, which says how many bytes the reader must have, and parseOpen,
 * which takes the whole request. For frames, wireOf builds a stream, and byDecoder and byAssembler
 * cut it into reads of a chosen size and return the same Decoded shape, so one expectation serves
 * both. The tests share no changing state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "engine/link/protocol.h"

using namespace nuvani;
using engine::FlowKind;
using asio::ip::make_address;
using asio::ip::tcp;

namespace {

// Fills the token with 0xA0 to 0xAF. tokenBytes spells out the same sixteen values by hand, so the
// two must change together or the layout cases fail.
base::Token testToken() {
    base::Token t;
    for (int i = 0; i < 16; ++i) t.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    return t;
}

// Joins the parts in order, so an expected request can be written as header, token and
// destination.
std::vector<std::uint8_t> bytesOf(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<std::uint8_t> tokenBytes = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                              0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

}  // namespace

TEST(OpenRequest, ByteLayout) {
    struct Case {
        const char* name;
        FlowKind kind;
        tcp::endpoint dest;
        std::vector<std::uint8_t> want;
    };
    // Four header bytes, sixteen of token, the family byte 4, four address bytes and the port with
    // its high byte first: 443 is 0x01BB, so 01 BB.
    const auto v4 = bytesOf({{'N', 'V', 1, 1}, tokenBytes, {4, 0xC0, 0x00, 0x02, 0x01, 0x01, 0xBB}});
    // The fourth byte of each expected request is the flow kind. The mapped address must give the
    // same bytes as the plain IPv4 one, and the port 0xFFFF fills both port bytes.
    const Case cases[] = {
        {"tcp to 192.0.2.1:443", FlowKind::TCP, {make_address("192.0.2.1"), 443}, v4},
        {"mapped ::ffff:192.0.2.1 goes as family 4", FlowKind::TCP, {make_address("::ffff:192.0.2.1"), 443}, v4},
        {"udp to 2001:db8::35 port 53", FlowKind::UDP, {make_address("2001:db8::35"), 53},
         bytesOf({{'N', 'V', 1, 2}, tokenBytes, {6, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x35, 0x00, 0x35}})},
        {"scoped IPv6 sends no zone", FlowKind::TCP, {make_address("fe80::1%1"), 0xFFFF},
         bytesOf({{'N', 'V', 1, 1}, tokenBytes, {6, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF}})},
        {"control stops after the token", FlowKind::Control, {}, bytesOf({{'N', 'V', 1, 3}, tokenBytes})},
        {"framed tcp has the tcp layout", FlowKind::TCPFramed, {make_address("192.0.2.1"), 443},
         bytesOf({{'N', 'V', 1, 4}, tokenBytes, {4, 0xC0, 0x00, 0x02, 0x01, 0x01, 0xBB}})},
    };
    for (const auto& c : cases) {
        auto req = engine::encodeOpen(c.kind, c.dest, testToken());
        auto got = std::vector<std::uint8_t>(req.span().begin(), req.span().end());
        EXPECT_EQ(got, c.want) << c.name;
    }
    // Header and token make 20 bytes, which is all a control request has. A destination adds
    // family, address and port: 1 + 4 + 2 gives 27 for IPv4, 1 + 16 + 2 gives 39 for IPv6.
    EXPECT_EQ(engine::encodeOpen(FlowKind::TCP, {make_address("192.0.2.1"), 443}, testToken()).size, 27u);
    EXPECT_EQ(engine::encodeOpen(FlowKind::UDP, {make_address("2001:db8::1"), 443}, testToken()).size, 39u);
    EXPECT_EQ(engine::encodeOpen(FlowKind::Control, {}, testToken()).size, 20u);
}

// The phone's reading of what the PC writes: the same codec on both ends.
TEST(OpenRequest, PhoneReadsWhatThePcWrites) {
    const std::pair<FlowKind, tcp::endpoint> cases[] = {
        {FlowKind::TCP, {make_address("192.0.2.1"), 443}},
        {FlowKind::TCPEarly, {make_address("::ffff:198.51.100.7"), 80}},
        {FlowKind::UDP, {make_address("2001:db8::35"), 53}},
        {FlowKind::Echo, {make_address("203.0.113.9"), 0}},
        {FlowKind::Control, {}},
    };
    for (auto& [kind, dest] : cases) {
        auto req = engine::encodeOpen(kind, dest, testToken());
        auto bytes = req.span();
        // Byte by byte, the phone always knows how much more it needs, and never more than the whole.
        for (std::size_t have = 0; have < bytes.size(); have++) {
            auto need = engine::openNeeded(bytes.first(have));
            ASSERT_TRUE(need.has_value()) << have;
            // A need no larger than what is already there would leave a reader waiting for
            // nothing; one beyond the request would make it wait for bytes that are not part of
            // it.
            EXPECT_GT(*need, have);
            EXPECT_LE(*need, bytes.size());
        }
        // With the whole request at hand the need equals its size, which tells the reader to stop
        // and parse.
        EXPECT_EQ(engine::openNeeded(bytes), bytes.size());
        auto p = engine::parseOpen(bytes);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->kind, kind);
        EXPECT_TRUE(std::equal(p->token.begin(), p->token.end(), testToken().bytes.begin()));
        // A control request ends after the token, so there is no port, family or address to
        // compare.
        if (kind == FlowKind::Control) continue;
        EXPECT_EQ(p->port, dest.port());
        auto a = dest.address();
        if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
        EXPECT_EQ(p->family, a.is_v4() ? 4 : 6);
        if (a.is_v4()) {
            // The address field has room for sixteen bytes; an IPv4 address takes the first four,
            // and the rest are not checked.
            EXPECT_TRUE(std::equal(p->address.begin(), p->address.begin() + 4, a.to_v4().to_bytes().begin()));
        } else {
            EXPECT_EQ(p->address, a.to_v6().to_bytes());
        }
        // One byte short or one too many is no request.
        EXPECT_FALSE(engine::parseOpen(bytes.first(bytes.size() - 1)).has_value());
    }
    // What the phone refuses as soon as it has seen enough.
    const std::vector<std::uint8_t> bad[] = {
        {'G', 'E', 'T', ' '}, {'N', 'V', 2, 1}, {'N', 'V', 1, 0}, {'N', 'V', 1, 7},
        bytesOf({{'N', 'V', 1, 1}, tokenBytes, {5}}),
    };
    // An empty result means refusal, unlike a number, which asks for more. The first four inputs
    // fail within their first four bytes; the last has a good header and token, and is refused at
    // its 21st byte because family 5 is neither 4 nor 6.
    for (auto& b : bad) EXPECT_FALSE(engine::openNeeded(b).has_value());
}

TEST(StatusError, Texts) {
    // Codes 1 to 6 have words of their own; 9 and 255 show the fallback, which prints the number.
    const std::pair<int, const char*> cases[] = {
        {1, "phone: auth failed"},       {2, "phone: connect failed"}, {3, "phone: connection refused"},
        {4, "phone: timeout"},           {5, "phone: unreachable"},    {6, "phone: bad request"},
        {9, "phone: status 9"},          {255, "phone: status 255"},
    };
    for (auto [status, text] : cases) {
        auto err = engine::makeStatusError(static_cast<std::uint8_t>(status));
        EXPECT_EQ(err.text(), text);
        EXPECT_EQ(engine::statusOf(base::errorf("open: %w", err)), status) << "found through a wrapper";
    }
    // An error that holds no phone status gives 0, so 0 cannot stand for a failure.
    EXPECT_EQ(engine::statusOf(base::Error::New("other")), 0);
}

TEST(Frame, Header) {
    // The length goes out high byte first: 256 becomes 01 00, and 65535 is the largest that two
    // bytes hold.
    const std::pair<std::size_t, std::vector<std::uint8_t>> cases[] = {
        {0, {0, 0}}, {3, {0, 3}}, {256, {1, 0}}, {65535, {0xFF, 0xFF}},
    };
    for (const auto& [n, wire] : cases) {
        auto h = engine::frameHeader(n);
        ASSERT_TRUE(h.has_value()) << n;
        EXPECT_EQ(std::vector<std::uint8_t>(h->begin(), h->end()), wire) << n;
    }
    EXPECT_FALSE(engine::frameHeader(65536).has_value()) << "a payload no header can carry is refused";
}

namespace {

// What a decoder made of a stream: each frame's payload, whether it was a 0-length frame, and
// whether the stream stopped inside a frame.
struct Decoded {
    std::vector<std::vector<std::uint8_t>> frames;
    bool cut = false;
};

std::vector<std::uint8_t> wireOf(const std::vector<std::vector<std::uint8_t>>& payloads) {
    std::vector<std::uint8_t> wire;
    for (const auto& p : payloads) {
        // The header is taken without a check, so a payload here may have at most 65535 bytes.
        auto h = *engine::frameHeader(p.size());
        wire.insert(wire.end(), h.begin(), h.end());
        wire.insert(wire.end(), p.begin(), p.end());
    }
    return wire;
}

// Feeds `wire` in reads of `step` bytes to the streaming decoder, joining each frame's pieces.
Decoded byDecoder(const std::vector<std::uint8_t>& wire, std::size_t step) {
    engine::FrameDecoder dec;
    Decoded out;
    // Lives across reads, because a frame's pieces may come from several of them.
    std::vector<std::uint8_t> current;
    for (std::size_t at = 0; at < wire.size(); at += step) {
        std::span<const std::uint8_t> in(wire.data() + at, std::min(step, wire.size() - at));
        // next() moves the front of `in` past what it took and returns nothing once it needs
        // another read.
        while (auto p = dec.next(in)) {
            EXPECT_FALSE(p->empty && !p->bytes.empty());
            current.insert(current.end(), p->bytes.begin(), p->bytes.end());
            // The exchange stores the joined frame and leaves `current` empty for the next one. A
            // 0-length frame is stored as an empty vector, so it still counts.
            if (p->last) out.frames.push_back(std::exchange(current, {}));
        }
        // The next round starts at a fixed offset, so bytes left in `in` would be lost and the
        // following header misread.
        EXPECT_TRUE(in.empty()) << "a read is used up";
    }
    out.cut = dec.midFrame();
    return out;
}

// The same through the assembler, which hands out whole frames only.
Decoded byAssembler(const std::vector<std::uint8_t>& wire, std::size_t step) {
    engine::FrameAssembler as;
    Decoded out;
    for (std::size_t at = 0; at < wire.size(); at += step) {
        std::span<const std::uint8_t> in(wire.data() + at, std::min(step, wire.size() - at));
        while (auto f = as.next(in)) out.frames.emplace_back(f->begin(), f->end());
    }
    out.cut = as.midFrame();
    return out;
}

}  // namespace

// Every way a read can split a stream: each frame comes out whole and in order, 0-length frames
// included, and the decoder knows when the stream stopped inside a header or a payload.
TEST(Frame, DecodesAcrossEverySplit) {
    std::vector<std::uint8_t> largest(65535);
    // The pattern goes through all 256 byte values before it repeats, so a piece lost or out of
    // place shows up in the comparison.
    for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::uint8_t>(i * 7);
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> frames;
        std::size_t cutAfter;  // bytes of the wire that arrive; 0 for all
    };
    const Case cases[] = {
        {"one small frame", {{1, 2, 3}}, 0},
        {"a 0-length frame alone", {{}}, 0},
        {"data, then the 0-length end", {{9, 8, 7, 6}, {}}, 0},
        {"0-length frames between data", {{1}, {}, {}, {2, 3}}, 0},
        {"one-byte frames", {{1}, {2}, {3}, {4}}, 0},
        {"the largest frame between small ones", {{5}, largest, {6, 6}}, 0},
        {"ends inside a header", {{1, 2}, {3, 4}}, 5},
        {"ends inside a payload", {{1, 2, 3, 4, 5}}, 4},
    };
    for (const auto& c : cases) {
        auto wire = wireOf(c.frames);
        auto want = c.frames;
        bool cut = false;
        if (c.cutAfter > 0) {
            wire.resize(c.cutAfter);
            cut = true;
            // Only the frames that arrived whole come out.
            std::size_t at = 0, whole = 0;
            // Adds up where each frame ends on the wire. With {1, 2}, {3, 4} cut after 5 bytes the
            // ends are 4 and 8, so one frame is whole and one header byte is left over. With five
            // payload bytes cut after 4 the end is 7, so none is whole.
            for (const auto& f : c.frames) {
                at += engine::frameHeaderSize + f.size();
                if (at <= c.cutAfter) ++whole;
            }
            want.resize(whole);
        }
        // Every read size up to a few bytes past the longest header-and-payload pair, then large.
        for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{7},
                                 std::size_t{4096}, std::size_t{70000}}) {
            // The longest wire here is 3 + 65537 + 4 = 65544 bytes, so a step of 70000 delivers it
            // in one read, while 4096 splits the largest payload many times.
            auto d = byDecoder(wire, step);
            EXPECT_EQ(d.frames, want) << c.name << ", reads of " << step;
            EXPECT_EQ(d.cut, cut) << c.name << ", reads of " << step;
            auto a = byAssembler(wire, step);
            EXPECT_EQ(a.frames, want) << c.name << ", assembled from reads of " << step;
            EXPECT_EQ(a.cut, cut) << c.name << ", assembled from reads of " << step;
        }
    }
}

// A frame that arrives in one read is handed out in place, without a copy.
TEST(Frame, WholeFrameInPlace) {
    auto wire = wireOf({{1, 2, 3}, {4, 5}});
    engine::FrameAssembler as;
    std::span<const std::uint8_t> in(wire);
    auto first = as.next(in);
    ASSERT_TRUE(first.has_value());
    // The wire is 0 3 1 2 3 0 2 4 5, so the payloads start at offsets 2 and 7. Comparing addresses
    // rather than contents is what would reveal a copy.
    EXPECT_EQ(first->data(), wire.data() + 2);
    auto second = as.next(in);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->data(), wire.data() + 7);
    EXPECT_FALSE(as.next(in).has_value());
}
