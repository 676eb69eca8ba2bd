// The bridge as a page (or a hostile local client) sees it: real HTTP over loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/shell.h"
#include "shell/bridge.h"
#include "shell/secret.h"

namespace nuvani::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Starts a real bridge on a loopback port for every fixture test and talks to it with an HTTP
// client, so checks cover status codes, headers and exact bodies. SetUp serves these two assets
// and binds a few small operations. Tests then send requests through client(), adding withSecret()
// where the request should be let in. Event tests read the stream on a second thread while the
// test thread emits, and they look at the collected text only after joining that thread.
const Asset kAssets[] = {
    {"/index.html", "text/html; charset=utf-8", "<p>hi</p>"},
    {"/assets/app.js", "text/javascript; charset=utf-8", "console.log(1)"},
};

// GoogleTest builds a new fixture object for each test, so the port, secret, bound operations and
// kept events of one test don't reach the next.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The body limit is 65536 bytes, low enough for the huge body test to pass it with a
        // 262148 byte request.
        auto b = Bridge::start({.assets = kAssets, .maxBody = 64 * 1024});
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use
        // a null bridge.
        ASSERT_TRUE(b.ok()) << b.error().text();
        bridge = std::move(*b);
        host = "127.0.0.1:" + std::to_string(bridge->port());
        bridge->bind("Echo", [](const json& args) -> base::Result<json> { return args; });
        bridge->bind("Nothing", [](const json&) -> base::Result<json> { return json(nullptr); });
        // There is no argument check here on purpose: at(0) throws on an empty array and
        // get<int>() throws on a string. The table of bound operations expects both to come back
        // as a 400 answer, not to end the bridge.
        bridge->bind("Twice", [](const json& args) -> base::Result<json> { return json(args.at(0).get<int>() * 2); });
        bridge->bind("Fails", [](const json&) -> base::Result<json> { return base::Error::New("adb: not found"); });
        // badArguments is answered with 400 and the prefix "bad arguments: ", while the plain
        // error from Fails is answered with 500 and its text unchanged.
        bridge->bind("Picky", [](const json& args) -> base::Result<json> {
            if (args.size() != 1) return app::badArguments("want one argument");
            return json(true);
        });
    }

    // Makes a new client on each call. The read timeout of five seconds turns a bridge that stays
    // silent into an empty result, which the ASSERT_TRUE on each answer reports, instead of a test
    // that hangs.
    httplib::Client client() {
        httplib::Client c("127.0.0.1", bridge->port());
        c.set_read_timeout(5, 0);
        return c;
    }
    // Takes the headers by value, so the caller's set stays as it was and the secret is added next
    // to whatever Origin, Host or Accept-Encoding the test chose.
    httplib::Headers withSecret(httplib::Headers h = {}) {
        h.emplace("X-Nuvani-Secret", bridge->secret());
        return h;
    }

    std::unique_ptr<Bridge> bridge;
    std::string host;
};

