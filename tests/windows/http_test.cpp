// The HTTP client on WinHTTP against a local server (cpp-httplib on a loopback port): statuses,
// redirects, ranges, uploads, streaming sinks, time limits and cancellation.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "platform/http.h"

namespace nuvani::platform {
namespace {

using namespace std::chrono_literals;

// The tests send requests through makeHttpClient to a server that runs on its own thread for the
// length of one test. Most routes answer at once; /stall holds its request until the server is
// destroyed or a minute passes, which gives time limits and cancellation something to interrupt.
// The mutex and condition variable carry two signals: stalled_ tells the test that a request has
// arrived, and released_ lets held handlers finish. Bodies are collected through onData sinks,
// whose return value says whether to go on reading.
class LocalServer {
public:
    LocalServer() {
        srv_.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello, world", "text/plain"); });
        srv_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("no", "text/plain");
        });
        srv_.Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
        // Redirects to itself, so only the client's own hop limit can end the chain.
        srv_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
        srv_.Get("/bytes", [this](const httplib::Request& req, httplib::Response& res) {
            // Keeps the header as the server received it, so the test can check what was sent as
            // well as the slice that came back. A request without a range leaves it empty.
            lastRange_ = req.get_header_value("Range");
            std::string body(1 << 20, '\0');
            // The letter follows from the offset modulo 26, so a slice taken from the wrong place
            // shows in its text.
            for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
            // cpp-httplib answers a Range header with 206 and the slice itself.
            res.set_content(body, "application/octet-stream");
        });
        srv_.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::to_string(req.body.size()), "text/plain");
        });
        srv_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            {
                // The inner scope frees the mutex before it is locked again below; it is not
                // recursive, so holding it across both would deadlock.
                std::lock_guard lk(mu_);
                stalled_ = true;
            }
            cv_.notify_all();
            std::unique_lock lk(mu_);
            // Waiting gives up the mutex, which lets waitStalled() and the destructor take it
            // while the request is held.
            cv_.wait_for(lk, 60s, [this] { return released_; });
            res.set_content("late", "text/plain");
        });
        // Bound and listening before the constructor returns, so requests queue until it serves.
        port_ = srv_.bind_to_any_port("127.0.0.1");
        // listen_after_bind() blocks until stop() is called, hence a thread of its own.
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
    }
    ~LocalServer() {
        {
            std::lock_guard lk(mu_);
            // Set before stop() and join(): a handler still held in /stall would otherwise keep
            // the server thread from finishing until its 60 seconds ran out.
            released_ = true;
        }
        cv_.notify_all();
        srv_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string lastRange() const { return lastRange_; }
    // Waits until a request is held in /stall.
    bool waitStalled() {
        std::unique_lock lk(mu_);
        bool seen = cv_.wait_for(lk, 30s, [this] { return stalled_; });
        // Clears the signal so that the next call waits for a new request and does not return at
        // once for an old one.
        stalled_ = false;
        return seen;
    }

private:
    httplib::Server srv_;
    int port_ = 0;
    std::thread thread_;
    std::string lastRange_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stalled_ = false, released_ = false;
};

// The default is generous so that a slow machine does not fail tests that are not about time.
HttpOptions limits(std::chrono::milliseconds t = 30s) {
    HttpOptions o;
    o.timeout = t;
    return o;
}

TEST(WindowsHttp, StatusesBodiesAndRedirects) {
    LocalServer srv;
    auto client = makeHttpClient(limits());
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    // A 404 counts as a successful exchange with a status and a body, and /hop must show only the
    // final answer, with nothing of the redirect in the sink.
    for (const Case& c : {Case{"/hello", 200, "hello, world"}, Case{"/missing", 404, "no"}, Case{"/hop", 200, "hello, world"}}) {
        std::string body;
        HttpRequest req;
        req.url = srv.url(c.path);
        req.onData = [&](const char* d, std::size_t n) {
            body.append(d, n);
            return true;
        };
        auto r = client->Do(req);
        ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().text();
        EXPECT_EQ(r->status, c.status) << c.path;
        EXPECT_EQ(body, c.body) << c.path;
        // The count must equal what the sink was given, here 12 bytes for "hello, world" and 2 for
        // "no".
        EXPECT_EQ(r->bodyBytes, c.body.size()) << c.path;
    }

    HttpOptions noFollow = limits();
    noFollow.followRedirects = false;
    HttpRequest hop;
    hop.url = srv.url("/hop");
    auto r = makeHttpClient(noFollow)->Do(hop);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // With following turned off, the redirect itself is the result, and 302 is the status
    // set_redirect uses by default.
    EXPECT_EQ(r->status, 302);

    // A redirect loop ends after the allowed hops: an error or the last redirect, never a hang.
    HttpOptions few = limits();
    few.maxRedirects = 3;
    HttpRequest loop;
    loop.url = srv.url("/loop");
    auto lr = makeHttpClient(few)->Do(loop);
    // The message is evaluated only when the expectation fails, which means lr holds a response,
    // so reading its status there is valid.
    EXPECT_TRUE(!lr.ok() || lr->status == 302) << lr->status;
}

