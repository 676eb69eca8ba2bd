// A local HTTP server for the probe and the speed test, with well-behaved endpoints
// ("/generate_204", "/__down?bytes=N", "/__up") and badly behaved ones ("/missing" 404,
// "/loop" redirecting to itself, "/stall" never answering, "/endless" a body without end,
// "/stall-up" never reading an upload).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace nuvani::testing {

class NetnsPair;

class TestHttpServer {
public:
    // Listens on host:port inside the pair's server namespace; ok() tells whether it came up.
    TestHttpServer(const NetnsPair& ns, const std::string& host, int port);
    ~TestHttpServer();

    bool ok() const { return ok_; }
    std::string url(const std::string& path) const { return base_ + path; }
    int hits(const std::string& path) const;
    std::uint64_t uploaded() const { return uploaded_.load(); }

private:
    std::unique_ptr<httplib::Server> svr_;
    std::function<void()> join_;
    std::string base_;
    bool ok_ = false;
    std::shared_ptr<std::atomic<bool>> stopping_;
    std::atomic<std::uint64_t> uploaded_{0};
    struct Hits;
    std::shared_ptr<Hits> hits_;
};

}  // namespace nuvani::testing
