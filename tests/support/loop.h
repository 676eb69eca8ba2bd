// An io_context on its own thread, and a way for a test to await a coroutine on it.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace nuvani::testsupport {

struct Loop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};

    ~Loop() { stop(); }

    // Ends the thread; nothing runs on the loop afterwards, so what its handlers use may go.
    void stop() {
        guard.reset();
        io.stop();
        if (thread.joinable()) thread.join();
    }

    // co_spawn's completion needs a default-constructible value, which Result is not.
    template <class T>
    T run(asio::awaitable<T> a) {
        auto wrapped = [](asio::awaitable<T> x) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(x); };
        return *asio::co_spawn(io, wrapped(std::move(a)), asio::use_future).get();
    }
};

// Polls `pred` until it holds or `limit` passes; returns its last value.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace nuvani::testsupport
