#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "platform/http.h"

namespace nuvani::platform {
namespace {

using Clock = std::chrono::steady_clock;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks of one transfer share.
struct Transfer {
    const HttpRequest* req = nullptr;
    std::uint64_t received = 0;
    bool sinkDone = false;  // the sink asked to stop: not a failure
    bool cancelled = false;
};

size_t onWrite(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->req->stop.stop_requested()) {
        t->cancelled = true;
        return 0;
    }
    t->received += len;
    if (t->req->onData && !t->req->onData(data, len)) {
        t->sinkDone = true;
        return 0;
    }
    return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->req->stop.stop_requested()) {
        t->cancelled = true;
        return CURL_READFUNC_ABORT;
    }
    return t->req->body ? t->req->body(buf, size * n) : 0;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->req->stop.stop_requested()) {
        t->cancelled = true;
        return 1;
    }
    return 0;
}

class CurlClient : public HttpClient {
public:
    explicit CurlClient(HttpOptions o) : opts_(o) { globalInit(); }

    base::Result<HttpResponse> Do(const HttpRequest& req) override {
        if (req.stop.stop_requested()) return cancelled();
        Easy h = take();
        if (!h) return base::Error::New("http: cannot make a transfer handle");
        CURL* c = h.get();
        curl_easy_reset(c);  // keeps the connection cache, clears the last request's options

        Transfer t;
        t.req = &req;
        curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // The path under test is the PC's own routing: environment proxies would measure the
        // proxy instead.
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(opts_.idleClose.count()));
        curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
        if (opts_.followRedirects) {
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(opts_.maxRedirects));
        }
        long limitMs = static_cast<long>(opts_.timeout.count());
        if (req.deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*req.deadline - Clock::now()).count();
            if (left <= 0) return base::Error::New("http: deadline passed");
            limitMs = limitMs > 0 ? std::min<long>(limitMs, static_cast<long>(left)) : static_cast<long>(left);
        }
        if (limitMs > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limitMs);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

        std::unique_ptr<curl_slist, SlistDeleter> headers;
        auto addHeader = [&](const std::string& line) {
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
        };
        for (const auto& [k, v] : req.headers) addHeader(k + ": " + v);
        if (req.method == "POST") {
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
            curl_easy_setopt(c, CURLOPT_READDATA, &t);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.contentLength));
            addHeader("Expect:");  // no 100-continue round trip before the body
        } else if (req.method != "GET") {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }
        if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

        CURLcode rc = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.sinkDone)) {
            if (t.cancelled) {
                // A handle cut off mid-transfer holds a half-used connection: drop it.
                return cancelled();
            }
            put(std::move(h));
            return base::errorf("http: %s %s: %s", req.method, req.url, curl_easy_strerror(rc));
        }
        if (!t.sinkDone) put(std::move(h));
        return HttpResponse{static_cast<int>(status), t.received};
    }

private:
    static base::Error cancelled() { return base::Error(std::make_shared<HttpCancelled>()); }

    Easy take() {
        {
            std::lock_guard lk(mu_);
            if (!idle_.empty()) {
                Easy h = std::move(idle_.back());
                idle_.pop_back();
                return h;
            }
        }
        return Easy(curl_easy_init());
    }

    void put(Easy h) {
        std::lock_guard lk(mu_);
        if (static_cast<int>(idle_.size()) < opts_.maxIdle) idle_.push_back(std::move(h));
    }

    HttpOptions opts_;
    std::mutex mu_;
    std::vector<Easy> idle_;
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient(const HttpOptions& opts) { return std::make_unique<CurlClient>(opts); }

}  // namespace nuvani::platform
