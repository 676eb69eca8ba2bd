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

// One exchange, run on a thread of its own while the caller keeps the time limit and the stop
// request. Closing the request handle is WinHTTP's way to end a synchronous call, and Windows
// does end it; but a call may also sit in name resolution, which no WinHTTP timeout bounds, and
// Wine's WinHTTP finishes a send only when the server answers. So after closing the handle the
// caller waits a moment for the exchange to end and otherwise leaves it behind: its callbacks
// are shut off first, so nothing the caller owns is touched after Do returns, and the thread
// ends on its own once WinHTTP lets go.
struct Exchange {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool open = true;  // the caller's callbacks may still run; guarded by cbMu
    std::mutex cbMu;
    std::optional<base::Result<HttpResponse>> result;
    InternetHandle conn;
};

// How long a closed request may take to end before the caller leaves it behind.
constexpr auto kCloseGrace = std::chrono::milliseconds(500);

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

        auto ex = std::make_shared<Exchange>();
        ex->conn.h = conn.h;
        conn.h = nullptr;
        // The exchange sees the request through callbacks that stop working once the caller
        // has left.
        HttpRequest copy;
        copy.method = req.method;
        copy.url = req.url;
        copy.headers = req.headers;
        copy.contentLength = req.contentLength;
        if (req.body)
            copy.body = [ex, f = &req.body](char* buf, std::size_t n) -> std::size_t {
                std::lock_guard g(ex->cbMu);
                return ex->open ? (*f)(buf, n) : 0;
            };
        if (req.onData)
            copy.onData = [ex, f = &req.onData](const char* data, std::size_t n) {
                std::lock_guard g(ex->cbMu);
                return ex->open && (*f)(data, n);
            };
        std::thread worker([ex, r, copy = std::move(copy)] {
            auto fail = [&](const std::string& what, DWORD code) {
                return base::errorf("http: %s %s: %s: %s", copy.method, copy.url, what, winhttpText(code));
            };
            auto res = exchange(r, copy, fail);
            std::lock_guard lk(ex->mu);
            ex->result = std::move(res);
            ex->finished = true;
            ex->cv.notify_all();
        });

        bool fired = false, stopped = false;
        {
            std::unique_lock lk(ex->mu);
            std::stop_callback wake(req.stop, [&ex] {
                std::lock_guard g(ex->mu);
                ex->cv.notify_all();
            });
            auto pred = [&] { return ex->finished || req.stop.stop_requested(); };
            if (until)
                ex->cv.wait_until(lk, *until, pred);
            else
                ex->cv.wait(lk, pred);
            if (!ex->finished) {
                fired = true;
                stopped = req.stop.stop_requested();
            }
        }
        ::WinHttpCloseHandle(r);
        bool ended = true;
        if (fired) {
            std::unique_lock lk(ex->mu);
            ended = ex->cv.wait_for(lk, kCloseGrace, [&] { return ex->finished; });
        }
        if (ended) {
            worker.join();
        } else {
            {
                std::lock_guard g(ex->cbMu);
                ex->open = false;
            }
            worker.detach();
        }
        if (fired && stopped) return cancelled();
        if (fired) return base::errorf("http: %s %s: %s", req.method, req.url, winhttpText(ERROR_WINHTTP_TIMEOUT));
        return std::move(*ex->result);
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
