#include "platform/windows/win.h"

#include <winhttp.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "platform/http.h"

namespace nuvani::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct InternetHandle {
    HINTERNET h = nullptr;
    explicit InternetHandle(HINTERNET x = nullptr) : h(x) {}
    ~InternetHandle() {
        if (h) ::WinHttpCloseHandle(h);
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
};

// WinHTTP's own codes (12xxx) have their texts in winhttp.dll, not in the system's table.
std::string winhttpText(DWORD code) {
    switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "name not resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "connection reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "invalid server response";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "redirect failed";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "not an http or https address";
    case ERROR_WINHTTP_INVALID_URL: return "invalid address";
    case ERROR_WINHTTP_SECURE_FAILURE: return "TLS failure";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "cancelled";
    default: return "WinHTTP error " + std::to_string(code);
    }
}

// Closing a request handle from another thread is WinHTTP's way to end a synchronous call, so
// the whole-exchange limit and the stop request both close it from here.
class Watchdog {
public:
    Watchdog(HINTERNET req, std::optional<Clock::time_point> until, std::stop_token stop)
        : req_(req), until_(until), stop_(std::move(stop)) {
        if (!until_ && !stop_.stop_possible()) return;
        t_ = std::thread([this] {
            std::unique_lock lk(mu_);
            std::stop_callback wake(stop_, [this] {
                std::lock_guard g(mu_);
                cv_.notify_all();
            });
            auto pred = [this] { return done_ || stop_.stop_requested(); };
            if (until_) cv_.wait_until(lk, *until_, pred);
            else cv_.wait(lk, pred);
            if (done_) return;
            fired_ = true;
            cancelled_ = stop_.stop_requested();
            ::WinHttpCloseHandle(req_);
        });
    }
    // Ends the watch; true when the watchdog closed the request (the caller must not).
    bool finish() {
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        if (t_.joinable()) t_.join();
        return fired_;
    }
    bool cancelled() const { return cancelled_; }

private:
    HINTERNET req_;
    std::optional<Clock::time_point> until_;
    std::stop_token stop_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false, fired_ = false, cancelled_ = false;
    std::thread t_;
};

class WinHttpClient final : public HttpClient {
public:
    explicit WinHttpClient(HttpOptions o) : opts_(o) {
        // No proxy, as on Linux: the path under test is the PC's own routing.
        session_.h = ::WinHttpOpen(L"Nuvani", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0);
    }

    base::Result<HttpResponse> Do(const HttpRequest& req) override {
        if (req.stop.stop_requested()) return cancelled();
        if (!session_.h) return win::lastError("http: WinHttpOpen");
        auto fail = [&](const std::string& what, DWORD code) {
            return base::errorf("http: %s %s: %s: %s", req.method, req.url, what, winhttpText(code));
        };

        std::wstring url = win::widen(req.url);
        URL_COMPONENTS uc{};
        uc.dwStructSize = sizeof uc;
        uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
        if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &uc)) return fail("address", ::GetLastError());
        if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS)
            return fail("address", ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
        std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
        std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
        path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
        if (path.empty()) path = L"/";

        std::optional<Clock::time_point> until;
        if (opts_.timeout.count() > 0) until = Clock::now() + opts_.timeout;
        if (req.deadline) {
            if (*req.deadline <= Clock::now()) return base::Error::New("http: deadline passed");
            until = until ? std::min(*until, *req.deadline) : *req.deadline;
        }

        InternetHandle conn(::WinHttpConnect(session_.h, host.c_str(), uc.nPort, 0));
        if (!conn.h) return fail("connect", ::GetLastError());
        HINTERNET r = ::WinHttpOpenRequest(conn.h, win::widen(req.method).c_str(), path.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
        if (!r) return fail("request", ::GetLastError());

        DWORD policy = opts_.followRedirects ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                                             : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        ::WinHttpSetOption(r, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
        DWORD maxRedirects = static_cast<DWORD>(opts_.maxRedirects);
        ::WinHttpSetOption(r, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects, sizeof maxRedirects);
        if (until) {
            // Each step gets the whole limit; the watchdog holds the exchange to it.
            int ms = static_cast<int>(std::max<long long>(
                1, std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count()));
            ::WinHttpSetTimeouts(r, ms, ms, ms, ms);
        }

        Watchdog dog(r, until, req.stop);
        auto result = exchange(r, req, fail);
        if (!dog.finish()) ::WinHttpCloseHandle(r);
        else if (dog.cancelled()) return cancelled();
        else if (!result) return base::errorf("http: %s %s: %s", req.method, req.url, winhttpText(ERROR_WINHTTP_TIMEOUT));
        return result;
    }

private:
    template <class Fail>
    static base::Result<HttpResponse> exchange(HINTERNET r, const HttpRequest& req, const Fail& fail) {
        std::wstring headers;
        for (const auto& [k, v] : req.headers) headers += win::widen(k + ": " + v + "\r\n");
        bool hasBody = req.method == "POST" || req.contentLength > 0;
        DWORD total = hasBody ? static_cast<DWORD>(std::min<std::uint64_t>(req.contentLength, 0xffffffffu)) : 0;
        if (!::WinHttpSendRequest(r, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                  headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, total, 0))
            return fail("send", ::GetLastError());
        if (hasBody && req.body) {
            std::vector<char> buf(65536);
            std::uint64_t sent = 0;
            while (sent < req.contentLength) {
                std::size_t n = req.body(buf.data(), std::min<std::uint64_t>(buf.size(), req.contentLength - sent));
                if (n == 0) break;
                DWORD wrote = 0;
                if (!::WinHttpWriteData(r, buf.data(), static_cast<DWORD>(n), &wrote)) return fail("send", ::GetLastError());
                sent += n;
            }
        }
        if (!::WinHttpReceiveResponse(r, nullptr)) return fail("response", ::GetLastError());
        DWORD status = 0, size = sizeof status;
        if (!::WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                                   &status, &size, WINHTTP_NO_HEADER_INDEX))
            return fail("status", ::GetLastError());
        HttpResponse resp;
        resp.status = static_cast<int>(status);
        std::vector<char> buf(65536);
        for (;;) {
            DWORD n = 0;
            if (!::WinHttpReadData(r, buf.data(), static_cast<DWORD>(buf.size()), &n)) return fail("body", ::GetLastError());
            if (n == 0) break;
            resp.bodyBytes += n;
            if (req.onData && !req.onData(buf.data(), n)) break;  // the sink has what it wants
        }
        return resp;
    }

    static base::Error cancelled() { return base::Error(std::make_shared<HttpCancelled>()); }

    HttpOptions opts_;
    InternetHandle session_;
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient(const HttpOptions& opts) { return std::make_unique<WinHttpClient>(opts); }

}  // namespace nuvani::platform
