// A stand-in for the phone app behind the adb forward, for unit tests of the tunnel client: it
// accepts on 127.0.0.1, reads open requests and answers as told, and records what it saw.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/deadline.h"

namespace nuvani::testsupport {

struct FakePhone {
    enum class Mode {
        Answer,      // read a request, answer `status(kind)`, then echo until end of stream
        DropAtOnce,  // accept and close at once: adb's forward when nothing listens on the phone
        Silent,      // read the request and never answer
    };

    struct Conn {
        std::vector<std::uint8_t> request;  // empty when none arrived
        bool closedByPeer = false;          // end of stream seen from the PC side
        std::size_t seq = 0;                // order in which the requests arrived
    };

    Mode mode = Mode::Answer;
    std::function<std::uint8_t(std::uint8_t kind)> status = [](std::uint8_t) { return 0; };

    FakePhone() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {}
    ~FakePhone() { stop(); }

    void start() {
        asio::co_spawn(io_, acceptLoop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    void stop() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }

    std::vector<Conn> conns() {
        std::lock_guard lk(mu_);
        return conns_;
    }
    std::size_t accepted() {
        std::lock_guard lk(mu_);
        return conns_.size();
    }

private:
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, s] = co_await acceptor_.async_accept(base::asTuple);
            if (ec) co_return;
            std::size_t idx;
            {
                std::lock_guard lk(mu_);
                idx = conns_.size();
                conns_.push_back({});
            }
            asio::co_spawn(io_, serve(std::move(s), idx), asio::detached);
        }
    }

    asio::awaitable<void> serve(asio::ip::tcp::socket s, std::size_t idx) {
        if (mode == Mode::DropAtOnce) co_return;
        std::uint8_t hdr[20];
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(hdr), base::asTuple);
        if (ec) {
            mark(idx, {}, true);
            co_return;
        }
        std::vector<std::uint8_t> req(hdr, hdr + 20);
        if (hdr[3] != 3) {
            std::uint8_t fam = 0;
            co_await asio::async_read(s, asio::buffer(&fam, 1), base::asTuple);
            std::vector<std::uint8_t> rest(fam == 6 ? 18 : 6);
            co_await asio::async_read(s, asio::buffer(rest), base::asTuple);
            req.push_back(fam);
            req.insert(req.end(), rest.begin(), rest.end());
        }
        mark(idx, req, false);
        std::uint8_t buf[4096];
        if (mode == Mode::Answer) {
            std::uint8_t st = status(hdr[3]);
            co_await asio::async_write(s, asio::buffer(&st, 1), base::asTuple);
            if (st != 0) co_return;
        }
        for (;;) {
            auto [e, m] = co_await s.async_read_some(asio::buffer(buf), base::asTuple);
            if (e) break;
            if (mode == Mode::Answer) co_await asio::async_write(s, asio::buffer(buf, m), base::asTuple);
        }
        mark(idx, req, true);
    }

    void mark(std::size_t idx, const std::vector<std::uint8_t>& req, bool closed) {
        std::lock_guard lk(mu_);
        if (!req.empty() && conns_[idx].request.empty()) {
            conns_[idx].request = req;
            conns_[idx].seq = ++seq_;
        }
        conns_[idx].closedByPeer = closed;
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<Conn> conns_;
    std::size_t seq_ = 0;
};

}  // namespace nuvani::testsupport