TEST(WindowsHttp, RangeUploadAndSinkStop) {
    LocalServer srv;
    auto client = makeHttpClient(limits());

    HttpRequest ranged;
    ranged.url = srv.url("/bytes");
    // Both ends are inclusive: offsets 26 to 51 are 26 bytes, and since 26 % 26 = 0 and 51 % 26 =
    // 25 the slice runs from 'a' to 'z'.
    ranged.headers = {{"Range", "bytes=26-51"}};
    std::string slice;
    ranged.onData = [&](const char* d, std::size_t n) {
        slice.append(d, n);
        return true;
    };
    auto r = client->Do(ranged);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(srv.lastRange(), "bytes=26-51");
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(slice, "abcdefghijklmnopqrstuvwxyz");

    // An odd size, so a client reading through a buffer of even length has to deal with a last
    // piece that does not fill it.
    const std::uint64_t total = 3'000'001;
    std::uint64_t given = 0;
    HttpRequest up;
    up.method = "POST";
    up.url = srv.url("/upload");
    up.contentLength = total;
    up.body = [&](char* buf, std::size_t n) {
        // Never offers more than is left, so the pieces add up to contentLength exactly; once
        // given reaches total, it returns 0.
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, total - given));
        std::fill(buf, buf + k, 'u');
        given += k;
        return k;
    };
    std::string answer;
    up.onData = [&](const char* d, std::size_t n) {
        answer.append(d, n);
        return true;
    };
    r = client->Do(up);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    // The server replies with the number of body bytes it received, so "3000001" shows that none
    // were lost or repeated.
    EXPECT_EQ(answer, std::to_string(total));

    // A sink that has enough ends the read; the response still counts as received.
    HttpRequest partial;
    partial.url = srv.url("/bytes");
    std::uint64_t seen = 0;
    partial.onData = [&](const char*, std::size_t n) {
        seen += n;
        // Refuses to go on after the first piece, so seen must stay below the full 1048576 bytes.
        return false;
    };
    r = client->Do(partial);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, 1u << 20);
}

TEST(WindowsHttp, LimitsAndCancellation) {
    LocalServer srv;
    HttpRequest req;
    req.url = srv.url("/stall");
    auto r = makeHttpClient(limits(700ms))->Do(req);
    ASSERT_FALSE(r.ok());
    // Shows that the request did reach the server before the limit struck, and uses up its signal.
    // Left set, it would let the canceller below stop the second request before that one had
    // arrived.
    ASSERT_TRUE(srv.waitStalled());
    EXPECT_EQ(r.error().find<HttpCancelled>(), nullptr) << "a time limit is a failure, not a cancellation";

    std::stop_source stop;
    HttpRequest held;
    held.url = srv.url("/stall");
    held.stop = stop.get_token();
    std::thread canceller([&] {
        // Cancels only once the server holds the request, so the stop meets a call that is waiting
        // for its response.
        if (srv.waitStalled()) stop.request_stop();
    });
    // The limit is far longer than the cancellation should take, so that the stop, and not the
    // time limit, is what ends the call.
    r = makeHttpClient(limits(60s))->Do(held);
    // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
    // joinable thread ends the process.
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find<HttpCancelled>(), nullptr) << r.error().text();

    HttpRequest late;
    late.url = srv.url("/hello");
    // Already past when the call starts, so it must fail even though /hello answers at once and
    // the timeout is long.
    late.deadline = std::chrono::steady_clock::now() - 1s;
    EXPECT_FALSE(makeHttpClient(limits())->Do(late).ok());

    // An unsupported scheme, text that is no URL, and a loopback port where no server is expected:
    // each must fail with an error that quotes the URL.
    for (const std::string& bad : {std::string("ftp://127.0.0.1/"), std::string("not a url"), std::string("http://127.0.0.1:1/")}) {
        HttpRequest b;
        b.url = bad;
        auto br = makeHttpClient(limits(10s))->Do(b);
        ASSERT_FALSE(br.ok()) << bad;
        EXPECT_NE(br.error().text().find(bad), std::string::npos) << br.error().text();
    }
}

}  // namespace
}  // namespace nuvani::platform