TEST_F(BridgeTest, SecretIsFreshAnd64HexDigits) {
    // Both bridges run at the same time, so a shared port is impossible and a shared secret would
    // mean it is not made per bridge.
    auto other = Bridge::start({.assets = kAssets});
    ASSERT_TRUE(other.ok());
    EXPECT_NE((*other)->secret(), bridge->secret());
    EXPECT_NE((*other)->port(), bridge->port());
    EXPECT_EQ(bridge->secret().size(), 64u);
    EXPECT_EQ(bridge->secret().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(bridge->launchUrl(), "http://127.0.0.1:" + std::to_string(bridge->port()) + "/?s=" + bridge->secret());
}

TEST_F(BridgeTest, RefusesRequestsWithoutTheRightSecretHostOrOrigin) {
    const std::string port = std::to_string(bridge->port());
    std::string wrong = bridge->secret();
    // Changes one digit and keeps the length and the hex alphabet, so only comparing the value can
    // tell it from the real secret. An 'a' becomes 'b' and anything else becomes 'a', so the
    // result differs whatever the digit was.
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    struct Case {
        std::string name;
        httplib::Headers headers;
    };
    // The first four cases lack a valid secret. The last five carry the right one, so the Origin
    // or the Host alone must be the reason for the refusal. "null" is the Origin browsers send for
    // pages without a real origin, such as sandboxed frames.
    const std::vector<Case> cases = {
        {"no secret", {}},
        {"wrong secret", {{"X-Nuvani-Secret", wrong}}},
        {"secret prefix", {{"X-Nuvani-Secret", bridge->secret().substr(0, 32)}}},
        {"wrong cookie", {{"Cookie", "nuvani=" + wrong}}},
        {"foreign origin", withSecret({{"Origin", "http://evil.example"}})},
        {"origin on another port", withSecret({{"Origin", "http://127.0.0.1:1"}})},
        {"null origin", withSecret({{"Origin", "null"}})},
        {"wrong host", withSecret({{"Host", "evil.example:" + port}})},
        {"rebound host", withSecret({{"Host", "attacker.test"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cl = client();
        // Covers the page, an asset and the event stream, since each of them has to refuse. The
        // body is searched for the page's own text so that a 403 can't still deliver the content.
        for (const char* path : {"/", "/assets/app.js", "/events"}) {
            auto r = cl.Get(path, c.headers);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 403) << path;
            EXPECT_EQ(r->body.find("hi"), std::string::npos);
        }
        auto r = cl.Post("/rpc/Echo", c.headers, "[1]", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(json::parse(r->body).value("error", "").rfind("forbidden", 0), 0u) << r->body;
        // Matters most for the cases without a valid secret: the right secret is in the address,
        // yet an operation must not accept it from there.
        auto w = cl.Post("/rpc/Echo?s=" + bridge->secret(), c.headers, "[1]", "application/json");
        ASSERT_TRUE(w);
        EXPECT_EQ(w->status, 403) << "a secret in the query only counts on the launch address";
    }
    // A launch address with the wrong secret sets no cookie.
    auto r = client().Get("/?s=" + wrong);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_FALSE(r->has_header("Set-Cookie"));
}

TEST_F(BridgeTest, LaunchAddressTradesTheSecretForACookie) {
    // The client does not follow redirects unless told to, so the 302 and its cookie are visible
    // here rather than the page behind them.
    auto cl = client();
    auto r = cl.Get("/?s=" + bridge->secret());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->get_header_value("Location"), "/");
    EXPECT_EQ(r->get_header_value("Set-Cookie"), "nuvani=" + bridge->secret() + "; HttpOnly; SameSite=Strict; Path=/");

    // Another cookie stands in front, so the bridge has to find its own by name in the list and
    // can't rely on it coming first.
    httplib::Headers cookie = {{"Cookie", "theme=dark; nuvani=" + bridge->secret()}};
    // The page is asked for anew on every load (it names the files of the build that serves
    // it); the files under assets/ are named by their content and kept by the web view.
    for (auto [path, body, type, cache] :
         {std::tuple{"/", "<p>hi</p>", "text/html; charset=utf-8", "no-cache"},
          std::tuple{"/assets/app.js", "console.log(1)", "text/javascript; charset=utf-8", "max-age=31536000, immutable"}}) {
        auto a = cl.Get(path, cookie);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200) << path;
        EXPECT_EQ(a->body, body);
        EXPECT_EQ(a->get_header_value("Content-Type"), type);
        EXPECT_EQ(a->get_header_value("Cache-Control"), cache) << path;
    }
    // With a valid cookie an unknown path is 404. A 403 here would mean that the cookie itself had
    // not been accepted.
    auto missing = cl.Get("/assets/nope.js", cookie);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    // Same-origin requests from the page carry an Origin; both loopback spellings are the page.
    for (std::string origin : {"http://127.0.0.1:", "http://localhost:"}) {
        httplib::Headers h = cookie;
        h.emplace("Origin", origin + std::to_string(bridge->port()));
        auto e = cl.Post("/rpc/Echo", h, R"(["a"])", "application/json");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->status, 200) << origin;
    }
    httplib::Headers viaName = cookie;
    viaName.emplace("Host", "localhost:" + std::to_string(bridge->port()));
    auto viaLocalhost = cl.Get("/", viaName);
    ASSERT_TRUE(viaLocalhost);
    EXPECT_EQ(viaLocalhost->status, 200);
}

// The address a browser is started with, which other programs can read on its command line:
// it lets one page in, once, and never carries the secret itself.
TEST_F(BridgeTest, AOneTimeLaunchAddressLetsOnePageInOnce) {
    auto url = bridge->oneTimeLaunchUrl();
    ASSERT_TRUE(url.ok()) << url.error().text();
    const std::string prefix = bridge->origin() + "/?c=";
    ASSERT_EQ(url->rfind(prefix, 0), 0u) << *url;
    EXPECT_EQ(url->find(bridge->secret()), std::string::npos);
    const std::string code = url->substr(prefix.size());
    // Issued before the first code is redeemed, so the last step can show that using one code
    // leaves the others valid.
    auto other = bridge->oneTimeLaunchUrl();
    ASSERT_TRUE(other.ok());
    EXPECT_NE(*other, *url);

    auto cl = client();
    auto first = cl.Get("/?c=" + code);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 302);
    EXPECT_EQ(first->get_header_value("Set-Cookie"), "nuvani=" + bridge->secret() + "; HttpOnly; SameSite=Strict; Path=/");
    // Three refusals: the code just used, the real secret offered as if it were a code, and an
    // empty code. None of them may hand out the cookie.
    for (const std::string& again : {"/?c=" + code, "/?c=" + bridge->secret(), std::string("/?c=")}) {
        auto r = cl.Get(again);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << again;
        EXPECT_FALSE(r->has_header("Set-Cookie")) << again;
    }
    // The other code is still good: each browser start has its own.
    auto second = cl.Get(other->substr(bridge->origin().size()));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 302);
}

