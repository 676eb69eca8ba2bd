// The phone link end to end: a real Session driving Debian's adb and a private ADB server to the
// phone simulator, with the real tunnel client and control channel. Only the traffic engine is
// a recorder here.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/deadline.h"
#include "engine/link/adb.h"
#include "engine/link/autofix.h"
#include "engine/link/control.h"
#include "engine/link/protocol.h"
#include "engine/link/session.h"
#include "engine/link/tunnel.h"
#include "tests/support/fake_engine.h"
#include "tests/support/phone_sim.h"

using namespace nuvani;
using namespace std::chrono_literals;
using engine::State;
using testsupport::PhoneSim;
using testsupport::PhoneSimOptions;

namespace {

// Stands in for the traffic engine: remembers what was attached and closes a replaced client,
// as the engine does.
struct RecordingEngine : nuvani::testing::FakeEngine {
    std::shared_ptr<engine::Client> attached;
    int attaches = 0;
    int detaches = 0;

    base::Error Attach(std::shared_ptr<engine::Client> c) override {
        std::shared_ptr<engine::Client> old;
        {
            std::lock_guard lk(mu);
            old = attached;
            attached = c;
            c ? ++attaches : ++detaches;
        }
        if (old && old != c) old->Close();
        return {};
    }
    base::Error Detach(const std::shared_ptr<engine::Client>& c) override {
        {
            std::lock_guard lk(mu);
            if (c && attached == c) attached.reset();
            ++detaches;
        }
        if (c) c->Close();
        return {};
    }
    std::shared_ptr<engine::Client> current() {
        std::lock_guard lk(mu);
        return attached;
    }
    bool UsingPhone() override { return current() != nullptr; }
    void Close() override { Attach(nullptr); }
};

// Every adb command of this process (the session's and the test's) goes to the simulator's
// private server, never to the user's on 5037.
void useSimServer(PhoneSim& sim) {
    for (const auto& kv : sim.AdbEnv()) {
        auto eq = kv.find('=');
        setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
}

// A session against the simulator, run on its own loop, with every event recorded.
struct Rig {
    PhoneSim sim;
    std::shared_ptr<RecordingEngine> eng = std::make_shared<RecordingEngine>();
    std::shared_ptr<engine::Session> sess = std::make_shared<engine::Session>();
    std::shared_ptr<base::Signal> ctx = std::make_shared<base::Signal>();
    asio::io_context io;
    asio::thread_pool workers{2};
    std::thread runner;

    std::mutex mu;
    std::condition_variable cv;
    std::vector<engine::Event> events;
    std::vector<std::pair<State, std::chrono::steady_clock::time_point>> stamps;
    std::vector<std::string> tokens;

    base::Error start(const PhoneSimOptions& opts, const std::string& apk = "") {
        if (auto err = sim.Start(opts)) return err;
        useSimServer(sim);
        sess->ADB = std::make_shared<engine::ADB>(sim.AdbPath());
        sess->Engine = eng;
        sess->APK = apk;
        sess->Blocking = workers.get_executor();
        sess->NewClient = [this](asio::any_io_executor ex, const std::string& addr, const base::Token& t) {
            {
                std::lock_guard lk(mu);
                tokens.push_back(t.hex());
            }
            return engine::NewClient(ex, addr, t);
        };
        sess->OpenControl = engine::OpenControl;
        sess->OnEvent = [this](const engine::Event& ev) {
            std::lock_guard lk(mu);
            events.push_back(ev);
            stamps.emplace_back(ev.State, std::chrono::steady_clock::now());
            cv.notify_all();
        };
        return {};
    }
    void run() {
        asio::co_spawn(io, sess->Run(ctx), asio::detached);
        runner = std::thread([this] { io.run(); });
    }
    // Waits for the n-th event (counting from 1) in state `s`.
    bool waitFor(State s, int n = 1, std::chrono::milliseconds limit = 30s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] {
            int seen = 0;
            for (auto& e : events) seen += e.State == s;
            return seen >= n;
        });
    }
    std::vector<State> states() {
        std::lock_guard lk(mu);
        std::vector<State> out;
        for (auto& e : events) out.push_back(e.State);
        return out;
    }
    void stop() {
        ctx->fire();
        if (runner.joinable()) runner.join();
    }
    ~Rig() {
        stop();
        workers.join();
    }
    // adb's forward list, trimmed: empty when no forward is left.
    std::string forwards() {
        auto out = sim.Adb({"forward", "--list"}).valueOr("adb failed");
        while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
        return out;
    }
};

