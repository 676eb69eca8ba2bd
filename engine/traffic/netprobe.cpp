/*
 * Reaches the network through a socket tied to the physical interface, so that the connection does
 * not follow routes pointing at the adapter. An interface is chosen first by filtering the
 * system's list and taking the lowest metric; its name is then what the TCP and UDP dialers bind
 * their sockets to before connecting. The probe joins both steps: it runs the TCP dialer on an
 * event loop of its own, on the calling thread, and stops at the first target that accepts.
 */
#include "engine/traffic/netprobe.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/format.h"

namespace nuvani::engine {

using namespace asio::experimental::awaitable_operators;

ProbeTargets defaultProbeTargets() {
    return {
        {asio::ip::make_address("1.1.1.1"), 443},
        {asio::ip::make_address("8.8.8.8"), 443},
    };
}

base::Error errNoPhysical() { return base::Error::New("network is unreachable"); }

std::optional<PhysicalInterface> pickPhysical(const std::vector<platform::NetInterface>& list, const std::string& adapter) {
    std::optional<PhysicalInterface> best;
    std::uint32_t bestMetric = 0;
    for (auto& ni : list) {
        if (!ni.Up || !ni.HasGateway || ni.Name == adapter || ni.Name == kAdapterName) continue;
        if (ni.Metric == 0xffffffffu || ni.Index == 0) continue;
        // The strict comparison keeps the earlier entry on a tie: metrics 600, 100, 100 select the
        // second interface, and the third does not replace it.
        if (!best || ni.Metric < bestMetric) {
            best = PhysicalInterface{ni.Index, ni.Name};
            bestMetric = ni.Metric;
        }
    }
    return best;
}

std::optional<PhysicalInterface> physicalInterface(const std::string& adapter) {
    auto list = platform::ListInterfaces();
    // A failed listing gives the same result as a list in which no interface qualifies.
    if (!list) return std::nullopt;
    return pickPhysical(*list, adapter);
}

asio::awaitable<base::Result<asio::ip::tcp::socket>> dialPhysical(PhysicalInterface via, asio::ip::tcp::endpoint dest,
                                                                  std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    std::error_code ec;
    // Opened by hand because the binding needs a native handle, and it must be in place before the
    // connect chooses a route.
    s.open(dest.protocol(), ec);
    if (ec) co_return base::Error::Sys("socket", ec);
    if (auto err = platform::BindToInterface(s.native_handle(), via.Name)) co_return err;
    asio::steady_timer timer(ex, timeout);
    // The first to finish cancels the other. With as_tuple an error is an ordinary result, so a
    // refused connection ends the race at once; as an exception it would leave the operator
    // waiting for the timer.
    auto res = co_await (s.async_connect(dest, asio::experimental::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (res.index() == 1) co_return base::errorf("dial tcp %s: i/o timeout", dest.address().to_string());
    auto [cec] = std::get<0>(res);
    if (cec) co_return base::Error::Sys("dial tcp " + dest.address().to_string(), cec);
    s.set_option(asio::ip::tcp::no_delay(true), ec);
    co_return std::move(s);
}

base::Result<asio::ip::udp::socket> dialPhysicalUDP(asio::any_io_executor ex, const PhysicalInterface& via,
                                                    const asio::ip::udp::endpoint& dest) {
    asio::ip::udp::socket s(ex);
    std::error_code ec;
    s.open(dest.protocol(), ec);
    if (ec) return base::Error::Sys("socket", ec);
    if (auto err = platform::BindToInterface(s.native_handle(), via.Name)) return err;
    // Connecting a UDP socket sends nothing and only fixes the peer, so this function needs
    // neither a coroutine nor a timeout.
    s.connect(dest, ec);
    if (ec) return base::Error::Sys("dial udp", ec);
    return s;
}

bool probePhysical(const ProbeTargets& targets, const std::string& adapter, std::stop_token stop) {
    asio::io_context io;
    bool ok = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (auto& t : targets) {
                // Looked up again for each target, as the interface may change while an earlier
                // one times out.
                auto via = physicalInterface(adapter);
                if (!via) co_return;
                auto s = co_await dialPhysical(*via, t, kProbeTimeout);
                if (s) {
                    std::error_code ec;
                    s->close(ec);
                    ok = true;
                    co_return;
                }
            }
        },
        asio::detached);
    // Runs in slices of 50 ms so that a stop request is noticed during a dial; the loop stops by
    // itself once the coroutine has finished.
    while (!io.stopped()) {
        io.run_for(std::chrono::milliseconds(50));
        if (stop.stop_requested()) return false;
    }
    return ok;
}

}  // namespace nuvani::engine