// Time is passed in as an argument, so expiry is tested without waiting. A redeem attempt removes
// the code it names whether or not it succeeds.
TEST(LaunchCodes, EachCodeOnceWithinItsLifetimeAndOnlyTheLatestFew) {
    using Clock = LaunchCodes::Clock;
    const Clock::time_point t0{};
    LaunchCodes codes;
    auto a = codes.issue(t0);
    auto b = codes.issue(t0);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 64u);
    // The end of the lifetime is exclusive: exactly kLifetime after issue is refused, and one
    // second less is accepted for the other code below.
    EXPECT_FALSE(codes.redeem(*b, t0 + LaunchCodes::kLifetime)) << "too late";
    EXPECT_FALSE(codes.redeem(*b, t0)) << "a late try used it up";
    // This code is as old as the one that was tried too late, so that late try must have removed
    // only the code it named and not every code past its lifetime.
    EXPECT_TRUE(codes.redeem(*a, t0 + LaunchCodes::kLifetime - std::chrono::seconds(1)));
    EXPECT_FALSE(codes.redeem(*a, t0)) << "used twice";
    EXPECT_FALSE(codes.redeem("", t0));

    // Codes nobody came for do not pile up: the oldest go first.
    auto oldest = codes.issue(t0);
    ASSERT_TRUE(oldest.ok());
    std::string newest;
    // Together with the oldest this issues kMaxOutstanding + 1 codes, one more than are held. All
    // have the same issue time, so the order of issue decides which one goes.
    for (std::size_t i = 0; i < LaunchCodes::kMaxOutstanding; ++i) newest = *codes.issue(t0);
    EXPECT_FALSE(codes.redeem(*oldest, t0));
    EXPECT_TRUE(codes.redeem(newest, t0));
}

