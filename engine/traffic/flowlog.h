// Lines about single flows (a refusal, an open that failed), named by the flow's id, for the log.
// A flood of refused or failing flows must not fill the log: at most kFlowLogBurst lines pass per
// kFlowLogWindow, and the next line to pass after a quiet spell says how many were left out. Names
// from the network (a DNS query's) may hold any byte: control characters become '?', so that a
// line stays one line.
//
// Threading: one caller at a time (the engine's loop).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace nuvani::engine {

inline constexpr int kFlowLogBurst = 20;
inline constexpr std::chrono::seconds kFlowLogWindow{10};

class FlowLog {
public:
    using Sink = std::function<void(const std::string&)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // With no sink, lines go nowhere.
    explicit FlowLog(Sink sink, Clock now = std::chrono::steady_clock::now);

    void write(const std::string& line);

private:
    Sink sink_;
    Clock now_;
    std::chrono::steady_clock::time_point windowStart_{};
    int inWindow_ = 0;
    std::uint64_t leftOut_ = 0;
};

}  // namespace nuvani::engine
