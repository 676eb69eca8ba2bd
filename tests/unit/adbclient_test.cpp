/*
 * Tests the client that asks the ADB server directly over a socket, along with two text helpers
 * for shell commands. A FakeServer listens on a free loopback port and serves one request on its
 * own thread. A test fills in reply and stall, calls start and then runs adbQuery. The thread
 * stores the request before it writes the reply, so a test can read it once the query has received
 * that reply.
 */
#include <gtest/gtest.h>

#include <thread>

#include "engine/link/adbclient.h"
#include "base/deadline.h"

using namespace nuvani;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// An ADB server that reads one framed request and answers with fixed bytes, then either closes
// or stalls.
struct FakeServer {
    asio::io_context io;
    // Listening starts with construction, so a client can connect before the thread reaches
    // accept. It is built on io, which must stay declared above it.
    tcp::acceptor acc{io, {asio::ip::address_v4::loopback(), 0}};
    std::string reply;
    bool stall = false;
    std::string request;
    std::thread t;

    // reply and stall must be set before this call, since the thread reads them without a lock.
    void start() {
        t = std::thread([this] {
            tcp::socket s(io);
            acc.accept(s);
            char len[4];
            std::error_code ec;
            asio::read(s, asio::buffer(len), ec);
            request.assign(len, 4);
            // The first four characters give the body's length in hex: 000e is 14, the length of
            // host:devices-l.
            std::string body(std::stoul(request, nullptr, 16), '\0');
            asio::read(s, asio::buffer(body), ec);
            request += body;
            asio::write(s, asio::buffer(reply), ec);
            // Keeps the socket open, so the client sees neither more data nor an end.
            if (stall) std::this_thread::sleep_for(3s);
        });
    }
    // Destroying a thread that is still joinable would terminate the program, and this one uses
    // the members above.
    ~FakeServer() {
        if (t.joinable()) t.join();
    }
};

}  // namespace

TEST(ADBQuery, Replies) {
    struct Case {
        const char* name;
        std::string reply;
        bool ok;
        std::string want;  // payload, or the error's text when it is fixed
    };
    // Lengths are hex: 0011 announces the 17 bytes that follow, while 0020 promises 32 and only 13
    // come. An empty want on a failure means its text is not checked.
    const Case cases[] = {
        {"okay", "OKAY0011S1 device model:X", true, "S1 device model:X"},
        {"okay, empty list", "OKAY0000", true, ""},
        {"fail with reason", "FAIL0018device still authorizing", false, "adb: device still authorizing"},
        {"short payload", "OKAY0020only a little", false, ""},
        {"short status", "OK", false, ""},
        {"malformed length", "OKAYzz12abc", false, "adb: reply length \"zz12\": invalid syntax"},
    };
    for (const auto& c : cases) {
        FakeServer srv;
        srv.reply = c.reply;
        srv.start();
        auto r = engine::adbQuery("host:devices-l", srv.acc.local_endpoint());
        EXPECT_EQ(srv.request.substr(0, 18), "000ehost:devices-l");
        ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? *r : r.error().text());
        if (c.ok) {
            EXPECT_EQ(*r, c.want) << c.name;
        } else if (!c.want.empty()) {
            EXPECT_EQ(r.error().text(), c.want) << c.name;
        }
    }
}

TEST(ADBQuery, StalledServerHitsTheDeadline) {
    FakeServer srv;
    srv.reply = "OKAY00";
    srv.stall = true;
    srv.start();
    auto t0 = std::chrono::steady_clock::now();
    auto r = engine::adbQuery("host:devices-l", srv.acc.local_endpoint());
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().sysCode(), asio::error::timed_out);
    EXPECT_GE(took, 1900ms);
}

TEST(ADBQuery, NoServer) {
    asio::io_context io;
    tcp::endpoint ep;
    {
        // Closed again at once, so the port is known but nobody listens on it.
        tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
        ep = a.local_endpoint();
    }
    auto r = engine::adbQuery("host:devices-l", ep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().sysCode(), asio::error::connection_refused);
}

TEST(ADBShell, QuotingKeepsEveryArgumentWhole) {
    struct Case {
        std::string arg, want;
    };
    // A single quote cannot stand inside single quotes, so it's closes them, adds an escaped quote
    // and opens them again. An empty argument needs its '' or it would vanish from the command.
    const Case cases[] = {
        {"plain", "'plain'"},
        {"", "''"},
        {"two words", "'two words'"},
        {"it's", "'it'\\''s'"},
        {"$(reboot); rm -rf /", "'$(reboot); rm -rf /'"},
        {"a\nb", "'a\nb'"},
    };
    for (const auto& c : cases) EXPECT_EQ(engine::shellQuote(c.arg), c.want) << c.arg;
}

TEST(ADBShell, AbiLists) {
    struct Case {
        const char* text;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"arm64-v8a,armeabi-v7a,armeabi\n", {"arm64-v8a", "armeabi-v7a", "armeabi"}},
        {"arm64-v8a\r\n", {"arm64-v8a"}},
        {"x86_64,x86", {"x86_64", "x86"}},
        {"", {}},
        {"\n", {}},
        // Not getprop's answer (an error text, a shell's complaint): no ABI at all.
        {"/system/bin/sh: getprop: not found", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(engine::parseAbiList(c.text), c.want) << c.text;
}
