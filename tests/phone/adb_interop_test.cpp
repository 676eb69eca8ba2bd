// The phone simulator as the real adb sees it: listing, install, start, forward, tunnel streams,
// authorisation and the cable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/process.h"
#include "tests/support/phone_sim.h"

namespace {

using nuvani::testsupport::PhoneSim;
using nuvani::testsupport::PhoneSimOptions;

const std::string kToken = "00112233445566778899aabbccddeeff";

// A TCP server on loopback that reads until the client's end of stream, then answers
// "ECHO:" + everything it read and closes. The answer only arrives if the half-close did.
class EchoServer {
public:
    EchoServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string got;
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, n);
            std::string reply = "ECHO:" + got;
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    int fd_;
    int port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string openRequest(int kind, const std::string& tokenHex, int port) {
    std::string r = "NV";
    r += char(1);
    r += char(kind);
    for (size_t i = 0; i < 32; i += 2) r += char(std::stoi(tokenHex.substr(i, 2), nullptr, 16));
    r += char(4);
    r += std::string("\x7f\x00\x00\x01", 4);
    r += char(port >> 8);
    r += char(port & 0xff);
    return r;
}

int connectLoopback(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

std::string readAll(int s) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, n);
    return out;
}

// The status byte for an open request of `kind` through the forward, or -1 on end of stream.
int openStatus(int s, int kind, const std::string& token, int port) {
    std::string req = openRequest(kind, token, port);
    ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    unsigned char st;
    return ::recv(s, &st, 1, 0) == 1 ? st : -1;
}

class AdbInterop : public ::testing::Test {
protected:
    void SetUp() override {
        PhoneSimOptions o;
        o.model = "Pixel 7-Pro";
        auto err = sim.Start(o);
        ASSERT_FALSE(err) << err.text();
    }
    std::string shell(const std::string& cmd) {
        auto r = sim.Adb({"-s", sim.Serial(), "shell", cmd});
        return r ? *r : "FAILED: " + r.error().text();
    }
    int forward() {
        auto r = sim.Adb({"-s", sim.Serial(), "forward", "tcp:0", "tcp:27240"});
        EXPECT_TRUE(r) << r.error().text();
        return r ? std::stoi(*r) : -1;
    }
    PhoneSim sim;
};

