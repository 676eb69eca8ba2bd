// The engine's pure pieces: endpoint conversion, owners, the choice of the physical interface,
// the counters, the stack's log line and its checksum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/traffic/flowlog.h"
#include "engine/traffic/memrelease.h"
#include "engine/traffic/handler.h"
#include "engine/traffic/netprobe.h"
#include "engine/stack/chksum.h"
#include "engine/traffic/stats.h"

namespace nuvani::engine {
namespace {

TEST(ToAddrPort, ConvertsByLength) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        bool valid;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{198, 51, 100, 7}, true, "198.51.100.7"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true, "2001:db8::1"},
        // IPv4-mapped IPv6 becomes the plain IPv4 address.
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 9}, true, "203.0.113.9"},
        {{1, 2, 3}, false, ""},
        {{}, false, ""},
    };
    for (const auto& c : cases) {
        AddrPort a = toAddrPort(c.bytes, 443);
        EXPECT_EQ(a.valid, c.valid) << c.text;
        EXPECT_EQ(a.port, 443);
        if (c.valid) {
            EXPECT_EQ(a.addr.to_string(), c.text);
        }
    }
}

TEST(Owner, OnlyTheAdapterAddressesAreAttributed) {
    int lookups = 0;
    auto lookup = [&](std::string found) {
        return [&lookups, found] {
            ++lookups;
            return found;
        };
    };
    EXPECT_EQ(ownerOf(asio::ip::make_address("192.168.137.5"), lookup("chrome.exe")), "device:192.168.137.5");
    EXPECT_EQ(ownerOf(asio::ip::make_address("fd00:4e56::2"), lookup("chrome.exe")), "device:fd00:4e56::2");
    EXPECT_EQ(lookups, 0);
    // The PC itself, over IPv4, IPv6 and IPv4 written as v4-mapped IPv6.
    EXPECT_EQ(ownerOf(asio::ip::make_address("198.18.0.1"), lookup("chrome.exe")), "chrome.exe");
    EXPECT_EQ(ownerOf(asio::ip::make_address("fd00:4e56::1"), lookup("chrome.exe")), "chrome.exe");
    EXPECT_EQ(ownerOf(asio::ip::make_address("::ffff:198.18.0.1"), lookup("chrome.exe")), "chrome.exe");
    EXPECT_EQ(ownerOf(asio::ip::make_address("fd00:4e56::1"), lookup("")), "system");
    EXPECT_EQ(lookups, 4);
}

TEST(PickPhysical, LowestMetricUpWithGatewayNotTheAdapter) {
    using platform::NetInterface;
    auto ni = [](std::uint32_t idx, std::string name, bool up, bool gw, std::uint32_t metric) {
        return NetInterface{idx, std::move(name), up, gw, metric};
    };
    struct Case {
        const char* what;
        std::vector<NetInterface> list;
        std::uint32_t want;  // 0: none
    };
    const std::vector<Case> cases = {
        {"lower metric wins", {ni(2, "eth0", true, true, 35), ni(3, "wlan0", true, true, 25)}, 3},
        {"first listed wins a tie", {ni(2, "eth0", true, true, 25), ni(3, "wlan0", true, true, 25)}, 2},
        {"no gateway never used", {ni(2, "vboxnet0", true, false, 1), ni(3, "wlan0", true, true, 50)}, 3},
        {"down never used", {ni(2, "eth0", false, true, 1)}, 0},
        {"the adapter never used", {ni(2, "Nuvani", true, true, 1), ni(4, "entun", true, true, 1)}, 0},
        {"metric 4294967295 never used", {ni(2, "eth0", true, true, 0xffffffffu)}, 0},
        {"empty list", {}, 0},
    };
    for (const auto& c : cases) {
        auto got = pickPhysical(c.list, "entun");
        EXPECT_EQ(got ? got->Index : 0u, c.want) << c.what;
    }
}

TEST(Stats, OpenFailedKeepsTheLastText) {
    Stats s;
    EXPECT_EQ(s.read().LastOpenErr, "");
    s.openFailed(base::Error::New("phone: connection refused"));
    s.openFailed(base::Error::New("phone: timeout"));
    auto r = s.read();
    EXPECT_EQ(r.OpenFails, 2u);
    EXPECT_EQ(r.LastOpenErr, "phone: timeout");
}

