// Open-to-first-byte with and without the queue, and the control channel's round trip, through a
// real adb forward to the phone simulator. The destination is a local server that greets at once,
// so the figures are the link's own cost.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "engine/link/adb.h"
#include "engine/link/control.h"
#include "base/deadline.h"
#include "engine/link/tunnelclient.h"
#include "platform/random.h"
#include "tests/support/phone_sim.h"

using namespace nuvani;
using namespace std::chrono_literals;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> a) {
    auto wrapped = [](asio::awaitable<T> x) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(x); };
    return *asio::co_spawn(io, wrapped(std::move(a)), asio::use_future).get();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Opens `n` flows one after another and returns the median time to the first greeting byte, in ms.
double openToFirstByte(asio::io_context& io, engine::Client& c, tcp::endpoint dest, int n) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_for(30ms);  // lets the filler put the used connection back
        auto t0 = Clock::now();
        auto s = runOn(io, c.Open(engine::FlowKind::TCP, dest));
        if (!s) {
            std::fprintf(stderr, "open: %s\n", s.error().text().c_str());
            continue;
        }
        char b;
        std::error_code ec;
        asio::read(*s, asio::buffer(&b, 1), ec);
        if (!ec) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return median(ms);
}

}  // namespace

int main() {
    testsupport::PhoneSim sim;
    testsupport::PhoneSimOptions o;
    o.appVersion = "0.2.1";
    if (auto err = sim.Start(o)) {
        std::fprintf(stderr, "phone simulator: %s\n", err.text().c_str());
        return 1;
    }
    for (const auto& kv : sim.AdbEnv()) {
        auto eq = kv.find('=');
        setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    engine::ADB adb(sim.AdbPath());
    auto port = adb.Forward(sim.Serial());
    auto token = platform::newToken();
    if (!port || !token) {
        std::fprintf(stderr, "forward: %s\n", port ? token.error().text().c_str() : port.error().text().c_str());
        return 1;
    }
    if (auto err = adb.StartApp(sim.Serial(), token->hex(), false)) {
        std::fprintf(stderr, "start: %s\n", err.text().c_str());
        return 1;
    }

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });

    // The destination greets with one byte as soon as it accepts.
    tcp::acceptor greeter(io, {asio::ip::address_v4::loopback(), 0});
    auto greet = [](tcp::acceptor& g) -> asio::awaitable<void> {
        for (;;) {
            auto [ec, s] = co_await g.async_accept(base::asTuple);
            if (ec) co_return;
            co_await asio::async_write(s, asio::buffer("!", 1), base::asTuple);
        }
    };
    asio::co_spawn(io, greet(greeter), asio::detached);

    const std::string addr = "127.0.0.1:" + std::to_string(*port);
    engine::ClientLimits warmLimits, coldLimits;
    coldLimits.capacity = 0;
    auto warm = engine::NewClientWithLimits(io.get_executor(), addr, *token, warmLimits);
    auto cold = engine::NewClientWithLimits(io.get_executor(), addr, *token, coldLimits);

    // The app needs a moment after its start command; the control channel says when it is up.
    std::shared_ptr<engine::ControlAPI> ctrl;
    engine::ControlLimits fastPing;
    fastPing.ping = 100ms;
    for (int i = 0; i < 50 && !ctrl; ++i) {
        auto c = runOn(io, engine::openControl(warm, {}, fastPing));
        if (c) ctrl = *c;
        else std::this_thread::sleep_for(200ms);
    }
    if (!ctrl) {
        std::fprintf(stderr, "control channel did not open\n");
        return 1;
    }
    std::this_thread::sleep_for(1s);  // the queue fills

    const int n = 40;
    double warmMs = openToFirstByte(io, *warm, greeter.local_endpoint(), n);
    double coldMs = openToFirstByte(io, *cold, greeter.local_endpoint(), n);
    std::vector<double> rtts;
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(100ms);
        if (auto r = ctrl->LinkRTT(); r.count() > 0) rtts.push_back(std::chrono::duration<double, std::milli>(r).count());
    }
    std::printf("link_open_first_byte_warm_queue: %.3f ms\n", warmMs);
    std::printf("link_open_first_byte_empty_queue: %.3f ms\n", coldMs);
    std::printf("link_open_queue_speedup: %.2f x\n", warmMs > 0 ? coldMs / warmMs : 0.0);
    std::printf("link_control_rtt: %.3f ms\n", median(rtts));

    ctrl->Close();
    warm->Close();
    cold->Close();
    adb.RemoveForward(sim.Serial(), *port);
    guard.reset();
    io.stop();
    loop.join();
    sim.Stop();
    return 0;
}
