#include <gtest/gtest.h>

#include "engine/protocol.h"
#include "support/loop.h"

using namespace nuvani;
using engine::FlowKind;
using asio::ip::make_address;
using asio::ip::tcp;

namespace {

base::Token testToken() {
    base::Token t;
    for (int i = 0; i < 16; ++i) t.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    return t;
}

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
    const auto v4 = bytesOf({{'N', 'V', 1, 1}, tokenBytes, {4, 0xC0, 0x00, 0x02, 0x01, 0x01, 0xBB}});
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
    EXPECT_EQ(engine::encodeOpen(FlowKind::TCP, {make_address("192.0.2.1"), 443}, testToken()).size, 27u);
    EXPECT_EQ(engine::encodeOpen(FlowKind::UDP, {make_address("2001:db8::1"), 443}, testToken()).size, 39u);
    EXPECT_EQ(engine::encodeOpen(FlowKind::Control, {}, testToken()).size, 20u);
}

TEST(StatusError, Texts) {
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
    EXPECT_EQ(engine::statusOf(base::Error::New("other")), 0);
}

TEST(Frame, Encoding) {
    std::vector<std::uint8_t> scratch;
    scratch.reserve(engine::frameHeaderSize + engine::maxFramePayload);

    auto empty = engine::encodeFrame({}, scratch);
    EXPECT_EQ(std::vector<std::uint8_t>(empty.begin(), empty.end()), (std::vector<std::uint8_t>{0, 0}));

    const std::uint8_t three[] = {7, 8, 9};
    auto f = engine::encodeFrame(three, scratch);
    EXPECT_EQ(std::vector<std::uint8_t>(f.begin(), f.end()), (std::vector<std::uint8_t>{0, 3, 7, 8, 9}));

    std::vector<std::uint8_t> largest(65535, 0x5A);
    auto big = engine::encodeFrame(largest, scratch);
    ASSERT_EQ(big.size(), 65537u);
    EXPECT_EQ(big[0], 0xFF);
    EXPECT_EQ(big[1], 0xFF);
    EXPECT_EQ(big[65536], 0x5A);

    std::vector<std::uint8_t> oversized(65536, 1);
    EXPECT_TRUE(engine::encodeFrame(oversized, scratch).empty());
}

// Frames through a real socket pair: what writeFrame puts on the wire, readFrame takes off,
// and an oversized payload never reaches the wire.
TEST(Frame, RoundTripOverSocket) {
    testsupport::Loop loop;
    tcp::acceptor acc(loop.io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket a(loop.io), b(loop.io);
    a.connect(acc.local_endpoint());
    acc.accept(b);

    std::vector<std::uint8_t> largest(65535);
    for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> oversized(65536, 1);
    const std::uint8_t small[] = {1, 2, 3};

    auto writer = [&]() -> asio::awaitable<base::Error> {
        std::vector<std::uint8_t> scratch;
        for (auto p : {std::span<const std::uint8_t>{}, std::span<const std::uint8_t>(oversized),
                       std::span<const std::uint8_t>(largest), std::span<const std::uint8_t>(small)}) {
            if (auto err = co_await engine::writeFrame(a, p, scratch)) co_return err;
        }
        a.shutdown(tcp::socket::shutdown_send);
        co_return base::Error{};
    };
    EXPECT_TRUE(loop.run(writer()).ok());

    std::vector<std::uint8_t> buf(engine::maxFramePayload);
    auto r0 = loop.run(engine::readFrame(b, buf));
    ASSERT_TRUE(r0.ok()) << r0.error().text();
    EXPECT_EQ(*r0, 0u);
    auto r1 = loop.run(engine::readFrame(b, buf));
    ASSERT_TRUE(r1.ok()) << r1.error().text();
    ASSERT_EQ(*r1, 65535u);
    EXPECT_EQ(buf, largest);
    auto r2 = loop.run(engine::readFrame(b, buf));
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(*r2, 3u);
    auto end = loop.run(engine::readFrame(b, buf));
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().sysCode(), asio::error::eof);
}

TEST(Frame, ShortReads) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> wire;
    };
    const Case cases[] = {
        {"half a header", {0x00}},
        {"payload cut short", {0x00, 0x05, 1, 2}},
    };
    for (const auto& c : cases) {
        testsupport::Loop loop;
        tcp::acceptor acc(loop.io, {asio::ip::address_v4::loopback(), 0});
        tcp::socket a(loop.io), b(loop.io);
        a.connect(acc.local_endpoint());
        acc.accept(b);
        asio::write(a, asio::buffer(c.wire));
        a.close();
        std::vector<std::uint8_t> buf(engine::maxFramePayload);
        auto r = loop.run(engine::readFrame(b, buf));
        EXPECT_FALSE(r.ok()) << c.name;
    }
}
