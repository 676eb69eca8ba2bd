#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "engine/link/protocol.h"
#include "engine/link/tunnelclient.h"
#include "support/fake_phone.h"
#include "support/loop.h"

using namespace nuvani;
using namespace std::chrono_literals;
using engine::FlowKind;
using asio::ip::make_address;
using asio::ip::tcp;
using testsupport::eventually;
using testsupport::FakePhone;

namespace {

base::Token testToken() {
    base::Token t;
    for (int i = 0; i < 16; ++i) t.bytes[i] = static_cast<std::uint8_t>(i + 1);
    return t;
}

const tcp::endpoint dest{make_address("192.0.2.1"), 443};

// Requests that reached the phone, in arrival order.
std::vector<std::vector<std::uint8_t>> requests(FakePhone& p) {
    auto conns = p.conns();
    std::sort(conns.begin(), conns.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
    std::vector<std::vector<std::uint8_t>> out;
    for (auto& c : conns)
        if (!c.request.empty()) out.push_back(c.request);
    return out;
}

std::size_t openOnPhone(FakePhone& p) {
    std::size_t n = 0;
    for (auto& c : p.conns()) n += c.closedByPeer ? 0 : 1;
    return n;
}

}  // namespace

TEST(TunnelClient, FillsQueueAndOpensOnQueuedConnection) {
    FakePhone phone;
    phone.start();
    testsupport::Loop loop;
    auto client = engine::NewClient(loop.io.get_executor(), phone.addr(), testToken());

    // Twelve queued plus one in the filler's hand, and no more.
    ASSERT_TRUE(eventually([&] { return phone.accepted() == engine::poolCapacity + 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(phone.accepted(), engine::poolCapacity + 1);

    auto r = loop.run(client->Open(FlowKind::TCP, dest));
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto reqs = requests(phone);
    ASSERT_EQ(reqs.size(), 1u);
    const auto want = engine::encodeOpen(FlowKind::TCP, dest, testToken());
    EXPECT_EQ(reqs[0], std::vector<std::uint8_t>(want.span().begin(), want.span().end()));

    // The returned socket carries the flow right after the status byte.
    asio::write(*r, asio::buffer("ping", 4));
    char echo[4];
    asio::read(*r, asio::buffer(echo));
    EXPECT_EQ(std::string(echo, 4), "ping");

    // The connection came from the queue, which refills once half of it is used.
    std::vector<tcp::socket> more;
    for (std::size_t left = engine::poolCapacity - 1; left > engine::poolCapacity / 2 + 1; --left) {
        auto o = loop.run(client->Open(FlowKind::TCP, dest));
        ASSERT_TRUE(o.ok()) << o.error().text();
        more.push_back(std::move(*o));
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(phone.accepted(), engine::poolCapacity + 1) << "refilled before half the queue was used";
    auto half = loop.run(client->Open(FlowKind::TCP, dest));
    ASSERT_TRUE(half.ok()) << half.error().text();
    EXPECT_TRUE(eventually([&] { return phone.accepted() == engine::poolCapacity + 1 + engine::poolCapacity / 2; }));
    client->Close();
}

TEST(TunnelClient, OpenFromAnotherExecutor) {
    FakePhone phone;
    phone.start();
    testsupport::Loop fillerLoop, flowLoop;
    auto client = engine::NewClient(fillerLoop.io.get_executor(), phone.addr(), testToken());
    ASSERT_TRUE(eventually([&] { return phone.accepted() >= engine::poolCapacity; }));
    auto r = flowLoop.run(client->Open(FlowKind::UDP, dest));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->get_executor() == asio::any_io_executor(flowLoop.io.get_executor()));
    client->Close();
}

TEST(TunnelClient, StatusRefusalIsNotRetried) {
    FakePhone phone;
    phone.status = [](std::uint8_t) { return std::uint8_t{9}; };
    phone.start();
    testsupport::Loop loop;
    auto client = engine::NewClient(loop.io.get_executor(), phone.addr(), testToken());
    auto r = loop.run(client->Open(FlowKind::TCP, dest));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "phone: status 9");
    EXPECT_EQ(requests(phone).size(), 1u);
    client->Close();
}

// adb accepts on the PC side even when nothing listens on the phone, then closes: the first
// attempt reads end of stream, the second dials anew and its error is the one returned.
TEST(TunnelClient, AppNotListening) {
    FakePhone phone;
    phone.mode = FakePhone::Mode::DropAtOnce;
    phone.start();
    testsupport::Loop loop;
    auto client = engine::NewClient(loop.io.get_executor(), phone.addr(), testToken());
    auto r = loop.run(client->Open(FlowKind::TCP, dest));
    ASSERT_FALSE(r.ok());
    auto code = r.error().sysCode();
    EXPECT_TRUE(code == asio::error::eof || code == asio::error::connection_reset) << r.error().text();
    client->Close();
}

TEST(TunnelClient, NoReplyHitsTheDeadlineOnBothAttempts) {
    FakePhone phone;
    phone.mode = FakePhone::Mode::Silent;
    phone.start();
    testsupport::Loop loop;
    engine::ClientLimits limits;
    limits.openDeadline = 200ms;
    auto client = engine::NewClientWithLimits(loop.io.get_executor(), phone.addr(), testToken(), limits);
    auto r = loop.run(client->Open(FlowKind::TCP, dest));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().sysCode(), asio::error::timed_out) << r.error().text();
    EXPECT_EQ(requests(phone).size(), 2u);
    // Both timed-out connections are closed, not left to the phone.
    EXPECT_TRUE(eventually([&] {
        for (auto& c : phone.conns())
            if (!c.request.empty() && !c.closedByPeer) return false;
        return true;
    }));
    client->Close();
}

TEST(TunnelClient, StaleQueuedConnectionsAreClosedUnused) {
    FakePhone phone;
    phone.start();
    testsupport::Loop loop;
    engine::ClientLimits limits;
    limits.freshness = 100ms;
    auto client = engine::NewClientWithLimits(loop.io.get_executor(), phone.addr(), testToken(), limits);
    ASSERT_TRUE(eventually([&] { return phone.accepted() == engine::poolCapacity + 1; }));
    std::this_thread::sleep_for(150ms);
    auto r = loop.run(client->Open(FlowKind::TCP, dest));
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The request went to the connection the filler held back (fresh once queued) or a new one:
    // never to one of the first twelve.
    auto conns = phone.conns();
    for (std::size_t i = 0; i < engine::poolCapacity; ++i) {
        EXPECT_TRUE(conns[i].request.empty()) << "stale connection " << i << " was used";
        EXPECT_TRUE(eventually([&] { return phone.conns()[i].closedByPeer; })) << "stale connection " << i << " left open";
    }
    client->Close();
}

TEST(TunnelClient, CloseEndsEverything) {
    FakePhone phone;
    phone.start();
    testsupport::Loop loop;
    auto client = engine::NewClient(loop.io.get_executor(), phone.addr(), testToken());
    ASSERT_TRUE(eventually([&] { return phone.accepted() == engine::poolCapacity + 1; }));
    auto flow = loop.run(client->Open(FlowKind::TCP, dest));
    ASSERT_TRUE(flow.ok());

    client->Close();
    client->Close();
    auto r = loop.run(client->Open(FlowKind::TCP, dest));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "tunnel closed");
    // Every queued connection and the filler's own are closed; the open flow belongs to its
    // caller and stays open.
    EXPECT_TRUE(eventually([&] { return openOnPhone(phone) == 1; })) << openOnPhone(phone);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(openOnPhone(phone), 1u);
    flow->close();
}

TEST(TunnelClient, DroppingTheLastReferenceCloses) {
    FakePhone phone;
    phone.start();
    testsupport::Loop loop;
    {
        auto client = engine::NewClient(loop.io.get_executor(), phone.addr(), testToken());
        ASSERT_TRUE(eventually([&] { return phone.accepted() == engine::poolCapacity + 1; }));
    }
    EXPECT_TRUE(eventually([&] { return openOnPhone(phone) == 0; }));
}

TEST(TunnelClient, ConnectFailureIsReturnedAtOnce) {
    testsupport::Loop loop;
    // A port nobody listens on: bind one, note it, let it go.
    unsigned short port;
    {
        tcp::acceptor a(loop.io, {asio::ip::address_v4::loopback(), 0});
        port = a.local_endpoint().port();
    }
    for (std::string addr : {"127.0.0.1:" + std::to_string(port), std::string("no-port"), std::string("127.0.0.1:99999")}) {
        auto client = engine::NewClient(loop.io.get_executor(), addr, testToken());
        auto r = loop.run(client->Open(FlowKind::TCP, dest));
        EXPECT_FALSE(r.ok()) << addr;
        client->Close();
    }
}

TEST(TunnelClient, FramedFallsBackToPlainAfterBadRequest) {
    FakePhone phone;
    phone.status = [](std::uint8_t kind) { return std::uint8_t{kind == 4 ? engine::statusBadRequest : std::uint8_t{0}}; };
    phone.start();
    testsupport::Loop loop;
    auto client = engine::NewClient(loop.io.get_executor(), phone.addr(), testToken());
    EXPECT_TRUE(client->FramedTCP());
    auto r = loop.run(client->Open(FlowKind::TCPFramed, dest));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(client->FramedTCP());
    auto r2 = loop.run(client->Open(FlowKind::TCPFramed, dest));
    ASSERT_TRUE(r2.ok());
    std::vector<int> kinds;
    for (auto& q : requests(phone)) kinds.push_back(q[3]);
    EXPECT_EQ(kinds, (std::vector<int>{4, 1, 1}));
    client->Close();
}

TEST(TunnelClient, FramedAcceptedStaysFramed) {
    FakePhone phone;
    phone.start();
    testsupport::Loop loop;
    auto client = engine::NewClient(loop.io.get_executor(), phone.addr(), testToken());
    auto r = loop.run(client->Open(FlowKind::TCPFramed, dest));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(client->FramedTCP());
    EXPECT_EQ(requests(phone).at(0)[3], 4);
    client->Close();
}

namespace {

// The first bytes of a flow: one frame right behind the request, then it waits for the answer.
class OneFrame : public engine::EarlySender {
public:
    asio::awaitable<std::size_t> send(tcp::socket& s, engine::OpenAnswer& answer) override {
        ++calls;
        const std::uint8_t frame[] = {0, 5, 'h', 'e', 'l', 'l', 'o'};
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(frame), base::asTuple);
        if (ec) co_return 0;
        if (!answer.done) co_await answer.timer.async_wait(base::asTuple);
        co_return 5;
    }
    int calls = 0;
};

}  // namespace

