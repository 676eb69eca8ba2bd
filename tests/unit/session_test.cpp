// The phone session's cycles against a scripted phone: what it reports, what it leaves behind,
// and in which order it takes the link down.
#include <gtest/gtest.h>

#include <fstream>

#include "base/error.h"
#include "engine/link/package.h"
#include "engine/link/session.h"
#include "support/loop.h"
#include "support/scripted_phone.h"

using namespace nuvani;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::readyPhone;
using testsupport::ScriptedPhone;

namespace {

// Short pauses so a test sees several cycles in a moment; the order of things is what matters.
engine::SessionTimings quick() {
    // Fields not set here keep their defaults; tests about the growing pause set InstallHold and
    // InstallHoldMax on their own session before start().
    engine::SessionTimings t;
    t.InstallRecheck = 1ms;
    t.Poll = 5ms;
    t.CyclePause = 5ms;
    t.ControlWait = 40ms;
    t.ControlRetry = 5ms;
    return t;
}

// A package file on disk: a stand-in (a zip whose one entry is the marker) or any other file,
// which the session leaves to adb to judge.
std::string packageFile(bool standIn) {
    // The two kinds have separate names, so writing one does not replace the other. A second call
    // for the same kind rewrites the file.
    std::string path = ::testing::TempDir() + (standIn ? "nuvani-stand-in.apk" : "nuvani.apk");
    std::string bytes = "not a zip: adb decides";
    if (standIn) {
        const std::string name(engine::StandInMarker);
        // Zip numbers are little-endian: u16 puts the low byte first, and u32 puts the low half
        // first.
        auto u16 = [](std::size_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
        auto u32 = [&](std::size_t v) { return u16(v & 0xffff) + u16(v >> 16); };
        // A local header has 30 fixed bytes: 4 of signature, 22 zeros, then the name and extra
        // lengths. The zeros stand for a stored entry with no data, so the name follows and
        // nothing after it.
        std::string local = "PK\x03\x04" + std::string(22, '\0') + u16(name.size()) + u16(0) + name;
        // The central entry has 46 fixed bytes before the name: 4 + 24 + 2 + 2 + 2 + 8 + 4. Its
        // last number is the offset of the local header, 0 because that comes first in the file.
        std::string central = "PK\x01\x02" + std::string(24, '\0') + u16(name.size()) + u16(0) + u16(0) +
                              std::string(8, '\0') + u32(0) + name;
        // The end record gives one entry, the size of the central directory and where it starts,
        // which is right after the local part. A reader finds the entry through these numbers, so
        // they are taken from the strings and not written by hand.
        bytes = local + central + "PK\x05\x06" + std::string(4, '\0') + u16(1) + u16(1) + u32(central.size()) +
                u32(local.size()) + u16(0);
    }
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the session gets its path.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// One session wired to a scripted phone, with its own loop, workers and record of events. Change
// the session's fields and the phone's script first, then call start(). Each run must be started,
// because the destructor waits for an end that only a started coroutine can report.
struct SessionRun {
    std::shared_ptr<ScriptedPhone> phone = std::make_shared<ScriptedPhone>();
    std::shared_ptr<engine::Session> s = std::make_shared<engine::Session>();
    std::shared_ptr<base::Signal> ctx = std::make_shared<base::Signal>();
    asio::thread_pool workers{2};
    testsupport::Loop loop;
    std::mutex mu;
    // Guarded by `mu`: the session's callback appends while the test body reads. Tests go through
    // eventsCopy() so that they never walk the vector while it grows.
    std::vector<engine::Event> events;
    // Set by the completion handler of the coroutine, whether Run returned or threw.
    std::atomic<bool> ended{false};

    // Takes a phone so that two runs can share one, as the test of a late-ending session does.
    explicit SessionRun(std::shared_ptr<ScriptedPhone> p = std::make_shared<ScriptedPhone>()) : phone(std::move(p)) {
        // The same object plays adb, the engine, the client factory and the control channel, so
        // their calls land in one log, `ops`, and their order can be compared.
        s->ADB = phone;
        s->Engine = phone;
        s->NewClient = phone->clientFactory();
        s->OpenControl = phone->openControl();
        s->Blocking = workers.get_executor();
        s->Timings = quick();
        // The callback holds a bare `this`, which is why the destructor waits for the session to
        // end before the members go.
        s->OnEvent = [this](const engine::Event& e) {
            std::lock_guard l(mu);
            events.push_back(e);
        };
    }
    // The session must end first, as it may still have work on the pool; then the workers are
    // joined, and after that the members can be destroyed.
    ~SessionRun() {
        stop();
        workers.join();
    }
    void start() {
        // The lambda holds shared pointers of its own, so the session and its signal last as long
        // as the coroutine does.
        asio::co_spawn(
            loop.io, [s = s, ctx = ctx]() -> asio::awaitable<void> { co_await s->Run(ctx); },
            [this](std::exception_ptr) { ended = true; });
    }
    // Fires the signal and waits until Run is over. It may be called more than once: a test that
    // stops early is followed by the destructor's call, which finds `ended` already set.
    void stop() {
        ctx->fire();
        EXPECT_TRUE(eventually([&] { return ended.load(); }));
    }
    std::vector<engine::Event> eventsCopy() {
        std::lock_guard l(mu);
        return events;
    }
    // Looks through the whole history, not at the current state. Once a state has been reported
    // this stays true, so tests that wait for a second connection count "attach" instead.
    bool saw(engine::State st) {
        auto ev = eventsCopy();
        return std::any_of(ev.begin(), ev.end(), [&](auto& e) { return e.State == st; });
    }
    std::vector<engine::State> states() {
        std::vector<engine::State> out;
        for (auto& e : eventsCopy()) out.push_back(e.State);
        return out;
    }
    // The first waiting event that carries an error.
    base::Error firstError() {
        for (auto& e : eventsCopy())
            if (e.Err) return e.Err;
        // An empty error tests as false, so callers can wait on bool(firstError()).
        return {};
    }
};

TEST(Session, ConnectsAndReportsEachStep) {
    SessionRun r;
    r.phone->setDevices({readyPhone()});
    // Older than 0.2.1, the version that the install tests show to be accepted without an install,
    // so this run has to pass through Installing.
    r.phone->installed = "0.1.9";
    r.s->APK = packageFile(false);
    r.start();
    ASSERT_TRUE(eventually([&] { return r.saw(engine::State::Connected); }));

    std::vector<engine::State> states;
    for (auto& e : r.eventsCopy()) states.push_back(e.State);
    // The whole sequence is compared, so an extra or repeated event fails as well as a missing
    // one.
    EXPECT_EQ(states, (std::vector<engine::State>{engine::State::Waiting, engine::State::Installing,
                                                  engine::State::Connecting, engine::State::Connected}));
    EXPECT_EQ(r.eventsCopy().back().Device, readyPhone());
    EXPECT_EQ(r.phone->count("install R58M1234 " + r.s->APK), 1u);
    EXPECT_NE(r.s->Control(), nullptr);

    // The client goes to the forwarded port, the app gets the client's token, and the service
    // start is tried first.
    std::lock_guard l(r.phone->mu);
    ASSERT_EQ(r.phone->clients.size(), 1u);
    EXPECT_EQ(r.phone->clients[0]->addr, "127.0.0.1:40000");
    // The prefix matches service and activity starts alike. Finding a service start as the first
    // match therefore shows that no activity start came before it.
    auto started = std::find_if(r.phone->ops.begin(), r.phone->ops.end(), [](auto& o) { return o.rfind("start-", 0) == 0; });
    ASSERT_NE(started, r.phone->ops.end());
    EXPECT_EQ(*started, "start-service " + r.phone->clients[0]->token.hex());
    // The engine must be given the very client whose token the app received, not a second one.
    EXPECT_EQ(r.phone->attached, r.phone->clients[0]);
}

TEST(Session, FirstDeviceUnauthorizedBlocksTheReadyOneBehindIt) {
    SessionRun r;
    r.phone->setDevices({{"A1", "unauthorized", ""}, readyPhone("B2")});
    r.start();
    // Three listings give the session time for more than one cycle, which the count of
    // Unauthorized reports below relies on.
    ASSERT_TRUE(eventually([&] { return r.phone->count("list") >= 3; }));
    r.stop();
    int unauthorized = 0;
    for (auto& e : r.eventsCopy()) {
        EXPECT_NE(e.State, engine::State::Connecting);
        EXPECT_FALSE(e.Err) << e.Err.text();
        if (e.State == engine::State::Unauthorized) {
            ++unauthorized;
            // Each report names the first phone in the list; the ready B2 behind it is not picked.
            EXPECT_EQ(e.Device.Serial, "A1");
        }
    }
    EXPECT_GE(unauthorized, 2) << "reported again in each cycle";
    EXPECT_EQ(r.phone->count("forward"), 0u);
    auto st = r.states();
    // Unauthorized comes again with each cycle, but Waiting is reported once at the start and not
    // between those repeats.
    EXPECT_EQ(std::count(st.begin(), st.end(), engine::State::Waiting), 1) << "a phone still waiting for consent does not flap";
}

TEST(Session, WhatTheOwnerWasLastToldAlwaysHolds) {
    using S = engine::State;
    // `first` is the list at the start, `reached` the state to wait for before `change` is
    // applied, and `want` the states reported over the whole run with neighbouring repeats merged.
    struct Case {
        const char* name;
        std::vector<engine::Device> first;
        S reached;
        std::function<void(ScriptedPhone&)> change;
        std::vector<S> want;
    };
    auto unplug = [](ScriptedPhone& p) { p.setDevices({}); };
    const Case cases[] = {
        {"cable pulled while connected", {readyPhone()}, S::Connected, unplug,
         {S::Waiting, S::Connecting, S::Connected, S::Waiting}},
        {"control channel died", {readyPhone()}, S::Connected,
         [](ScriptedPhone& p) {
             // The list is emptied before the channel ends. The other way round, the next cycle
             // could still find the phone and connect again.
             p.setDevices({});
             std::lock_guard l(p.mu);
             p.controls.back()->done.fire();
         },
         {S::Waiting, S::Connecting, S::Connected, S::Waiting}},
        {"phone waiting for consent unplugged", {{"A1", "unauthorized", ""}}, S::Unauthorized, unplug,
         {S::Waiting, S::Unauthorized, S::Waiting}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun r;
        r.phone->setDevices(c.first);
        r.start();
        ASSERT_TRUE(eventually([&] { return r.saw(c.reached); }));
        c.change(*r.phone);
        // The very first report is Waiting too, so the size check makes sure that this one came
        // after the change.
        ASSERT_TRUE(eventually([&] { return r.states().back() == S::Waiting && r.states().size() > 1; }));
        // A few more quiet cycles: nothing more is said while nothing changes.
        auto lists = r.phone->count("list");
        ASSERT_TRUE(eventually([&] { return r.phone->count("list") > lists + 3; }));
        r.stop();
        auto st = r.states();
        // Merging neighbours is needed for the consent case, where Unauthorized is reported an
        // unknown number of times.
        st.erase(std::unique(st.begin(), st.end()), st.end());
        EXPECT_EQ(st, c.want);
        // The final Waiting carries neither the old phone nor an error, so an owner showing the
        // last event shows nothing stale.
        auto last = r.eventsCopy().back();
        EXPECT_EQ(last.Device, engine::Device{});
        EXPECT_FALSE(last.Err);
    }
}

TEST(Session, EmptyPackagePathSkipsVersionCheckAndInstall) {
    SessionRun r;
    r.phone->setDevices({readyPhone()});
    // The app is not installed as far as the phone says, yet the session connects: without a
    // package path it does not ask.
    r.phone->installed = "";
    r.start();
    ASSERT_TRUE(eventually([&] { return r.saw(engine::State::Connected); }));
    EXPECT_FALSE(r.saw(engine::State::Installing));
    EXPECT_EQ(r.phone->count("version"), 0u);
    EXPECT_EQ(r.phone->count("install"), 0u);
}

TEST(Session, InstallOutcomes) {
    struct Case {
        const char* name;
        // The version the phone reports at first; 0.2.1 is the one that needs no install.
        std::string installed;
        std::string installError;
        // With this set the install reports an error but the right version is there afterwards, so
        // the cycle must go by the second look at the version and not by the error.
        bool worksAnyway;
        bool wantInstall;
        std::string wantCode;  // "" when the cycle connects
    };
    const Case cases[] = {
        {"right version: no install", "0.2.1", "", false, false, ""},
        {"newer version: a downgrade is not tried", "0.3.0", "", false, false, "app-newer"},
        {"newer by its fourth part", "0.2.1.1", "", false, false, "app-newer"},
        {"a version that is no number is replaced", "0.2.1-beta", "", false, true, ""},
        {"failed install, version still wrong", "0.1.0", "INSTALL_FAILED_INSUFFICIENT_STORAGE", false, true, "install"},
        {"failed install, not installed at all", "", "device offline", false, true, "install"},
        {"failure reported but version right afterwards", "0.1.0", "adb: broken pipe", true, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun r;
        r.phone->setDevices({readyPhone()});
        r.phone->installed = c.installed;
        r.phone->installError = c.installError;
        r.phone->installWorksAnyway = c.worksAnyway;
        r.s->APK = packageFile(false);
        r.start();
        if (c.wantCode.empty()) {
            ASSERT_TRUE(eventually([&] { return r.saw(engine::State::Connected); }));
        } else {
            ASSERT_TRUE(eventually([&] { return bool(r.firstError()); }));
            base::Error err = r.firstError();
            EXPECT_EQ(base::codeOf(err), c.wantCode);
            // For a failed install the text must include adb's own words. In the app-newer rows
            // installError is empty, and an empty string is found in any text, so this check then
            // has no effect.
            EXPECT_NE(err.text().find(c.installError), std::string::npos) << err.text();
            EXPECT_FALSE(r.saw(engine::State::Connecting));
        }
        // Checked in both branches: the app-newer rows must fail without an attempt, the failing
        // ones only after one.
        EXPECT_EQ(r.phone->count("install") > 0, c.wantInstall);
    }
}

// What the package and the phone allow: only the phone simulator takes the stand-in, and a package
// that is not there is said so; neither is handed to adb.
TEST(Session, PackageProblemsHaveTheirOwnReasons) {
    enum Pkg { Missing, StandIn, Real };
    struct Case {
        const char* name;
        Pkg pkg;
        std::string installed;
        bool simulator;
        std::string wantCode;  // "" when the cycle connects
        bool wantInstall, wantAsked;
    };
    const Case cases[] = {
        {"named package not there", Missing, "", false, "apk-missing", false, false},
        {"stand-in, app missing on a phone", StandIn, "", false, "apk-stand-in", false, true},
        {"stand-in, app outdated on a phone", StandIn, "0.1.0", false, "apk-stand-in", false, true},
        {"stand-in, app missing on the simulator", StandIn, "", true, "", true, true},
        {"stand-in, app already right", StandIn, "0.2.1", false, "", false, false},
        {"real package, app missing", Real, "", false, "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun r;
        r.phone->setDevices({readyPhone()});
        r.phone->installed = c.installed;
        r.phone->takesStandIn = c.simulator;
        // The missing package lies in a directory that does not exist, so files left by other
        // tests cannot make it appear.
        r.s->APK = c.pkg == Missing ? ::testing::TempDir() + "no-such-dir/nuvani.apk" : packageFile(c.pkg == StandIn);
        r.start();
        if (c.wantCode.empty()) {
            ASSERT_TRUE(eventually([&] { return r.saw(engine::State::Connected); }));
        } else {
            ASSERT_TRUE(eventually([&] { return bool(r.firstError()); }));
            base::Error err = r.firstError();
            EXPECT_EQ(base::codeOf(err), c.wantCode) << err.text();
            EXPECT_NE(err.text().find(r.s->APK), std::string::npos) << "names the package: " << err.text();
            // The refusal comes before Installing is reported, so the owner does not see an
            // install that was not going to happen.
            EXPECT_FALSE(r.saw(engine::State::Installing));
            EXPECT_FALSE(r.saw(engine::State::Connecting));
        }
        EXPECT_EQ(r.phone->count("install") > 0, c.wantInstall);
        EXPECT_EQ(r.phone->count("getprop") > 0, c.wantAsked);
    }
}

// With the agent's builds beside the program, only a real package keeps the app's path; the
// stand-in or no package leaves the phone to the agent, whose token is the client's and whose
// end comes with the cycle's.
TEST(Session, AgentOrAppPath) {
    enum Pkg { None, StandIn, Real };
    struct Case {
        const char* name;
        Pkg pkg;
        bool agent;
    };
    const Case cases[] = {
        {"no package", None, true},
        {"the stand-in", StandIn, true},
        {"a real package", Real, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun r;
        r.phone->setDevices({readyPhone()});
        // With no app on the phone, the real package has to go through version check, install and
        // start, while the agent path must do without all three.
        r.phone->installed = "";
        r.s->APK = c.pkg == None ? "" : packageFile(c.pkg == StandIn);
        r.s->AgentDir = "/opt/nuvani";
        r.s->AgentVersion = "1.2.3";
        r.start();
        ASSERT_TRUE(eventually([&] { return r.saw(engine::State::Connected); }));
        if (c.agent) {
            EXPECT_EQ(r.states(), (std::vector<engine::State>{engine::State::Waiting, engine::State::Starting,
                                                              engine::State::Connecting, engine::State::Connected}));
            // The inner scope gives the mutex back before stop(), which waits for a teardown that
            // works on the same phone.
            std::lock_guard l(r.phone->mu);
            ASSERT_EQ(r.phone->clients.size(), 1u);
            EXPECT_EQ(r.phone->clients[0]->addr, "127.0.0.1:40000");
            // The agent start is the second operation in the log and carries the client's token,
            // so the token exists before the agent does.
            EXPECT_EQ(r.phone->ops[1], "agent /opt/nuvani 1.2.3 " + r.phone->clients[0]->token.hex());
            EXPECT_EQ(r.phone->agentsRunning, 1);
        } else {
            EXPECT_FALSE(r.saw(engine::State::Starting));
        }
        // The paths exclude each other: the agent's counts are one where the app's are zero, and
        // the reverse.
        EXPECT_EQ(r.phone->count("agent "), c.agent ? 1u : 0u);
        EXPECT_EQ(r.phone->count("install"), c.agent ? 0u : 1u);
        EXPECT_EQ(r.phone->count("start-"), c.agent ? 0u : 1u);
        EXPECT_EQ(r.phone->count("version"), c.agent ? 0u : 1u);
        r.stop();
        // Read after stop(), when the cycle is over: one agent was running while connected and
        // none may be left, nor any forward.
        std::lock_guard l(r.phone->mu);
        EXPECT_EQ(r.phone->agentsRunning, 0) << "the agent outlived its session";
        EXPECT_TRUE(r.phone->forwards.empty());
    }
}

// An agent that cannot be started is a reason on the screen and a pause that doubles, as an app
// that cannot be put in place; once it starts the session connects.
TEST(Session, AgentThatCannotStartSaysWhyAndWaits) {
    SessionRun r;
    // With a first pause of 100 ms that doubles, tries fall at about 0, 100 and 300 ms. Forty
    // listings 5 ms apart take about 200 ms, hence two tries, or three on a slow run. The 60 s
    // limit is far above what is reached here.
    r.s->Timings.InstallHold = 100ms;
    r.s->Timings.InstallHoldMax = 60s;
    r.phone->setDevices({readyPhone()});
    r.phone->agentError = "phone agent: this build has none for the phone's ABIs (mips64)";
    r.s->APK = packageFile(true);
    r.s->AgentDir = "/opt/nuvani";
    r.start();
    ASSERT_TRUE(eventually([&] { return r.phone->count("list") >= 40; }));
    base::Error err = r.firstError();
    EXPECT_EQ(base::codeOf(err), "agent") << err.text();
    EXPECT_NE(err.text().find("(mips64)"), std::string::npos) << err.text();
    EXPECT_LE(r.phone->count("agent "), 3u) << "tried again after each pause only";
    EXPECT_GE(r.phone->count("agent "), 2u) << "tried again after the first pause";
    EXPECT_FALSE(r.saw(engine::State::Connecting));
    // No client is made for an agent that did not start.
    EXPECT_EQ(r.phone->count("client "), 0u);

    // Unplugged and back, with a phone the agent runs on.
    r.phone->setDevices({});
    // Counts on from the forty above: about twenty more listings without a phone, so the session
    // has seen it gone before it comes back.
    ASSERT_TRUE(eventually([&] { return r.phone->count("list") >= 60; }));
    {
        // The script is changed under the lock because the session is running, and before the
        // phone is listed again, so that the next try finds the agent working.
        std::lock_guard l(r.phone->mu);
        r.phone->agentError.clear();
    }
    r.phone->setDevices({readyPhone()});
    ASSERT_TRUE(eventually([&] { return r.saw(engine::State::Connected); }));
}

// An app that cannot be put in place is looked at again after a pause that doubles, not every
// cycle; unplugging the phone (to install the app by hand, say) ends the pause.
TEST(Session, AnAppThatCannotBePutInPlaceIsNotRetriedInATightLoop) {
    SessionRun r;
    r.s->Timings.InstallHold = 100ms;
    r.s->Timings.InstallHoldMax = 60s;
    r.phone->setDevices({readyPhone()});
    r.phone->installed = "";
    r.s->APK = packageFile(true);
    r.start();
    // Forty device listings: 200 ms of polls at 5 ms, or twenty cycles without the pause.
    ASSERT_TRUE(eventually([&] { return r.phone->count("list") >= 40; }));
    EXPECT_LE(r.phone->count("version"), 5u) << "looked at the app again after each pause only";
    EXPECT_GE(r.phone->count("version"), 2u) << "looked again after the first pause";
    std::size_t asked = r.phone->count("version");

    // The pause is now far longer than this test waits; the user unplugs, installs the app by
    // hand and plugs the phone in again.
    r.phone->setDevices({});
    // The listing count carries this wait: Waiting was reported at the start, so its condition
    // already holds.
    ASSERT_TRUE(eventually([&] { return r.saw(engine::State::Waiting) && r.phone->count("list") >= 60; }));
    {
        std::lock_guard l(r.phone->mu);
        r.phone->installed = "0.2.1";
    }
    r.phone->setDevices({readyPhone()});
    ASSERT_TRUE(eventually([&] { return r.saw(engine::State::Connected); }));
    // The session must look again after the phone comes back, and not trust what it found before
    // the pause.
    EXPECT_GT(r.phone->count("version"), asked);
    EXPECT_EQ(r.phone->count("install"), 0u);
}

// An attach the system keeps refusing (the DNS step, say) is tried again over the link that is up,
// after the install steps' growing pause: the phone's service is started once, not once a cycle,
// and the owner hears the reason under a code the screen translates.
TEST(Session, AFailingAttachBacksOffOverTheSameLinkAndSaysWhy) {
    struct Case {
        const char* name;
        base::Error err;
        const char* code;
    };
    // The first error has the code "dns" inside a wrapper, which must come through unchanged. The
    // second has none and gets "attach".
    const Case cases[] = {
        {"a coded reason keeps its code", base::errorf("set DNS: %w", base::makeCodeError("dns", base::Error::New("refused"))),
         "dns"},
        {"any other reason is the attach's", base::Error::New("add route 0.0.0.0/1: operation not permitted"), "attach"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun r;
        r.s->Timings.InstallHold = 100ms;
        r.s->Timings.InstallHoldMax = 60s;
        r.phone->setDevices({readyPhone()});
        r.phone->attachError = c.err;
        r.start();
        // Forty device listings: 200 ms of polls at 5 ms, or some twenty cycles without the pause.
        ASSERT_TRUE(eventually([&] { return r.phone->count("list") >= 40; }));
        // At about 0, 100 and 300 ms for a doubling pause, at least two tries fit in the wait and
        // no more than four are accepted.
        EXPECT_GE(r.phone->count("attach"), 2u) << "tried again after the first pause";
        EXPECT_LE(r.phone->count("attach"), 4u) << "tried again after each pause only";
        // One start across several attach tries shows that the link stayed up and only the last
        // step was repeated.
        EXPECT_EQ(r.phone->count("start-"), 1u) << "the phone's service was not restarted";
        EXPECT_EQ(base::codeOf(r.firstError()), c.code) << r.firstError().text();
        EXPECT_NE(r.firstError().text().find(c.err.text()), std::string::npos) << r.firstError().text();
        EXPECT_FALSE(r.saw(engine::State::Connected));

        // The cause goes away (the user joined the group): the next try connects over the same link.
        {
            std::lock_guard l(r.phone->mu);
            r.phone->attachError = {};
        }
        // The phone stays plugged in here, so nothing cuts the pause short; the next try comes
        // when it runs out.
        ASSERT_TRUE(eventually([&] { return r.saw(engine::State::Connected); }));
        EXPECT_EQ(r.phone->count("start-"), 1u);
    }
}

TEST(Session, AppThatNeverAnswersIsUnreachable) {
    struct Case {
        const char* name;
        std::string serviceError, activityError;
        // Whether the app replies once started. The first row leaves it true, so there the failed
        // starts alone keep the session from connecting.
        bool answers;
        std::string wantInText;
    };
    const Case cases[] = {
        {"both starts fail", "Error: app is in background", "Error: Activity not started", true,
         "Error: Activity not started"},
        {"started but silent", "", "", false, "connection reset by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun r;
        r.phone->setDevices({readyPhone()});
        // The key tells the two ways to start apart: false is the service, true the activity.
        r.phone->startError[false] = c.serviceError;
        r.phone->startError[true] = c.activityError;
        r.phone->appAnswers = c.answers;
        r.start();
        ASSERT_TRUE(eventually([&] { return bool(r.firstError()); }));
        // After this the session is over, so the phone's lists below are complete and no longer
        // change.
        r.stop();
        base::Error err = r.firstError();
        EXPECT_EQ(base::codeOf(err), "unreachable");
        EXPECT_NE(err.text().find(c.wantInText), std::string::npos) << err.text();
        EXPECT_FALSE(r.saw(engine::State::Connected));
        // Each failed cycle gives back its forward and closes its client.
        EXPECT_TRUE(r.phone->forwards.empty());
        for (auto& cl : r.phone->clients) EXPECT_TRUE(cl->closed);
        EXPECT_GE(r.phone->count("start-service"), 1u);
        // Holds in the silent row too: a service start that succeeds but brings no answer is
        // followed by an activity start.
        EXPECT_GE(r.phone->count("start-activity"), 1u);
    }
}

// The order in which a connected cycle comes down: the control channel, then the engine lets go
// of (and closes) the client, routes first, and then the forward goes.
void expectTornDown(ScriptedPhone& p) {
    // Call this after stop(), when the log is complete and the session no longer adds to it.
    std::lock_guard l(p.mu);
    EXPECT_TRUE(p.forwards.empty());
    EXPECT_EQ(p.attached, nullptr);
    for (auto& cl : p.clients) EXPECT_TRUE(cl->closed);
    for (auto& ctl : p.controls) EXPECT_TRUE(ctl->done.fired());
    // Each search starts where the one before ended, so finding all three proves the order attach,
    // detach, remove. A detach logged before the attach does not count.
    auto attach = std::find(p.ops.begin(), p.ops.end(), "attach");
    ASSERT_NE(attach, p.ops.end());
    auto detach = std::find(attach, p.ops.end(), "detach");
    ASSERT_NE(detach, p.ops.end());
    EXPECT_NE(std::find_if(detach, p.ops.end(), [](auto& o) { return o.rfind("remove", 0) == 0; }), p.ops.end())
        << "the forward goes after the engine let go";
}

TEST(Session, PhoneLeavingTheListEndsTheCycle) {
    SessionRun r;
    r.phone->setDevices({readyPhone()});
    r.start();
    ASSERT_TRUE(eventually([&] { return r.saw(engine::State::Connected); }));
    ASSERT_TRUE(eventually([&] { return r.s->Control() != nullptr; }));
    // Taken before the unplugging, when the phone has been seen to arrive once and not to leave;
    // that single change must not mark the cable as unstable.
    bool before = r.s->CableUnstable();
    r.phone->setDevices({});
    // Both must hold: the session has given up its control channel and the engine has let go. The
    // forward is waited for separately, as it goes last.
    ASSERT_TRUE(eventually([&] { return r.s->Control() == nullptr && r.phone->count("detach") > 0; }));
    ASSERT_TRUE(eventually([&] { return r.phone->count("remove") == 1; }));
    r.stop();
    expectTornDown(*r.phone);
    EXPECT_FALSE(r.firstError()) << "a phone going away is not an error";
    EXPECT_FALSE(before);
}

TEST(Session, ListedInAnotherStateEndsTheCycleAndReconnectsWithANewToken) {
    SessionRun r;
    r.phone->setDevices({readyPhone()});
    r.start();
    // Counting attaches, unlike saw(), can tell the first connection from the second one awaited
    // below.
    ASSERT_TRUE(eventually([&] { return r.phone->count("attach") == 1; }));
    // The same serial is still listed, but in a state that cannot be used; that has to end the
    // cycle just as leaving the list does.
    r.phone->setDevices({{"R58M1234", "offline", ""}});
    // Waits for the first cycle to give back its forward, so the phone cannot return before the
    // session has noticed the change.
    ASSERT_TRUE(eventually([&] { return r.phone->count("remove") == 1; }));
    r.phone->setDevices({readyPhone()});
    ASSERT_TRUE(eventually([&] { return r.phone->count("attach") == 2; }));
    r.stop();
    std::lock_guard l(r.phone->mu);
    ASSERT_EQ(r.phone->clients.size(), 2u);
    // Tokens belong to a cycle: one handed to the app earlier is not used again after a reconnect.
    EXPECT_NE(r.phone->clients[0]->token, r.phone->clients[1]->token);
    EXPECT_TRUE(r.phone->clients[0]->closed);
}

TEST(Session, ControlChannelEndingEndsTheCycleAndReconnects) {
    SessionRun r;
    r.phone->setDevices({readyPhone()});
    r.start();
    ASSERT_TRUE(eventually([&] { return r.phone->count("attach") == 1; }));
    {
        std::lock_guard l(r.phone->mu);
        // The phone stays in the list, so the next cycle can connect at once with nothing else
        // having changed.
        r.phone->controls[0]->done.fire();
    }
    ASSERT_TRUE(eventually([&] { return r.phone->count("attach") == 2; }));
    // One removal for two attaches: the first cycle gave its forward back and the second still
    // holds its own.
    EXPECT_EQ(r.phone->count("remove"), 1u);
    EXPECT_FALSE(r.firstError());
}

TEST(Session, CancelWhileConnectedLeavesNothingBehind) {
    SessionRun r;
    r.phone->setDevices({readyPhone()});
    r.start();
    ASSERT_TRUE(eventually([&] { return r.saw(engine::State::Connected); }));
    r.stop();
    expectTornDown(*r.phone);
    // The session object outlives Run here, so it must drop the control channel itself and not
    // leave it to its destructor.
    EXPECT_EQ(r.s->Control(), nullptr);
    EXPECT_FALSE(r.firstError());
}

TEST(Session, CancelDuringInstallKillsItAndStartsNothing) {
    SessionRun r;
    r.phone->setDevices({readyPhone()});
    // An older version makes the session install, and installHangs keeps that install from ending
    // by itself.
    r.phone->installed = "0.1.0";
    r.phone->installHangs = true;
    r.s->APK = packageFile(false);
    r.start();
    ASSERT_TRUE(eventually([&] { return r.saw(engine::State::Installing); }));
    r.stop();  // waits for Run to return, which the 180 s install would otherwise hold up
    EXPECT_EQ(r.phone->count("install-killed"), 1u);
    EXPECT_EQ(r.phone->count("forward"), 0u);
    EXPECT_EQ(r.phone->count("start-"), 0u);
    // The cancelled install must not come out as an error or as a return to Waiting.
    EXPECT_EQ(r.states().back(), engine::State::Installing) << "nothing is reported after the cancellation";
}

TEST(Session, ALateEndingSessionLeavesItsSuccessorsTunnelAlone) {
    auto phone = std::make_shared<ScriptedPhone>();
    phone->setDevices({readyPhone()});
    // The next forward is held until releaseForward(), which leaves the old session stuck in that
    // step. The flag covers one forward, so the successor's goes through.
    phone->holdNextForward = true;
    SessionRun old(phone);
    old.start();
    ASSERT_TRUE(eventually([&] { return phone->count("forward-held") == 1; }));
    // Disconnect, then Connect, while the old session is inside an adb step it cannot abandon.
    old.ctx->fire();
    SessionRun next(phone);
    next.start();
    ASSERT_TRUE(eventually([&] { return next.saw(engine::State::Connected); }));
    // The old session now gets its forward after its cancellation. It must remove that one and
    // touch nothing of the session that is already connected.
    phone->releaseForward();
    ASSERT_TRUE(eventually([&] { return old.ended.load(); }));
    ASSERT_TRUE(eventually([&] { return phone->count("remove") == 1; })) << "the old session's forward goes";

    std::lock_guard l(phone->mu);
    // One client in total, and it is the one attached: the old session was held before it made its
    // own.
    ASSERT_EQ(phone->clients.size(), 1u) << "the old session opened nothing after its cancellation";
    EXPECT_EQ(phone->attached, phone->clients[0]);
    EXPECT_FALSE(phone->clients[0]->closed);
    // Counted directly in `ops`, since the phone's mutex is held here.
    EXPECT_EQ(std::count_if(phone->ops.begin(), phone->ops.end(), [](auto& o) { return o.rfind("start-", 0) == 0; }), 1);
    // Two forwards were made and one removed; the one left belongs to the running session.
    EXPECT_EQ(phone->forwards.size(), 1u);
}

TEST(Session, ListingFailuresAreReportedBeforeConnectingAndIgnoredAfter) {
    SessionRun r;
    r.phone->setListError("cannot connect to daemon");
    r.start();
    ASSERT_TRUE(eventually([&] { return bool(r.firstError()); }));
    EXPECT_EQ(r.firstError().text(), "cannot connect to daemon");
    // A listing failure is passed on with adb's text and without a code.
    EXPECT_EQ(base::codeOf(r.firstError()), "");

    r.phone->setListError("");
    r.phone->setDevices({readyPhone()});
    ASSERT_TRUE(eventually([&] { return r.saw(engine::State::Connected); }));
    // Taken before listing starts to fail, so the comparison below shows whether the failures
    // caused a detach.
    auto detaches = r.phone->count("detach");
    r.phone->setListError("cannot connect to daemon");
    auto lists = r.phone->count("list");
    // Several failed listings in a row, not just one, must leave the link alone.
    ASSERT_TRUE(eventually([&] { return r.phone->count("list") > lists + 3; }));
    EXPECT_EQ(r.phone->count("detach"), detaches) << "a failed listing while connected keeps the link";
    EXPECT_NE(r.s->Control(), nullptr);
}

TEST(Session, PresenceHistoryMarksAnUnstableCable) {
    engine::Session s;
    auto now = engine::Session::Clock::time_point{} + 1h;
    // The lambda reads `now` by reference, so moving the variable moves the session's clock and
    // the test needs no waiting.
    s.Now = [&] { return now; };

    s.notePresence(true);  // first sighting counts
    now += 10s;
    s.notePresence(true);  // no change, no flip
    // Second change, ten seconds after the first; two are not enough to call the cable unstable.
    s.notePresence(false);
    EXPECT_FALSE(s.CableUnstable());
    now += 10s;
    // Third change, at 20 s. The first was at 0 s, so all three lie within a minute.
    s.notePresence(true);
    EXPECT_TRUE(s.CableUnstable());

    // Unstable until the third-newest flip is a minute old.
    now = engine::Session::Clock::time_point{} + 1h + 59s;
    EXPECT_TRUE(s.CableUnstable());
    now += 1s;
    EXPECT_FALSE(s.CableUnstable());
}

TEST(Session, StateNamesAndTexts) {
    const std::pair<engine::State, const char*> names[] = {
        {engine::State::Waiting, "waiting"},       {engine::State::Unauthorized, "unauthorized"},
        {engine::State::Installing, "installing"}, {engine::State::Connecting, "connecting"},
        {engine::State::Connected, "connected"},   {engine::State::Starting, "starting"},
    };
    for (auto [st, name] : names) EXPECT_EQ(engine::stateName(st), name);
    EXPECT_EQ(engine::toString(engine::State::Connected), "연결됨");
    // Fixes the number as well as the name, so a state inserted ahead of Connected fails here.
    EXPECT_EQ(static_cast<int>(engine::State::Connected), 4);
}

}  // namespace
