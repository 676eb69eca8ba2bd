// What the agent learns from the phone's own tools: it runs them as child processes (argument
// vectors, never a shell line), reads their output on the loop without blocking it, and keeps the
// latest status and DNS servers. The tools are read every statusPeriod, not per control tick.
//
// Threading: the agent's loop only.
#pragma once

#include <asio.hpp>
#include <string>
#include <vector>

#include "phone/agent/dns.h"
#include "phone/agent/io.h"
#include "phone/agent/status.h"

namespace nuvani::agent {

inline constexpr auto statusPeriod = std::chrono::seconds(15);
inline constexpr auto toolTimeLimit = std::chrono::seconds(10);
// dumpsys connectivity carries its logs; the networks come first, so a cut dump still has them.
inline constexpr std::size_t toolOutputMax = 4 << 20;

struct RunResult {
    bool started = false;  // false: could not run at all (error says why)
    int exitCode = -1;     // -1 when killed or not started
    std::string out;
    std::string error;
};

// Runs argv[0] (looked up on PATH) with stdin and stderr on /dev/null, its output captured up to
// toolOutputMax, killed when it takes longer than `limit`.
asio::awaitable<RunResult> runTool(asio::any_io_executor ex, std::vector<std::string> argv, Clock::duration limit);

class StatusReader {
public:
    StatusReader(asio::any_io_executor ex, Resolver& dns, std::string appVersion);
    // Starts the reading loop; it reads at once, then every statusPeriod.
    void start();
    void stop();
    const PhoneStatus& status() const { return status_; }

private:
    asio::awaitable<void> loop();
    asio::awaitable<void> readOnce(bool connectivity);

    asio::any_io_executor ex_;
    Resolver& dns_;
    PhoneStatus status_;
    asio::steady_timer timer_;
    bool stopped_ = false;
};

}  // namespace nuvani::agent