TEST_F(BridgeTest, BoundOperationsAnswerWithJsonOrAClearError) {
    // A null reply has two meanings: with status 200 it is the exact value expected, and with any
    // other status it means that some error text is enough. The second is used where the message
    // comes from the JSON library.
    struct Case {
        std::string path, body;
        int status;
        json reply;
    };
    const std::vector<Case> cases = {
        {"/rpc/Echo", R"(["chrome.exe", 20])", 200, json::array({"chrome.exe", 20})},
        {"/rpc/Echo", "", 200, json::array()},
        {"/rpc/Nothing", "[]", 200, nullptr},
        {"/rpc/Twice", "[21]", 200, 42},
        {"/rpc/Twice", R"(["21"])", 400, nullptr},
        {"/rpc/Twice", "[]", 400, nullptr},
        {"/rpc/Picky", "[1,2]", 400, {{"error", "bad arguments: want one argument"}}},
        {"/rpc/Fails", "[]", 500, {{"error", "adb: not found"}}},
        {"/rpc/Missing", "[]", 404, {{"error", "unknown operation: Missing"}}},
        {"/rpc/Echo", "[1,", 400, {{"error", "malformed body: not JSON"}}},
        {"/rpc/Echo", R"({"a":1})", 400, {{"error", "malformed body: arguments must be a JSON array"}}},
        {"/rpc/Echo", "\xff\xfe", 400, {{"error", "malformed body: not JSON"}}},
    };
    auto cl = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        auto r = cl.Post(c.path, withSecret(), c.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        // Parsing without exceptions gives a discarded value for bad JSON, so an answer that isn't
        // JSON fails the check below and shows its body.
        json got = json::parse(r->body, nullptr, false);
        ASSERT_FALSE(got.is_discarded()) << r->body;
        // Nothing (200, null) is compared exactly, while Twice with "21" as a string (400, null)
        // only needs a non-empty error.
        if (c.status == 200 || !c.reply.is_null())
            EXPECT_EQ(got, c.reply);
        else
            EXPECT_TRUE(got.contains("error") && !got["error"].get<std::string>().empty()) << r->body;
    }
}

