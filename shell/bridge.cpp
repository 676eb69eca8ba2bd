#include "shell/bridge.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "app/shell.h"
#include "base/format.h"
#include "shell/events.h"
#include "shell/secret.h"

namespace nuvani::shell {

using nlohmann::json;

namespace {

constexpr auto kKeepaliveEvery = std::chrono::seconds(10);
constexpr std::string_view kCookieName = "nuvani";

std::string errorBody(std::string_view text) {
    return json{{"error", text}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Answers leave as they are, never compressed: cpp-httplib compresses every whole body for a
// client that accepts brotli, at brotli's slowest setting, which took the application half a
// second for the page's script, on a loopback connection where it saves nothing. A body handed
// over through a sized provider is sent untouched. `bytes` must outlive the answer.
void sendPlain(httplib::Response& res, std::string_view bytes, std::string_view type) {
    if (bytes.empty()) return res.set_content(std::string(), std::string(type));
    res.set_content_provider(bytes.size(), std::string(type),
                             [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(bytes.data() + offset, std::min(length, bytes.size() - offset));
                             });
}

void sendPlain(httplib::Response& res, std::string body, std::string_view type) {
    auto kept = std::make_shared<const std::string>(std::move(body));
    if (kept->empty()) return res.set_content(std::string(), std::string(type));
    res.set_content_provider(kept->size(), std::string(type),
                             [kept](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(kept->data() + offset, std::min(length, kept->size() - offset));
                             });
}

// Refusals keep a whole body (small, and rare): the error handler below tells a handled refusal
// by it.
void fail(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_content(errorBody(text), "application/json");
}

// The value of one cookie from a Cookie header ("a=1; nuvani=...; b=2").
std::string cookieValue(const std::string& header, std::string_view name) {
    std::string_view rest(header);
    while (!rest.empty()) {
        size_t semi = rest.find(';');
        std::string_view pair = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
    return {};
}

}  // namespace

struct Bridge::Impl {
    httplib::Server server;
    std::thread serving;
    std::string secret;
    LaunchCodes codes;
    int port = 0;
    std::size_t maxBody = 0;
    std::unordered_map<std::string, Asset> assets;

    std::shared_mutex mu;  // guards ops and window
    std::unordered_map<std::string, Operation> ops;
    WindowCalls window;

    std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
    std::once_flag stopped;

    bool hostAllowed(const std::string& host) const {
        return host == "127.0.0.1:" + std::to_string(port) || host == "localhost:" + std::to_string(port);
    }
    bool originAllowed(const std::string& origin) const {
        return origin == "http://127.0.0.1:" + std::to_string(port) ||
               origin == "http://localhost:" + std::to_string(port);
    }

    httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) {
        using HR = httplib::Server::HandlerResponse;
        if (!hostAllowed(req.get_header_value("Host"))) {
            fail(res, 403, "forbidden: host");
            return HR::Handled;
        }
        if (req.has_header("Origin") && !originAllowed(req.get_header_value("Origin"))) {
            fail(res, 403, "forbidden: origin");
            return HR::Handled;
        }
        // The launch address: trade the secret (or a one-time code) in the query for a cookie,
        // then drop it from the address bar so it is not kept in the page's history or sent as
        // a referrer.
        if (req.path == "/" && (req.has_param("s") || req.has_param("c"))) {
            bool in = req.has_param("s") ? sameSecret(req.get_param_value("s"), secret)
                                         : codes.redeem(req.get_param_value("c"));
            if (!in) {
                fail(res, 403, "forbidden");
                return HR::Handled;
            }
            res.status = 302;
            res.set_header("Set-Cookie", std::string(kCookieName) + "=" + secret + "; HttpOnly; SameSite=Strict; Path=/");
            res.set_header("Location", "/");
            res.set_header("Referrer-Policy", "no-referrer");
            res.set_header("Cache-Control", "no-store");
            return HR::Handled;
        }
        std::string given = req.get_header_value("X-Nuvani-Secret");
        if (given.empty()) given = cookieValue(req.get_header_value("Cookie"), kCookieName);
        if (!sameSecret(given, secret)) {
            fail(res, 403, "forbidden");
            return HR::Handled;
        }
        return HR::Unhandled;
    }

    void rpc(const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        Operation op;
        {
            std::shared_lock lock(mu);
            auto it = ops.find(name);
            if (it != ops.end()) op = it->second;
        }
        if (!op) return fail(res, 404, "unknown operation: " + name);

        json args = json::array();
        if (!req.body.empty()) {
            args = json::parse(req.body, nullptr, false);
            if (args.is_discarded()) return fail(res, 400, "malformed body: not JSON");
            if (!args.is_array()) return fail(res, 400, "malformed body: arguments must be a JSON array");
        }
        // Operations convert their arguments with the JSON library, which reports a wrong type
        // by throwing; this is the boundary where that becomes an answer to the caller.
        base::Result<json> out = json(nullptr);
        try {
            out = op(args);
        } catch (const json::exception& e) {
            return fail(res, 400, std::string("bad arguments: ") + e.what());
        } catch (const std::exception& e) {
            return fail(res, 500, std::string(name) + ": " + e.what());
        }
        if (!out.ok()) {
            auto err = out.error();
            return fail(res, err.find<app::BadArguments>() ? 400 : 500, err.text());
        }
        res.set_header("Cache-Control", "no-store");
        sendPlain(res, out->dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    }

    void events(const httplib::Request& req, httplib::Response& res) {
        // ?since=N: the page had every event up to N and wants the kept ones after it.
        std::optional<std::uint64_t> since;
        if (req.has_param("since")) {
            const std::string v = req.get_param_value("since");
            std::uint64_t n = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec != std::errc() || end != v.data() + v.size()) return fail(res, 400, "since: not a number");
            since = n;
        }
        auto listener = hub->listen(since);
        auto hubRef = hub;
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        auto first = std::make_shared<bool>(true);
        res.set_chunked_content_provider(
            "text/event-stream",
            [listener, first](size_t, httplib::DataSink& sink) {
                if (*first) {
                    *first = false;
                    static constexpr std::string_view hello = "retry: 1000\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                if (auto f = listener->next(kKeepaliveEvery)) return sink.write(f->data(), f->size());
                if (listener->closed()) {
                    sink.done();
                    return true;
                }
                // A comment line: keeps proxies quiet and shows us a page that has gone away.
                static constexpr std::string_view ping = ":\n\n";
                return sink.write(ping.data(), ping.size());
            },
            [hubRef, listener](bool) { hubRef->forget(listener); });
    }

    void windowCall(const httplib::Request& req, httplib::Response& res) {
        const std::string what = req.matches[1];
        WindowCalls w;
        {
            std::shared_lock lock(mu);
            w = window;
        }
        if (what == "title") {
            json body = json::parse(req.body, nullptr, false);
            if (body.is_discarded() || !body.is_string()) return fail(res, 400, "malformed body: title must be a JSON string");
            if (w.setTitle) w.setTitle(body.get<std::string>());
        } else if (what == "minimise") {
            if (w.minimise) w.minimise();
        } else if (what == "drag") {
            if (w.drag) w.drag();
        } else {
            return fail(res, 404, "unknown window call: " + what);
        }
        sendPlain(res, std::string_view("null"), "application/json");
    }

    void asset(const httplib::Request& req, httplib::Response& res) {
        std::string path = req.path == "/" ? "/index.html" : req.path;
        auto it = assets.find(path);
        if (it == assets.end()) return fail(res, 404, "not found");
        // Files under assets/ carry their content's hash in their names, so a copy is good for
        // ever: a page loaded anew (a reload, or the window shown after its page's process
        // ended) takes the script, the stylesheet and the fonts from the web view's cache, with
        // the script already compiled, instead of fetching and compiling them again. The page
        // itself names them and is asked for afresh each time.
        const bool hashed = path.rfind("/assets/", 0) == 0;
        res.set_header("Cache-Control", hashed ? "max-age=31536000, immutable" : "no-cache");
        res.set_header("X-Content-Type-Options", "nosniff");
        sendPlain(res, it->second.bytes, it->second.contentType);
    }
};

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() { stop(); }

base::Result<std::unique_ptr<Bridge>> Bridge::start(BridgeOptions opts) {
    auto impl = std::make_unique<Impl>();
    auto secret = newSecret();
    if (!secret) return base::errorf("bridge: secret: %w", secret.error());
    impl->secret = std::move(*secret);
    impl->maxBody = opts.maxBody;
    for (const auto& a : opts.assets) impl->assets.emplace(std::string(a.path), a);

    Impl* p = impl.get();
    auto& s = impl->server;
    const std::size_t threads = opts.threads;
    s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    s.set_payload_max_length(opts.maxBody);
    s.set_keep_alive_timeout(2);
    s.set_read_timeout(10);
    s.set_write_timeout(10);
    s.set_pre_routing_handler([p](const httplib::Request& req, httplib::Response& res) { return p->guard(req, res); });
    s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string text = res.status == 413 ? "request body too large" : "request refused (HTTP " + std::to_string(res.status) + ")";
        fail(res, res.status, text);
        return httplib::Server::HandlerResponse::Handled;
    }));
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        fail(res, 500, "internal error");
    });
    s.Post(R"(/rpc/([A-Za-z0-9_]+))", [p](const httplib::Request& req, httplib::Response& res) { p->rpc(req, res); });
    s.Get("/events", [p](const httplib::Request& req, httplib::Response& res) { p->events(req, res); });
    s.Post(R"(/window/([a-z]+))", [p](const httplib::Request& req, httplib::Response& res) { p->windowCall(req, res); });
    s.Get("/window/state", [p](const httplib::Request&, httplib::Response& res) {
        WindowCalls w;
        {
            std::shared_lock lock(p->mu);
            w = p->window;
        }
        json st = w.state ? w.state() : json{{"visible", false}, {"headless", true}};
        sendPlain(res, st.dump(), "application/json");
    });
    s.Get(R"(/.*)", [p](const httplib::Request& req, httplib::Response& res) { p->asset(req, res); });

    int port = s.bind_to_any_port("127.0.0.1");
    if (port <= 0) return base::Error::New("bridge: cannot listen on 127.0.0.1");
    impl->port = port;
    // httplib's stop() does nothing until the accept loop is running, so a bridge stopped right
    // after it started would leave the thread listening for ever: return only once it runs (or
    // has already given up).
    auto ended = std::make_shared<std::atomic<bool>>(false);
    impl->serving = std::thread([p, ended] {
        p->server.listen_after_bind();
        ended->store(true);
    });
    while (!p->server.is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

void Bridge::bind(std::string name, Operation op) {
    std::unique_lock lock(impl_->mu);
    impl_->ops[std::move(name)] = std::move(op);
}

void Bridge::setWindow(WindowCalls calls) {
    std::unique_lock lock(impl_->mu);
    impl_->window = std::move(calls);
}

void Bridge::emit(std::string_view name, const nlohmann::json& record) {
    impl_->hub->emit(name, record.dump(-1, ' ', false, json::error_handler_t::replace));
}

int Bridge::port() const { return impl_->port; }
const std::string& Bridge::secret() const { return impl_->secret; }
std::string Bridge::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string Bridge::launchUrl() const { return origin() + "/?s=" + impl_->secret; }
base::Result<std::string> Bridge::oneTimeLaunchUrl() {
    auto code = impl_->codes.issue();
    if (!code) return base::errorf("bridge: launch code: %w", code.error());
    return origin() + "/?c=" + *code;
}
void Bridge::keepRecent(std::vector<std::string> names, std::size_t count) {
    impl_->hub->keepRecent(std::move(names), count);
}

std::size_t Bridge::listeners() const { return impl_->hub->listenerCount(); }

void Bridge::stop() {
    if (!impl_) return;
    std::call_once(impl_->stopped, [this] {
        impl_->hub->close();
        impl_->server.stop();
        if (impl_->serving.joinable()) impl_->serving.join();
    });
}

}  // namespace nuvani::shell