// Which kind each phone takes, what the flow is told, and what a refused kind costs later flows.
TEST(TunnelClient, EarlyOpenFallsBackKindByKind) {
    struct Case {
        const char* what;
        std::function<std::uint8_t(std::uint8_t)> status;
        FlowKind want;
        std::size_t early;
        // The kinds of the requests of two opens in a row, repeats of a kind taken as one: a
        // refusal reset by the phone before its answer arrives costs one more request.
        std::vector<int> kinds;
    };
    auto refuse = [](std::set<int> kinds) {
        return [kinds](std::uint8_t k) { return std::uint8_t{kinds.contains(k) ? engine::statusBadRequest : std::uint8_t{0}}; };
    };
    std::vector<Case> cases = {
        {"today's phone", refuse({}), FlowKind::TCPEarly, 5, {5}},
        {"a phone without early data", refuse({5}), FlowKind::TCPFramed, 0, {5, 4}},
        {"a phone with plain TCP only", refuse({4, 5}), FlowKind::TCP, 0, {5, 4, 1}},
    };
    for (const auto& c : cases) {
        FakePhone phone;
        phone.status = c.status;
        phone.start();
        testsupport::Loop loop;
        auto client = engine::NewClient(loop.io.get_executor(), phone.addr(), testToken());
        OneFrame first;
        auto r = loop.run(client->OpenTCP(dest, &first));
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
        EXPECT_EQ(r->kind, c.want) << c.what;
        EXPECT_EQ(r->early, c.early) << c.what;
        if (c.want == FlowKind::TCPEarly) {
            // The phone got the frame behind the request; this one echoes it after the status.
            std::uint8_t echo[7];
            asio::read(r->sock, asio::buffer(echo));
            EXPECT_EQ(std::string(reinterpret_cast<char*>(echo) + 2, 5), "hello") << c.what;
        }
        auto again = loop.run(client->OpenTCP(dest, &first));
        ASSERT_TRUE(again.ok()) << c.what;
        EXPECT_EQ(again->kind, c.want) << c.what;
        std::vector<int> kinds;
        for (auto& q : requests(phone)) kinds.push_back(q[3]);
        kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
        EXPECT_EQ(kinds, c.kinds) << c.what;
        client->Close();
    }
}

TEST(TunnelClient, EarlyOpenRefusedByTheDestinationIsItsStatus) {
    FakePhone phone;
    phone.status = [](std::uint8_t) { return std::uint8_t{3}; };
    phone.start();
    testsupport::Loop loop;
    auto client = engine::NewClient(loop.io.get_executor(), phone.addr(), testToken());
    OneFrame first;
    auto r = loop.run(client->OpenTCP(dest, &first));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(engine::statusOf(r.error()), 3);
    EXPECT_EQ(first.calls, 1) << "a refusal is not retried";
    client->Close();
}
