#include "engine/traffic/flowlog.h"

#include "base/format.h"

namespace nuvani::engine {

FlowLog::FlowLog(Sink sink, Clock now) : sink_(std::move(sink)), now_(std::move(now)) {}

void FlowLog::write(const std::string& line) {
    if (!sink_) return;
    auto t = now_();
    if (inWindow_ == 0 || t - windowStart_ >= kFlowLogWindow) {
        windowStart_ = t;
        inWindow_ = 0;
    }
    if (inWindow_ >= kFlowLogBurst) {
        ++leftOut_;
        return;
    }
    ++inWindow_;
    if (leftOut_ > 0) {
        sink_(base::strprintf("(%d similar lines about flows left out)", leftOut_));
        leftOut_ = 0;
    }
    std::string clean = line;
    for (char& c : clean) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    sink_(clean);
}

}  // namespace nuvani::engine