TEST_F(BridgeTest, HugeBodyIsRefusedAndTheBridgeGoesOn) {
    auto cl = client();
    std::string huge = "[\"" + std::string(256 * 1024, 'x') + "\"]";
    auto r = cl.Post("/rpc/Echo", withSecret(), huge, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(json::parse(r->body).value("error", ""), "request body too large");
    // Uses a new client, so the check does not depend on what became of the connection whose body
    // was refused.
    auto ok = client().Post("/rpc/Twice", withSecret(), "[2]", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "4");
}

TEST_F(BridgeTest, OperationsRunConcurrently) {
    // Each call waits until the other has started: with one call at a time both would time out.
    std::atomic<int> arrived = 0;
    // Waits at most 500 times 10 ms, about five seconds, for the second call. The handler refers
    // to locals of the test, so both calls must be collected before the test returns.
    bridge->bind("Meet", [&](const json&) -> base::Result<json> {
        ++arrived;
        for (int i = 0; i < 500 && arrived < 2; ++i) std::this_thread::sleep_for(10ms);
        return json(arrived >= 2 ? "met" : "alone");
    });
    // Returns a string for a failed request because the fatal ASSERT macros can't be used in a
    // function that returns a value.
    auto call = [&] {
        auto r = client().Post("/rpc/Meet", withSecret(), "[]", "application/json");
        return r ? r->body : std::string("no answer");
    };
    // The launch policy is explicit because the default one may put a call off until get(), which
    // would run the two one after the other.
    auto a = std::async(std::launch::async, call);
    auto b = std::async(std::launch::async, call);
    EXPECT_EQ(a.get(), "\"met\"");
    EXPECT_EQ(b.get(), "\"met\"");
}

TEST_F(BridgeTest, StreamsEventsAndForgetsAPageThatLeft) {
    std::string got;
    std::atomic<bool> connected = false;
    std::thread reader([&] {
        auto cl = client();
        // Returning false from the receiver makes the client drop the connection, which is how
        // this page leaves.
        cl.Get("/events", withSecret(), [&](const char* data, size_t n) {
            connected = true;
            got.append(data, n);
            return got.find("event: speedtest") == std::string::npos;  // leave after the second
        });
    });
    // The events must be emitted after the stream is registered, or the reader could miss them and
    // wait for a second event that never comes.
    for (int i = 0; i < 500 && bridge->listeners() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(bridge->listeners(), 1u);
    bridge->emit("tick", json{{"state", "idle"}, {"downBps", 1.5}, {"text", "line\nbreak"}});
    bridge->emit("speedtest", json{{"phase", "ping"}});
    reader.join();
    // Object keys come out sorted, so downBps precedes state. The line break in the text is sent
    // escaped, which keeps the data on one line; a raw one would split the event.
    EXPECT_NE(got.find("event: tick\ndata: {\"downBps\":1.5,\"state\":\"idle\",\"text\":\"line\\nbreak\"}\n\n"), std::string::npos) << got;
    EXPECT_NE(got.find("event: speedtest\ndata: {\"phase\":\"ping\"}\n\n"), std::string::npos) << got;
    // The page is gone: the next event finds the broken stream and the listener is dropped.
    for (int i = 0; i < 500 && bridge->listeners() != 0; ++i) {
        bridge->emit("tick", json::object());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(bridge->listeners(), 0u);
}

// A stream opened plainly gets the last kept "tick" at once (the current state); one that names
// the last event it had (since) gets every kept event after it, oldest first and no more than
// were kept (a page that stopped listening while hidden, or one loaded anew with since=0, gets
// its history back). Events not kept are never replayed; every event carries its number.
TEST_F(BridgeTest, ANewStreamStartsWithTheKeptEvents) {
    // The numbers in query count from the start of the case. With "?since=7" tick 4 is event 7 and
    // already known, so only tick 5, event 9, is replayed.
    struct Case {
        std::size_t keep;
        std::string query;
        std::vector<int> want;  // the "n" of the ticks replayed
    };
    // Each case emits ticks n = 1..5, each followed by a speed test record: tick n is event 2n-1
    // of the case.
    const Case cases[] = {
        {3, "", {5}},
        {3, "?since=0", {3, 4, 5}},
        {3, "?since=7", {5}},
        {3, "?since=9", {}},
        {10, "?since=4", {3, 4, 5}},
        {0, "?since=0", {}},
    };
    // Each case sends 11 events: ids run on from one case to the next.
    std::uint64_t first = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("keep " + std::to_string(c.keep) + " " + c.query);
        // Ticks kept from earlier cases may still be there, but their ids are not above first, so
        // a since query leaves them out.
        bridge->keepRecent({"tick"}, c.keep);
        for (int n = 1; n <= 5; ++n) {
            bridge->emit("tick", json{{"n", n}});
            bridge->emit("speedtest", json{{"phase", "ping"}});
        }
        std::string query = c.query;
        // Shifts the number by the events of earlier cases: the third case starts at first = 22,
        // so "?since=7" is sent as since=29. A plain query has no '=' and stays empty.
        if (auto at = query.find('='); at != std::string::npos)
            query = query.substr(0, at + 1) + std::to_string(first + std::stoull(query.substr(at + 1)));
        std::string got;
        std::atomic<bool> joined = false;
        std::thread reader([&] {
            client().Get("/events" + query, withSecret(), [&](const char* data, size_t n) {
                joined = true;
                got.append(data, n);
                return got.find("\"end\"") == std::string::npos;
            });
        });
        for (int i = 0; i < 500 && !joined; ++i) std::this_thread::sleep_for(10ms);
        // The marker is not a kept event and arrives live, after any replay. It ends the reader,
        // so the text can be compared exactly, with extra events showing up as a difference.
        bridge->emit("marker", json{{"end", true}});
        reader.join();
        std::string want;
        for (int n : c.want)
            want += "id: " + std::to_string(first + 2 * n - 1) + "\nevent: tick\ndata: {\"n\":" + std::to_string(n) + "}\n\n";
        // Five ticks and five speed test records take ids first + 1 to first + 10, which makes the
        // marker first + 11.
        want += "id: " + std::to_string(first + 11) + "\nevent: marker\ndata: {\"end\":true}\n\n";
        // Skips whatever the stream sends ahead of its first numbered event. If no event came at
        // all, the whole text is compared so that the failure shows it.
        auto at = got.find("id: ");
        EXPECT_EQ(at == std::string::npos ? got : got.substr(at), want);
        first += 11;
    }
}

TEST_F(BridgeTest, AStreamAskedSinceNoNumberIsRefused) {
    // The secret is right, so the 400 is about the number and not about access.
    auto res = client().Get("/events?since=soon", withSecret());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
}

// Loopback answers are sent as they are, even to a client that accepts compression: compressing
// the page's script at brotli's slowest setting held the first drawing back by half a second.
TEST_F(BridgeTest, AnswersAreNeverCompressed) {
    // A long run of one letter shrinks well, so a server that compresses by size would have good
    // reason to do it here.
    const std::string big(8000, 'x');
    struct Case {
        std::string name, method, path, body, want;
    };
    const Case cases[] = {
        {"asset", "GET", "/assets/app.js", "", "console.log(1)"},
        {"page", "GET", "/", "", "<p>hi</p>"},
        {"result", "POST", "/rpc/Echo", "[\"" + big + "\"]", "[\"" + big + "\"]"},
        {"no result", "POST", "/rpc/Nothing", "[]", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cl = client();
        // Keeps the client from unpacking the body, so the body and Content-Length checks see what
        // was sent: 8004 bytes for the result case.
        cl.set_decompress(false);
        auto h = withSecret({{"Accept-Encoding", "br, gzip, deflate"}});
        auto res = c.method == "GET" ? cl.Get(c.path, h) : cl.Post(c.path, h, c.body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_FALSE(res->has_header("Content-Encoding")) << res->get_header_value("Content-Encoding");
        EXPECT_EQ(res->body, c.want);
        EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.want.size()));
    }
}

TEST_F(BridgeTest, StopEndsOpenEventStreams) {
    std::thread reader([&] {
        // The receiver never asks to leave, so the stream is still open when stop() is called.
        client().Get("/events", withSecret(), [&](const char*, size_t) { return true; });
    });
    for (int i = 0; i < 500 && bridge->listeners() == 0; ++i) std::this_thread::sleep_for(10ms);
    // Timing starts once the stream is registered, so the time taken to connect is not counted.
    auto t0 = std::chrono::steady_clock::now();
    bridge->stop();
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s) << "a listening page must not hold the bridge open";
}

TEST_F(BridgeTest, WindowCallsReachTheWindowHost) {
    std::string title;
    int minimised = 0, dragged = 0;
    // The callbacks write to locals of the test, which are read only after the requests that
    // trigger them have been answered.
    bridge->setWindow({.setTitle = [&](std::string t) { title = std::move(t); },
                       .minimise = [&] { ++minimised; },
                       .drag = [&] { ++dragged; },
                       .state = [] { return json{{"visible", true}}; }});
    auto cl = client();
    struct Case {
        std::string path, body;
        int status;
    };
    // A title must be a JSON string, so a number and an empty body are refused, while minimise and
    // drag need no body. An unknown window call is 404.
    for (const auto& c : std::vector<Case>{{"/window/title", R"("Nuvani · Home")", 200},
                                           {"/window/title", "42", 400},
                                           {"/window/title", "", 400},
                                           {"/window/minimise", "", 200},
                                           {"/window/drag", "", 200},
                                           {"/window/explode", "", 404}}) {
        auto r = cl.Post(c.path, withSecret(), c.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.path << " " << c.body;
    }
    // The title is still the one from the first call, so the two refused bodies never reached the
    // window, and each counter shows exactly one call.
    EXPECT_EQ(title, "Nuvani · Home");
    EXPECT_EQ(minimised, 1);
    EXPECT_EQ(dragged, 1);
    auto st = cl.Get("/window/state", withSecret());
    ASSERT_TRUE(st);
    EXPECT_EQ(json::parse(st->body), json({{"visible", true}}));
}

}  // namespace
}  // namespace nuvani::shell