TEST_F(AdbInterop, ListedAsDeviceWithItsModel) {
    auto r = sim.Adb({"devices", "-l"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NE(r->find(sim.Serial() + " "), std::string::npos) << *r;
    EXPECT_NE(r->find("device product:"), std::string::npos) << *r;
    EXPECT_NE(r->find("model:Pixel_7_Pro"), std::string::npos) << *r;
}

TEST_F(AdbInterop, InstallThenVersionAndStartGoesThroughTheForward) {
    auto before = sim.Adb({"-s", sim.Serial(), "shell", "dumpsys", "package", "com.nuvani.app", "|", "grep", "versionName"});
    ASSERT_FALSE(before) << "grep must fail while the app is absent";
    auto start0 = sim.Adb({"-s", sim.Serial(), "shell", "am", "start-foreground-service", "-n",
                           "com.nuvani.app/.service.TunnelService", "-a", "com.nuvani.app.START", "--es", "token", kToken});
    ASSERT_FALSE(start0);
    EXPECT_NE(start0.error().text().find("Error"), std::string::npos);

    auto inst = sim.Adb({"-s", sim.Serial(), "install", "-r", "-g", NUVANI_APK}, std::chrono::seconds(60));
    ASSERT_TRUE(inst) << inst.error().text();
    EXPECT_NE(inst->find("Success"), std::string::npos);
    auto ver = sim.Adb({"-s", sim.Serial(), "shell", "dumpsys", "package", "com.nuvani.app", "|", "grep", "versionName"});
    ASSERT_TRUE(ver) << ver.error().text();
    EXPECT_NE(ver->find("versionName=0.2.1"), std::string::npos) << *ver;

    auto start = sim.Adb({"-s", sim.Serial(), "shell", "am", "start-foreground-service", "-n",
                          "com.nuvani.app/.service.TunnelService", "-a", "com.nuvani.app.START", "--es", "token", kToken});
    ASSERT_TRUE(start) << start.error().text();
    EXPECT_EQ(start->find("Error"), std::string::npos) << *start;

    int port = forward();
    ASSERT_GT(port, 0);
    EchoServer echo;

    {  // kind 1: bytes round-trip (adb's forward has no half-close, so the echo closes first)
        int s = connectLoopback(port);
        ASSERT_GE(s, 0);
        ASSERT_EQ(openStatus(s, 1, kToken, echo.port()), 0);
        ::send(s, "ping", 4, MSG_NOSIGNAL);
        // Without a half-close the echo server waits; a framed flow is what carries one.
        ::close(s);
    }
    {  // kind 4: the half-close travels as an empty frame, and the answer comes back
        int s = connectLoopback(port);
        ASSERT_GE(s, 0);
        ASSERT_EQ(openStatus(s, 4, kToken, echo.port()), 0);
        std::string frames = std::string("\x00\x05hello\x00\x00", 9);
        ::send(s, frames.data(), frames.size(), MSG_NOSIGNAL);
        std::string got = readAll(s);
        ::close(s);
        EXPECT_EQ(got, std::string("\x00\x0a", 2) + "ECHO:hello" + std::string("\x00\x00", 2));
    }
    {  // a wrong token is refused with 1
        int s = connectLoopback(port);
        ASSERT_GE(s, 0);
        EXPECT_EQ(openStatus(s, 1, "ffffffffffffffffffffffffffffffff", echo.port()), 1);
        ::close(s);
    }
    // Stopping the service leaves nothing listening: the forward's stream ends at once.
    ASSERT_TRUE(sim.Adb({"-s", sim.Serial(), "shell", "am", "stopservice", "-n", "com.nuvani.app/.service.TunnelService"}));
    int s = connectLoopback(port);
    ASSERT_GE(s, 0);
    EXPECT_EQ(openStatus(s, 1, kToken, echo.port()), -1);
    ::close(s);
}

TEST_F(AdbInterop, NeverAnsweringAppTakesTheStartButDoesNotListen) {
    ASSERT_FALSE(sim.Set("app-version", "0.2.1"));
    ASSERT_FALSE(sim.Set("never-answer", "on"));
    auto start = sim.Adb({"-s", sim.Serial(), "shell", "am", "start", "-n", "com.nuvani.app/.MainActivity", "-a",
                          "com.nuvani.app.START", "--es", "token", kToken});
    ASSERT_TRUE(start) << start.error().text();
    int port = forward();
    int s = connectLoopback(port);
    ASSERT_GE(s, 0);
    EXPECT_EQ(openStatus(s, 3, kToken, 0), -1);
    ::close(s);
}

TEST_F(AdbInterop, UnauthorizedUntilAllowed) {
    ASSERT_FALSE(sim.Set("unauthorized", "on"));
    auto err = sim.CablePull();
    ASSERT_FALSE(err) << err.text();
    err = sim.Replug();
    ASSERT_FALSE(err) << err.text();  // waits for "unauthorized"
    auto r = sim.Adb({"devices"});
    ASSERT_TRUE(r);
    EXPECT_NE(r->find(sim.Serial() + "\tunauthorized"), std::string::npos) << *r;
    ASSERT_FALSE(sim.Set("allow", ""));
    err = sim.WaitForState("device");
    EXPECT_FALSE(err) << err.text();
}

TEST_F(AdbInterop, GarbageAtTheAdbdPortHarmsNothing) {
    for (std::string junk : {std::string("GET / HTTP/1.0\r\n\r\n"), std::string(24, '\xff'), std::string("CNXN")}) {
        int s = connectLoopback(sim.AdbdPort());
        ASSERT_GE(s, 0);
        ::send(s, junk.data(), junk.size(), MSG_NOSIGNAL);
        ::shutdown(s, SHUT_WR);
        readAll(s);  // the simulator closes it
        ::close(s);
    }
    EXPECT_EQ(shell("echo still here"), "still here\n");
}

TEST_F(AdbInterop, CablePullRemovesTheDeviceAndReplugBringsItBack) {
    auto err = sim.CablePull();
    ASSERT_FALSE(err) << err.text();
    auto r = sim.Adb({"devices"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->find(sim.Serial()), std::string::npos) << *r;
    // While pulled, adb cannot reach the phone at all.
    EXPECT_FALSE(sim.Adb({"connect", sim.Serial()}) && sim.WaitForState("device", std::chrono::seconds(1)).ok());
    (void)sim.Adb({"disconnect", sim.Serial()});
    err = sim.Replug();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(shell("echo back"), "back\n");
}

// The harness inside a network namespace of the test's own: the simulator, the ADB server and
// the knobs all live there, and nothing is left behind.
TEST(PhoneSimNetns, RunsInsideANetworkNamespace) {
    namespace plat = nuvani::platform;
    std::string ns = "phsim" + std::to_string(::getpid());
    ASSERT_TRUE(plat::runProcess({"ip", "netns", "add", ns}));
    (void)plat::runProcess({"ip", "-n", ns, "link", "set", "lo", "up"});
    {
        PhoneSim sim;
        PhoneSimOptions o;
        o.netns = ns;
        o.adbNetns = ns;
        auto err = sim.Start(o);
        EXPECT_FALSE(err) << err.text();
        if (!err) {
            auto r = sim.Adb({"devices", "-l"});
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_NE(r->find("model:Pixel_7"), std::string::npos) << *r;
            EXPECT_FALSE(sim.Set("battery", "9"));
            err = sim.CablePull();
            EXPECT_FALSE(err) << err.text();
            err = sim.Replug();
            EXPECT_FALSE(err) << err.text();
        }
        sim.Stop();
    }
    (void)plat::runProcess({"ip", "netns", "del", ns});
}

TEST(PhoneSimKnobs, BadKnobsAreRefusedWithAReason) {
    PhoneSim sim;
    PhoneSimOptions o;
    o.coreOnly = true;
    o.token = kToken;
    auto err = sim.Start(o);
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(sim.Set("battery", "15"));
    auto st = sim.Knob("get status");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_NE(st->find("\"battery\":15"), std::string::npos) << *st;
    for (auto [knob, value] : std::vector<std::pair<std::string, std::string>>{
             {"battery", "lots"}, {"charging", "maybe"}, {"dns", "dns.example"}, {"no-such-knob", "1"}}) {
        auto e = sim.Set(knob, value);
        EXPECT_TRUE(e) << knob;
        if (e) {
            EXPECT_NE(e.text().find("error"), std::string::npos) << e.text();
        }
    }
    EXPECT_TRUE(sim.CablePull()) << "no cable in core-only mode";
    // The core answers at once with the given token.
    int s = connectLoopback(sim.TunnelPort());
    ASSERT_GE(s, 0);
    std::string req = std::string("NV\x01\x03", 4);
    for (int i = 0; i < 16; i++) req += char(std::stoi(kToken.substr(2 * i, 2), nullptr, 16));
    ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    char st0 = 1;
    ASSERT_EQ(::recv(s, &st0, 1, 0), 1);
    EXPECT_EQ(st0, 0);
    ::close(s);
}

}  // namespace
