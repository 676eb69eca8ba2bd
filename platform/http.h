// A small HTTP client for the link-quality probe and the speed test: one request at a time per
// call, bodies streamed through callbacks, every request bounded by a time limit, a deadline or
// a stop request from outside.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace nuvani::platform {

struct HttpOptions {
    // Whole-exchange limit of every request; 0 means none (the request's deadline or stop
    // then bounds it).
    std::chrono::milliseconds timeout{0};
    // Idle connections kept for reuse by later requests.
    int maxIdle = 1;
    // Kept connections older than this are not reused.
    std::chrono::seconds idleClose{60};
    bool followRedirects = true;
    int maxRedirects = 10;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Request body, pulled in pieces: fills up to n bytes and returns how many (0 = end).
    std::function<std::size_t(char* buf, std::size_t n)> body;
    // Declared Content-Length of `body`.
    std::uint64_t contentLength = 0;
    // Receives the response body as it arrives (after redirects were followed). Returning
    // false stops reading: the response counts as received, with the body cut short. Without
    // a sink the body is read and dropped.
    std::function<bool(const char* data, std::size_t n)> onData;
    // Ends the request as a failure when reached or requested.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::stop_token stop;
};

struct HttpResponse {
    int status = 0;  // of the final response
    std::uint64_t bodyBytes = 0;
};

// Failures of the exchange itself (no connection, time limit, broken response), never an HTTP
// status. Cancelled requests carry HttpCancelled in their chain.
struct HttpCancelled : base::ErrorNode {
    std::string text() const override { return "cancelled"; }
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // May be called from several threads at once; each call uses its own connection, taken
    // from the idle ones when one is free.
    virtual base::Result<HttpResponse> Do(const HttpRequest& req) = 0;
};

std::unique_ptr<HttpClient> makeHttpClient(const HttpOptions& opts);

}  // namespace nuvani::platform