#ifndef NUVANI_TEST_APK
#define NUVANI_TEST_APK ""
#endif

}  // namespace

// The whole way up, with an app to install first; the phone's status and round trip reach the PC;
// cancelling leaves no forward and no tunnel attached.
TEST(LinkSession, InstallsConnectsAndReports) {
    Rig r;
    PhoneSimOptions o;
    o.appVersion = "";  // not installed
    ASSERT_TRUE(std::filesystem::exists(NUVANI_TEST_APK)) << NUVANI_TEST_APK;
    auto err = r.start(o, NUVANI_TEST_APK);
    ASSERT_TRUE(err.ok()) << err.text();
    r.run();
    ASSERT_TRUE(r.waitFor(State::Connected, 1, 60s)) << r.sim.Log();
    EXPECT_EQ(r.states(), (std::vector<State>{State::Waiting, State::Installing, State::Connecting, State::Connected}));
    {
        std::lock_guard lk(r.mu);
        EXPECT_EQ(r.events.back().Device.Serial, r.sim.Serial());
        EXPECT_EQ(r.events.back().Device.Model, "Pixel 7");
    }
    auto ctrl = r.sess->Control();
    ASSERT_TRUE(ctrl);
    EXPECT_TRUE(r.eng->current());
    auto rttSeen = [&] {
        for (int i = 0; i < 100 && ctrl->LinkRTT().count() == 0; ++i) std::this_thread::sleep_for(50ms);
        return ctrl->LinkRTT().count() > 0;
    };
    EXPECT_TRUE(rttSeen());
    for (int i = 0; i < 100 && ctrl->Status().Model.empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ctrl->Status().Model, "Pixel 7");
    EXPECT_NE(ctrl->Status().AppVersion, "");
    EXPECT_NE(r.forwards(), "");

    r.stop();
    EXPECT_EQ(r.forwards(), "");
    EXPECT_FALSE(r.eng->current());
}

namespace {

std::uint32_t crc32(const std::string& data) {
    std::uint32_t c = 0xffffffff;
    for (unsigned char b : data) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320 & (0 - (c & 1)));
    }
    return ~c;
}

// A package the simulator's package manager reads like the build's: a zip (stored entries) whose
// text manifest names the package and its version; no stand-in marker unless asked for.
std::string writePackage(const std::string& name, const std::string& manifest) {
    auto u16 = [](std::size_t v) { return std::string{char(v & 0xff), char((v >> 8) & 0xff)}; };
    auto u32 = [&](std::size_t v) { return u16(v & 0xffff) + u16(v >> 16); };
    const std::string entry = "AndroidManifest.xml";
    const std::string head = std::string(4, '\0') + u32(crc32(manifest)) + u32(manifest.size()) + u32(manifest.size()) +
                             u16(entry.size()) + u16(0);
    std::string local = std::string("PK\x03\x04") + "\x0a" + std::string(5, '\0') + head + entry + manifest;
    std::string dir = std::string("PK\x01\x02") + "\x0a\0\x0a" + std::string(5, '\0') + head + u16(0) +
                      std::string(8, '\0') + u32(0) + entry;
    std::string zip = local + dir + "PK\x05\x06" + std::string(4, '\0') + u16(1) + u16(1) + u32(dir.size()) +
                      u32(local.size()) + u16(0);
    std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << zip;
    return path;
}

std::string manifestOf(const std::string& package, const std::string& version) {
    return "<manifest xmlns:android=\"http://schemas.android.com/apk/res/android\" package=\"" + package +
           "\" android:versionCode=\"201\" android:versionName=\"" + version + "\"/>";
}

}  // namespace