TEST(Stats, StackLineHasThirteenPlacesInOrder) {
    stack::Counters c{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    EXPECT_EQ(stackStatsLine(c),
              "nic rx=1 tx=2 | ip rcv=3 delivered=4 badDst=5 malformed=6 outErr=7 | tcp segIn=8 segOut=9 inErr=10 "
              "fwdDrop=11 | udp in=12 unknownPort=13");
}

// Flows running, tick by tick, and the ticks at which free memory goes back: once a pile-up has
// fallen to a quarter of its peak, at most once in six ticks; never for the small ups and downs of
// steady traffic.
TEST(MemoryRelease, OncePerPileUpOnceItHasPassed) {
    struct Tick {
        std::int64_t running, highest;
    };
    // Most ticks see no more between them than at them.
    auto steady = [](std::initializer_list<std::int64_t> running) {
        std::vector<Tick> t;
        for (auto n : running) t.push_back({n, n});
        return t;
    };
    struct Case {
        const char* what;
        std::vector<Tick> ticks;
        std::vector<std::size_t> releases;  // indexes into ticks
    };
    const std::vector<Case> cases = {
        {"steady small traffic", steady({0, 5, 40, 63, 10, 0, 63, 0}), {}},
        {"a burst, then quiet", steady({0, 400, 300, 150, 60, 20, 0, 0, 0, 0, 0, 0}), {4}},
        {"a slow fall: at a quarter, the rest six ticks later", steady({500, 200, 125, 100, 50, 0, 0, 0, 0, 0, 0}),
         {2, 8}},
        {"a second burst waits out the gap", steady({300, 10, 10, 200, 40, 0, 0, 0, 0, 0}), {1, 7}},
        {"a second burst too small to count", steady({300, 10, 60, 5, 0, 0, 0, 0, 0}), {1}},
        {"a plateau that never falls", steady({1000, 1000, 900, 800, 1000}), {}},
        {"a pile-up that came and went between two ticks", {{0, 0}, {3, 500}, {0, 0}}, {1}},
    };
    for (const auto& c : cases) {
        memoryRelease r;
        std::vector<std::size_t> got;
        for (std::size_t i = 0; i < c.ticks.size(); ++i)
            if (r.shouldRelease(c.ticks[i].running, c.ticks[i].highest)) got.push_back(i);
        EXPECT_EQ(got, c.releases) << c.what;
    }
}

}  // namespace
}  // namespace nuvani::engine

// The stack's checksum against the textbook definition (16-bit words in network order, an odd
// last byte padded with zero), over every length up to a jumbo frame's size class and every
// starting offset within a word, since packets land at any alignment inside pbufs.
TEST(Checksum, MatchesTheDefinitionAtEveryLengthAndAlignment) {
    std::vector<std::uint8_t> buf(9100 + 8);
    std::uint32_t x = 12345;
    for (auto& b : buf) {
        x = x * 1103515245 + 12345;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    // Runs of 0xff bring out missing end-around carries.
    std::fill(buf.begin() + 3000, buf.begin() + 7000, 0xff);
    auto reference = [](const std::uint8_t* p, int len) {
        std::uint32_t sum = 0;
        for (int i = 0; i + 1 < len; i += 2) sum += (std::uint32_t{p[i]} << 8) | p[i + 1];
        if (len % 2) sum += std::uint32_t{p[len - 1]} << 8;
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        return static_cast<std::uint16_t>(sum);
    };
    std::vector<int> lengths;
    for (int n = 0; n <= 70; ++n) lengths.push_back(n);
    for (int n : {1499, 1500, 4095, 4096, 8960, 8961, 9000, 9100}) lengths.push_back(n);
    for (int off = 0; off < 8; ++off) {
        for (int len : lengths) {
            const std::uint8_t* p = buf.data() + off;
            // The routine sums in the data's byte order; lwIP stores the result as it comes.
            std::uint16_t got = nuvani_chksum(p, len);
            std::uint8_t bytes[2];
            std::memcpy(bytes, &got, 2);
            std::uint16_t inNetworkOrder = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
            ASSERT_EQ(inNetworkOrder, reference(p, len)) << "offset " << off << " length " << len;
        }
    }
}

namespace nuvani::engine {

// A flood of refused flows leaves a bounded trace: a burst passes, the rest is counted, and the
// first line after the window says how many were left out; a line stays one line.
TEST(FlowLog, BurstThenCountOfWhatWasLeftOut) {
    auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<std::string> lines;
    FlowLog log([&](const std::string& l) { lines.push_back(l); }, [&] { return t; });

    for (int i = 0; i < 100; ++i) log.write("flow " + std::to_string(i));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kFlowLogBurst));
    EXPECT_EQ(lines.back(), "flow " + std::to_string(kFlowLogBurst - 1));

    t += kFlowLogWindow - std::chrono::milliseconds(1);
    log.write("still in the window");
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kFlowLogBurst));

    t += std::chrono::milliseconds(1);
    lines.clear();
    log.write("query for evil\nname\x7f");
    EXPECT_EQ(lines, (std::vector<std::string>{"(81 similar lines about flows left out)", "query for evil?name?"}));

    FlowLog silent(nullptr);
    silent.write("goes nowhere");  // no sink: nothing to call
}

}  // namespace nuvani::engine
