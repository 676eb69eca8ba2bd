#include "support/http_server.h"

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "support/netns.h"

namespace nuvani::testing {

struct TestHttpServer::Hits {
    std::mutex mu;
    std::map<std::string, int> n;
};

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Holds a handler until the server shuts down, so that teardown is never stuck behind it.
void holdUntil(const std::atomic<bool>& stopping) {
    while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

TestHttpServer::TestHttpServer(const NetnsPair& ns, const std::string& host, int port)
    : svr_(std::make_unique<httplib::Server>()),
      base_("http://" + host + ":" + std::to_string(port)),
      stopping_(std::make_shared<std::atomic<bool>>(false)),
      hits_(std::make_shared<Hits>()) {
    auto& s = *svr_;
    // Speed-test transfers, keep-alive connections and stalled handlers each hold a thread.
    s.new_task_queue = [] { return new httplib::ThreadPool(48); };
    auto stopping = stopping_;
    auto hits = hits_;
    s.set_pre_routing_handler([hits](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lk(hits->mu);
        hits->n[req.path]++;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Get("/__down", [](const httplib::Request& req, httplib::Response& res) {
        std::size_t n = 0;
        if (req.has_param("bytes")) n = std::stoull(req.get_param_value("bytes"));
        res.set_content_provider(n, "application/octet-stream", [](size_t offset, size_t length, httplib::DataSink& sink) {
            static const std::string zeros(kChunk, '\0');
            (void)offset;
            return sink.write(zeros.data(), std::min(length, kChunk));
        });
    });
    s.Post("/__up", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
        read([this](const char*, size_t n) {
            uploaded_ += n;
            return true;
        });
        (void)req;
        res.status = 200;
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    s.Get("/stall", [stopping](const httplib::Request&, httplib::Response&) { holdUntil(*stopping); });
    s.Post("/stall-up", [stopping](const httplib::Request&, httplib::Response&, const httplib::ContentReader&) {
        holdUntil(*stopping);
    });
    s.Get("/endless", [stopping](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [stopping](size_t, httplib::DataSink& sink) {
            static const std::string zeros(kChunk, '\0');
            return !stopping->load() && sink.write(zeros.data(), zeros.size());
        });
    });

    join_ = ns.startInServer([this, host, port] { svr_->listen(host.c_str(), port); });
    for (int i = 0; i < 200 && !svr_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ok_ = svr_->is_running();
}

TestHttpServer::~TestHttpServer() {
    stopping_->store(true);
    // listen() may still be binding when the server failed to come up; stop() is safe either way.
    svr_->stop();
    join_();
}

int TestHttpServer::hits(const std::string& path) const {
    std::lock_guard lk(hits_->mu);
    auto it = hits_->n.find(path);
    return it == hits_->n.end() ? 0 : it->second;
}

}  // namespace nuvani::testing
