// The control channel: one long-lived Control-kind tunnel connection per session cycle carrying
// JSON lines. The PC pings every 2 s and measures the round trip; the phone answers and reports
// its status; a phone silent for 5 s ends the channel.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "base/signal.h"
#include "engine/link/control_api.h"
#include "engine/link/tunnel.h"

namespace nuvani::engine {

inline constexpr const char* ControlVersion = "0.2.1";
inline constexpr std::size_t MaxControlLine = 65536;  // line feed included

struct ControlLimits {
    std::chrono::milliseconds ping{2000};
    std::chrono::milliseconds write{3000};
    std::chrono::milliseconds read{5000};
};

class Control : public ControlAPI, public std::enable_shared_from_this<Control> {
public:
    Control(asio::ip::tcp::socket conn, OnStatusFunc onStatus, ControlLimits limits);

    PhoneStatus Status() override;
    std::chrono::nanoseconds LinkRTT() override;
    void SendTune(std::int64_t rcv) override;
    void Close() override;
    base::Signal& Done() override;

    // Sends "hello" and starts the reader and the pinger; on a write error the connection is
    // closed and the error returned.
    asio::awaitable<base::Error> start();

private:
    using Clock = std::chrono::steady_clock;
    struct Out {
        std::string line;
        bool ping;
    };

    void enqueue(std::string line, bool ping);
    asio::awaitable<void> writeLoop();
    asio::awaitable<void> readLoop();
    asio::awaitable<void> pingLoop();
    void handleLine(std::string_view line);

    // The connection, the outbox and the ping timer are touched on the strand only.
    asio::strand<asio::any_io_executor> strand_;
    asio::ip::tcp::socket conn_;
    asio::steady_timer ticker_;
    std::deque<Out> outbox_;
    bool writing_ = false;
    ControlLimits limits_;
    const OnStatusFunc onStatus_;

    std::mutex mu_;
    PhoneStatus status_;  // under mu_

    std::atomic<std::int64_t> rtt_{0};
    std::atomic<std::int64_t> pingID_{0};
    std::atomic<std::int64_t> pingAt_{0};  // steady-clock nanoseconds; 0 while no ping was sent
    base::Signal done_;
    std::once_flag once_;
};

// Opens a Control-kind flow through `client` and starts the channel on the caller's executor.
// `onStatus` (may be empty) runs on the reader after each status update.
asio::awaitable<base::Result<std::shared_ptr<ControlAPI>>> OpenControl(std::shared_ptr<Client> client, OnStatusFunc onStatus);
asio::awaitable<base::Result<std::shared_ptr<ControlAPI>>> openControl(std::shared_ptr<Client> client, OnStatusFunc onStatus,
                                                                       ControlLimits limits);

}  // namespace nuvani::engine
