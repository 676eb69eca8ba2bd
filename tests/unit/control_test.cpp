/*
 * Runs the PC's control channel against a test that plays the phone over a real loopback socket.
 * The fixture connects both ends, starts the channel and records the statuses reported to its
 * callback. Tests then write raw lines to the phone socket and read the PC's lines back as JSON,
 * or poll the channel's state until it settles. Since lines arrive in order on one stream, a test
 * must read off the hello and first ping before it can see a later message.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/link/control.h"
#include "support/loop.h"

using namespace nuvani;
using namespace std::chrono_literals;
using asio::ip::tcp;
using engine::Control;
using engine::PhoneStatus;
using testsupport::eventually;

namespace {

// The PC's Control on one end of a local connection, the test playing the phone on the other.
struct ControlFixture {
    testsupport::Loop loop;
    tcp::socket phone{loop.io};
    asio::streambuf in;
    std::shared_ptr<Control> ctrl;
    std::mutex mu;
    std::vector<PhoneStatus> reported;

    explicit ControlFixture(engine::ControlLimits limits = {}) {
        // Port 0 lets the system pick a free port, which `local_endpoint` then gives to the
        // connecting side.
        tcp::acceptor acc(loop.io, {asio::ip::address_v4::loopback(), 0});
        tcp::socket pc(loop.io);
        // Connecting before accepting works on one thread because the listening socket's backlog
        // completes the connection; `accept` then only picks it up.
        pc.connect(acc.local_endpoint());
        acc.accept(phone);
        ctrl = std::make_shared<Control>(std::move(pc), [this](const PhoneStatus& s) {
            std::lock_guard lk(mu);
            reported.push_back(s);
        }, limits);
        auto err = loop.run(ctrl->start());
        EXPECT_TRUE(err.ok()) << err.text();
    }
    ~ControlFixture() { ctrl->Close(); }

    // Returns a null value when the read fails, so callers can tell a closed channel from a
    // message. `read_until` may take in more than one line; the surplus stays in `in` for the next
    // call, so lines must not be read from `phone` directly in between. Text that is not JSON
    // throws and fails the test.
    nlohmann::json readLine() {
        std::error_code ec;
        asio::read_until(phone, in, '\n', ec);
        if (ec) return nullptr;
        std::istream is(&in);
        std::string line;
        std::getline(is, line);
        return nlohmann::json::parse(line);
    }
    void send(const std::string& text) { asio::write(phone, asio::buffer(text)); }
    // True when the PC closed its end: a read sees end of stream, or a reset when the PC closed
    // with unread bytes of ours.
    bool closedByPC() {
        // Reads from the socket itself, discarding pings and other data until an error ends the
        // loop. It blocks while the PC keeps its end open.
        std::error_code ec;
        char b[256];
        while (!ec) phone.read_some(asio::buffer(b), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
};

}  // namespace

TEST(Control, HelloThenFirstPingAtOnce) {
    ControlFixture f;
    auto hello = f.readLine();
    EXPECT_EQ(hello, (nlohmann::json{{"t", "hello"}, {"id", 0}, {"ver", "0.2.1"}}));
    auto t0 = std::chrono::steady_clock::now();
    auto ping = f.readLine();
    EXPECT_EQ(ping, (nlohmann::json{{"t", "ping"}, {"id", 1}, {"ver", "0.2.1"}}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "the first ping must not wait for a tick";
    EXPECT_EQ(f.ctrl->LinkRTT().count(), 0);
}

TEST(Control, PongsMeasureOnlyTheLastPing) {
    engine::ControlLimits limits;
    // A short ping interval brings the second ping quickly, making the first one outdated.
    limits.ping = 100ms;
    ControlFixture f(limits);
    f.readLine();                        // hello
    EXPECT_EQ(f.readLine()["id"], 1);
    EXPECT_EQ(f.readLine()["id"], 2);
    f.send("{\"t\":\"pong\",\"id\":1}\n");  // an older ping's answer
    // Half a ping interval is long enough for the stale pong to be handled, and the round trip
    // must still read zero.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.ctrl->LinkRTT().count(), 0);
    for (;;) {  // answer the next ping as soon as it arrives
        auto p = f.readLine();
        ASSERT_FALSE(p.is_null());
        f.send("{\"t\":\"pong\",\"id\":" + std::to_string(p["id"].get<int>()) + "}\n");
        // An answer may arrive after another ping has gone out and then not count, so the loop
        // tries again with the next ping. The 50 ms wait is shorter than the 100 ms interval.
        if (eventually([&] { return f.ctrl->LinkRTT().count() > 0; }, 50ms)) break;
    }
    EXPECT_GT(f.ctrl->LinkRTT().count(), 0);
}

TEST(Control, StatusMergesMemberByMember) {
    ControlFixture f;
    f.send("{\"t\":\"status\",\"model\":\"Pixel 7\",\"battery\":80,\"carrier\":\"KT\",\"tempC\":31.5,\"signalLevel\":3}\n");
    f.send("{\"t\":\"info\",\"battery\":79}\r\n");
    f.send("{\"t\":\"status\",\"battery\":\"12\"}\n");        // wrongly typed: the whole line is skipped
    f.send("{\"t\":\"pong\",\"id\":1,\"battery\":\"1\"}\n");   // so is a pong that carries one
    f.send("not json\n{\"t\":5}\n[1,2]\n\n");                 // malformed lines are skipped one by one
    f.send("{\"t\":\"status\",\"charging\":true}\n");
    // This member comes only from the last line sent, so once it shows, the lines before it have
    // been handled.
    ASSERT_TRUE(eventually([&] { return f.ctrl->Status().Charging; }));
    PhoneStatus want;
    want.Model = "Pixel 7";
    want.Battery = 79;
    want.Carrier = "KT";
    want.TempC = 31.5;
    want.SignalLevel = 3;
    want.Charging = true;
    EXPECT_EQ(f.ctrl->Status(), want);
    // The pong carried the first ping's id, yet its badly typed battery voided the whole line, so
    // no time was taken.
    EXPECT_EQ(f.ctrl->LinkRTT().count(), 0);
    std::lock_guard lk(f.mu);
    // One report for each accepted line: the full status, the info line with battery 79, and the
    // charging line. Each report holds the merged record, so the second still has the model from
    // the first.
    ASSERT_EQ(f.reported.size(), 3u);
    EXPECT_EQ(f.reported[1].Battery, 79);
    EXPECT_EQ(f.reported[1].Model, "Pixel 7");
    EXPECT_FALSE(f.ctrl->Done().fired());
}

TEST(Control, TuneMessage) {
    ControlFixture f;
    f.readLine();
    f.readLine();
    f.ctrl->SendTune(1048576);
    EXPECT_EQ(f.readLine(), (nlohmann::json{{"t", "tune"}, {"rcv", 1048576}}));
}

TEST(Control, EndsOnSilenceOversizeOrClose) {
    struct Case {
        const char* name;
        std::function<void(ControlFixture&)> phone;
    };
    // The oversized line has no newline, so it never becomes a complete message. The last case
    // shuts down only the phone's sending side, which leaves it able to read and see the PC close.
    const Case cases[] = {
        {"silence", [](ControlFixture&) {}},
        {"a line over the limit", [](ControlFixture& f) { f.send(std::string(engine::MaxControlLine + 10, 'x')); }},
        {"end of stream", [](ControlFixture& f) { f.phone.shutdown(tcp::socket::shutdown_send); }},
    };
    for (const auto& c : cases) {
        engine::ControlLimits limits;
        limits.read = 300ms;
        ControlFixture f(limits);
        c.phone(f);
        EXPECT_TRUE(eventually([&] { return f.ctrl->Done().fired(); }, 3s)) << c.name;
        EXPECT_TRUE(f.closedByPC()) << c.name;
    }
}

// A phone that keeps talking keeps the channel alive past the read limit; a flood of lines is
// read through without blocking.
TEST(Control, ChattyPhoneStaysAlive) {
    engine::ControlLimits limits;
    limits.read = 200ms;
    ControlFixture f(limits);
    std::string flood;
    for (int i = 0; i < 20000; ++i) flood += "{\"t\":\"noise\",\"id\":" + std::to_string(i) + "}\n";
    // The flood is about 489 KB and this write returns only once all of it has been handed to the
    // system.
    f.send(flood);
    for (int i = 0; i < 5; ++i) {
        // Lines come 100 ms apart, half the read limit, while the five together span 500 ms, well
        // past it. Only a limit that restarts with incoming data survives this.
        std::this_thread::sleep_for(100ms);
        f.send("{\"t\":\"status\",\"battery\":" + std::to_string(i) + "}\n");
    }
    EXPECT_TRUE(eventually([&] { return f.ctrl->Status().Battery == 4; }));
    EXPECT_FALSE(f.ctrl->Done().fired());
}

TEST(Control, CloseFromManyThreadsActsOnce) {
    ControlFixture f;
    int fired = 0;
    // The watcher refers to `fired`, which is gone by the time the fixture's destructor calls
    // Close again, so that later call must not run it.
    f.ctrl->Done().watch([&] { ++fired; });
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] { f.ctrl->Close(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(f.closedByPC());
    f.ctrl->SendTune(1);  // after the end: ignored, no crash
}
