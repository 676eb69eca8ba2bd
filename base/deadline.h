// Time limits on coroutine operations: the operation races a timer and the loser is cancelled,
// so a stalled peer costs at most the limit and leaves no operation pending.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>

namespace nuvani::base {

// The completion token of every operation here: errors arrive as values, never as exceptions.
inline constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Runs `op` for at most `limit`; nullopt when the limit passed first (the operation is then
// cancelled and has finished before this returns).
template <class T>
asio::awaitable<std::optional<T>> withTimeout(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    auto wrapped = [](asio::awaitable<T> o) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(o); };
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (wrapped(std::move(op)) || timer.async_wait(asTuple));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return std::nullopt;
}

}  // namespace nuvani::base
