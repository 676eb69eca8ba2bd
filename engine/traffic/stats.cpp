/*
 * Records failed opens, copies the live counters into a plain reading, and renders the stack's
 * counters as one log line.
 */
#include "engine/traffic/stats.h"

#include "base/format.h"

namespace nuvani::engine {

void Stats::openFailed(const base::Error& err) {
    OpenFails.fetch_add(1, std::memory_order_relaxed);
    LastOpenErr.store(std::make_shared<const std::string>(err.text()));
}

// Each counter is loaded on its own, so a reading taken while flows run may mix slightly different
// moments.
StatsReading Stats::read() const {
    StatsReading r;
    r.Up = Up.load(std::memory_order_relaxed);
    r.Down = Down.load(std::memory_order_relaxed);
    r.TCPActive = TCPActive.load(std::memory_order_relaxed);
    r.UDPActive = UDPActive.load(std::memory_order_relaxed);
    r.OpenFails = OpenFails.load(std::memory_order_relaxed);
    // The pointer starts at an empty string, so there is text to copy before the first failure;
    // the loaded pointer keeps it alive if openFailed swaps in another.
    r.LastOpenErr = *LastOpenErr.load();
    return r;
}

std::string stackStatsLine(const stack::Counters& c) {
    return base::strprintf(
        "nic rx=%d tx=%d | ip rcv=%d delivered=%d badDst=%d malformed=%d outErr=%d | tcp segIn=%d segOut=%d inErr=%d "
        "fwdDrop=%d | udp in=%d unknownPort=%d",
        c.nicRx, c.nicTx, c.ipRcv, c.delivered, c.badDst, c.malformed, c.outErr, c.tcpSegIn, c.tcpSegOut, c.tcpInErr,
        c.fwdDrop, c.udpIn, c.unknownPort);
}

}  // namespace nuvani::engine