// What the PC does about the phone's app, against the simulator's own package manager acting as a
// phone that cannot run the stand-in: the build's stand-in is refused with its own reason, a
// package that is not a stand-in takes the normal install path, and each thing that keeps the app
// from the phone has its own reason.
TEST(LinkSession, PutsTheAppOnThePhoneOrSaysWhyNot) {
    const std::string real = writePackage("real.apk", manifestOf("com.nuvani.app", "0.2.1"));
    const std::string foreign = writePackage("foreign.apk", manifestOf("com.example.other", "0.2.1"));
    struct Case {
        const char* name;
        std::string apk;
        std::string installed;  // "" for none
        std::string wantCode;   // "" when the cycle connects
        std::string wantAfter;  // the app's version on the phone afterwards
    };
    const Case cases[] = {
        {"stand-in, app missing", NUVANI_TEST_APK, "", "apk-stand-in", "none"},
        {"stand-in, app outdated", NUVANI_TEST_APK, "0.1.0", "apk-stand-in", "0.1.0"},
        {"a real package, app missing", real, "", "", "0.2.1"},
        {"a package adb refuses", foreign, "", "install", "none"},
        {"a package that is not there", ::testing::TempDir() + "gone/nuvani.apk", "", "apk-missing", "none"},
        {"a newer app on the phone", real, "0.3.0", "app-newer", "0.3.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        PhoneSimOptions o;
        o.appVersion = c.installed;
        ASSERT_TRUE(r.start(o, c.apk).ok());
        // A phone like any other: it does not say it runs the stand-in (InstallsConnectsAndReports
        // has the simulator that does).
        ASSERT_FALSE(r.sim.Set("stand-in", "off"));
        r.run();
        if (c.wantCode.empty()) {
            ASSERT_TRUE(r.waitFor(State::Connected, 1, 60s)) << r.sim.Log();
            EXPECT_EQ(r.states(), (std::vector<State>{State::Waiting, State::Installing, State::Connecting, State::Connected}));
        } else {
            ASSERT_TRUE(r.waitFor(State::Waiting, 2, 60s)) << r.sim.Log();
            EXPECT_FALSE(r.waitFor(State::Connecting, 1, 1s));
            std::vector<base::Error> errs;
            {
                std::lock_guard lk(r.mu);
                for (auto& e : r.events)
                    if (e.Err) errs.push_back(e.Err);
            }
            ASSERT_EQ(errs.size(), 1u) << "the same reason is not reported again within the pause";
            EXPECT_EQ(base::codeOf(errs[0]), c.wantCode) << errs[0].text();
        }
        auto version = r.sim.Knob("get app-version");
        ASSERT_TRUE(version.ok()) << version.error().text();
        EXPECT_EQ(*version, c.wantAfter);
        bool installing = false;
        for (State st : r.states()) installing |= st == State::Installing;
        EXPECT_EQ(installing, c.wantCode.empty() || c.wantCode == "install") << "only a package that may be installed is";
    }
}

// A pulled cable ends the cycle through the device poll, long before the control channel's
// silence limit; replugging connects again with a new token, and three changes within the
// minute mark the cable unstable.
TEST(LinkSession, CablePullAndReplug) {
    Rig r;
    PhoneSimOptions o;
    o.appVersion = "0.2.1";
    auto err = r.start(o);
    ASSERT_TRUE(err.ok()) << err.text();
    r.run();
    ASSERT_TRUE(r.waitFor(State::Connected, 1, 60s)) << r.sim.Log();
    EXPECT_FALSE(r.sess->CableUnstable());  // one change so far: the first sighting

    auto pulled = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.sim.CablePull().ok());
    for (int i = 0; i < 200 && r.eng->current(); ++i) std::this_thread::sleep_for(10ms);
    auto took = std::chrono::steady_clock::now() - pulled;
    EXPECT_FALSE(r.eng->current());
    EXPECT_FALSE(r.sess->Control());
    std::printf("cable pull to detach: %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 3s) << "the poll, not the control channel's 5 s silence, must end the cycle";
    // The owner hears of the drop at the pull, not when the phone comes back.
    ASSERT_TRUE(r.waitFor(State::Waiting, 2, 1s));
    EXPECT_EQ(r.states().back(), State::Waiting);
    for (int i = 0; i < 50 && r.forwards() != ""; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(r.forwards(), "");

    // The cable stays out for a few polls, as a hand would take, so the session sees the phone gone.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(r.sim.Replug().ok());
    ASSERT_TRUE(r.waitFor(State::Connected, 2, 60s)) << r.sim.Log();
    EXPECT_TRUE(r.sess->CableUnstable());
    std::lock_guard lk(r.mu);
    ASSERT_EQ(r.tokens.size(), 2u);
    EXPECT_NE(r.tokens[0], r.tokens[1]);
}

TEST(LinkSession, Unauthorized) {
    Rig r;
    PhoneSimOptions o;
    o.appVersion = "0.2.1";
    o.unauthorized = true;
    auto err = r.start(o);
    ASSERT_TRUE(err.ok()) << err.text();
    r.run();
    ASSERT_TRUE(r.waitFor(State::Unauthorized, 1, 30s));
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.events.back().Device.State, "unauthorized");
    for (auto& e : r.events) EXPECT_NE(e.State, State::Connecting);
}

namespace {

// One flow through `client` (its loop runs elsewhere) to a destination on this host that reads
// to the end, then answers: "hello" goes out followed by the half-close, and the answer comes
// back. The phone's end takes a moment after its start, so the open is tried for a while.
base::Result<std::string> framedExchange(asio::io_context& io, engine::Client& client) {
    asio::ip::tcp::acceptor dest(io, {asio::ip::address_v4::loopback(), 0});
    std::thread server([&] {
        asio::ip::tcp::socket s(io);
        std::error_code ec;
        dest.accept(s, ec);
        if (ec) return;
        std::string got;
        asio::read(s, asio::dynamic_buffer(got), ec);
        std::string answer = "got:" + got;
        asio::write(s, asio::buffer(answer), ec);
    });
    struct Join {
        asio::ip::tcp::acceptor& dest;
        std::thread& t;
        ~Join() {
            if (t.joinable()) {
                std::error_code ec;
                dest.close(ec);
                t.join();
            }
        }
    } join{dest, server};
    auto run = [&](auto aw) {
        auto wrapped = [](decltype(aw) x) -> asio::awaitable<std::optional<typename decltype(aw)::value_type>> {
            co_return co_await std::move(x);
        };
        return *asio::co_spawn(io, wrapped(std::move(aw)), asio::use_future).get();
    };
    base::Result<asio::ip::tcp::socket> flow = base::Error::New("not opened");
    for (int i = 0; i < 50 && !flow; ++i) {
        flow = run(client.Open(engine::FlowKind::TCPFramed, dest.local_endpoint()));
        if (!flow) std::this_thread::sleep_for(100ms);
    }
    if (!flow) return flow.error();
    if (!client.FramedTCP()) return base::Error::New("the tunnel does not frame TCP");

    const std::string hello = "hello";
    auto sendAll = [&]() -> asio::awaitable<std::error_code> {
        auto h = *engine::frameHeader(hello.size());
        auto end = *engine::frameHeader(0);
        std::array<asio::const_buffer, 3> frames{asio::buffer(h), asio::buffer(hello), asio::buffer(end)};
        auto [ec, n] = co_await asio::async_write(*flow, frames, base::asTuple);
        co_return ec;
    };
    if (auto ec = run(sendAll())) return base::Error::New("send: " + ec.message());
    std::string answer;
    engine::FrameDecoder frames;
    std::array<std::uint8_t, 4096> buf;
    for (bool end = false; !end;) {
        std::error_code ec;
        std::size_t n = flow->read_some(asio::buffer(buf), ec);
        if (ec) return base::Error::New("read: " + ec.message());
        std::span<const std::uint8_t> in(buf.data(), n);
        while (auto p = frames.next(in)) {
            if (p->empty) end = true;
            answer.append(reinterpret_cast<const char*>(p->bytes.data()), p->bytes.size());
        }
    }
    flow->close();
    return answer;
}

}  // namespace

#ifdef NUVANI_AGENT_DIR
// No app on the phone and only the stand-in package: the session pushes and starts the agent,
// which serves the control channel and the flows as the app does, and ends with the session.
TEST(LinkSession, AgentPathConnectsAndEndsWithTheSession) {
    Rig r;
    PhoneSimOptions o;
    o.appVersion = "";
    ASSERT_TRUE(std::filesystem::exists(std::string(NUVANI_AGENT_DIR) + "/nuvani-agent-x86_64")) << NUVANI_AGENT_DIR;
    auto err = r.start(o, NUVANI_TEST_APK);
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_FALSE(r.sim.Set("abilist", "x86_64,x86"));
    r.sess->AgentDir = NUVANI_AGENT_DIR;
    r.run();
    ASSERT_TRUE(r.waitFor(State::Connected, 1, 60s)) << r.sim.Log();
    EXPECT_EQ(r.states(), (std::vector<State>{State::Waiting, State::Starting, State::Connecting, State::Connected}));
    EXPECT_EQ(r.sim.Knob("get programs").valueOr("?"), "1");

    auto ctrl = r.sess->Control();
    ASSERT_TRUE(ctrl);
    for (int i = 0; i < 100 && ctrl->LinkRTT().count() == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GT(ctrl->LinkRTT().count(), 0) << "the control channel answers";
    auto client = r.eng->current();
    ASSERT_TRUE(client);
    auto answer = framedExchange(r.io, *client);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(*answer, "got:hello");
    EXPECT_NE(r.forwards(), "");

    r.stop();
    std::string programs;
    for (int i = 0; i < 100 && (programs = r.sim.Knob("get programs").valueOr("?")) != "0"; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(programs, "0") << "the agent outlived its session";
    EXPECT_EQ(r.forwards(), "");
    EXPECT_FALSE(r.eng->current());
}
#endif

// Both start methods are tried, then the cycle fails with "unreachable" and nothing is left.
TEST(LinkSession, AppNeverAnswers) {
    Rig r;
    PhoneSimOptions o;
    o.appVersion = "0.2.1";
    o.neverAnswer = true;
    auto err = r.start(o);
    ASSERT_TRUE(err.ok()) << err.text();
    r.sess->Timings.ControlWait = 2s;  // per start method; the product waits 6 s
    r.run();
    ASSERT_TRUE(r.waitFor(State::Connecting, 1, 30s));
    bool failed = false;
    {
        std::unique_lock lk(r.mu);
        failed = r.cv.wait_for(lk, 40s, [&] { return r.events.back().State == State::Waiting && r.events.back().Err; });
        ASSERT_TRUE(failed);
        EXPECT_EQ(base::codeOf(r.events.back().Err), "unreachable") << r.events.back().Err.text();
        EXPECT_EQ(r.events.back().Err.text().find(r.tokens.at(0)), std::string::npos);
    }
    r.stop();
    EXPECT_EQ(r.forwards(), "");
    EXPECT_FALSE(r.eng->current());
}

namespace {

// adb forgets a phone reached by "adb connect" when its server restarts, where a USB phone is
// found again by itself: this wrapper plays USB by reconnecting the simulator after each
// start-server.
std::string usbLikeAdb(PhoneSim& sim, const std::filesystem::path& dir) {
    auto path = dir / "adb";
    std::ofstream(path) << "#!/bin/sh\n"
                        << "\"" << sim.AdbPath() << "\" \"$@\"; rc=$?\n"
                        << "if [ \"$1\" = start-server ] && [ $rc = 0 ]; then\n"
                        << "  \"" << sim.AdbPath() << "\" connect " << sim.Serial() << " >/dev/null 2>&1\n"
                        << "  timeout 10 \"" << sim.AdbPath() << "\" -s " << sim.Serial() << " wait-for-any-device >/dev/null 2>&1\n"
                        << "fi\nexit $rc\n";
    chmod(path.c_str(), 0755);
    return path.string();
}

}  // namespace

TEST(LinkAutoFix, AgainstThePhoneAndWithout) {
    PhoneSim sim;
    PhoneSimOptions o;
    o.appVersion = "0.1.0";
    auto started = sim.Start(o);
    ASSERT_TRUE(started.ok()) << started.text();
    useSimServer(sim);
    char tmpl[] = "/tmp/nuvani-autofix-XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    auto adb = usbLikeAdb(sim, dir);
    auto dnsOK = [] { return base::Error{}; };

    auto steps = engine::AutoFix(adb, dnsOK);
    EXPECT_EQ(steps, (std::vector<engine::FixStep>{{"adb", true, "ok", ""},
                                                   {"find", true, "found", "Pixel 7"},
                                                   {"cleanup", true, "ok", ""},
                                                   {"app", true, "appVersion", "0.1.0"},
                                                   {"dns", true, "ok", ""}}));

    ASSERT_TRUE(sim.CablePull().ok());
    steps = engine::AutoFix(sim.AdbPath(), dnsOK);  // the plain tool: no phone comes back
    EXPECT_EQ(steps, (std::vector<engine::FixStep>{{"adb", true, "ok", ""}, {"find", false, "noDevice", ""}, {"dns", true, "ok", ""}}));
    std::filesystem::remove_all(dir);
}

// Framed TCP through the real forward: the PC's half-close travels as a 0-length frame, and the
// answer the destination sends after seeing it comes back whole.

TEST(LinkTunnel, FramedTCPCarriesAHalfClose) {
    PhoneSim sim;
    PhoneSimOptions o;
    o.appVersion = "0.2.1";
    ASSERT_TRUE(sim.Start(o).ok());
    useSimServer(sim);
    engine::ADB adb(sim.AdbPath());
    auto port = adb.Forward(sim.Serial());
    ASSERT_TRUE(port.ok()) << port.error().text();
    base::Token token;
    token.bytes.fill(0x42);
    ASSERT_TRUE(adb.StartApp(sim.Serial(), token.hex(), false).ok());

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    auto client = engine::NewClient(io.get_executor(), "127.0.0.1:" + std::to_string(*port), token);
    auto answer = framedExchange(io, *client);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(*answer, "got:hello");

    client->Close();
    adb.RemoveForward(sim.Serial(), *port);
    guard.reset();
    io.stop();
    loop.join();
}
