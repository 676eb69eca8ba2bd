// A socket-table source whose rows and process paths the test sets, counting the calls made.
// Rows may join the table at a time given in advance, as a socket that a program opens while the
// test runs. Reads and path queries may come from any thread; set the fields before they start.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/proctable.h"

namespace nuvani::testing {

class FakeProcTable : public platform::ProcTable {
public:
    using Time = std::chrono::steady_clock::time_point;

    base::Result<std::vector<platform::SocketRow>> read(bool udp) override {
        std::lock_guard lock(mu_);
        auto t = std::chrono::steady_clock::now();
        ++reads[udp];
        readTimes[udp].push_back(t);
        if (failReads) return base::Error::New("table read failed");
        auto out = rows[udp];
        for (const auto& [row, from] : later[udp]) {
            if (t >= from) out.push_back(row);
        }
        return out;
    }
    base::Result<std::string> imagePath(std::uint32_t pid) override {
        std::lock_guard lock(mu_);
        ++pathQueries;
        auto it = paths.find(pid);
        if (it == paths.end()) return base::Error::New("access denied");
        return it->second;
    }

    bool perSocket() const override { return !flowOwners.empty(); }
    base::Result<std::uint32_t> flowOwner(const platform::FlowSocket& flow) override {
        std::lock_guard lock(mu_);
        ++flowQueries;
        auto it = flowOwners.find(flow.localPort);
        if (it == flowOwners.end()) return base::Error::New("no such socket");
        return it->second;
    }

    // The counters, read safely while reads may still be going on.
    int readCount(bool udp) {
        std::lock_guard lock(mu_);
        return reads[udp];
    }
    std::vector<Time> readTimesOf(bool udp) {
        std::lock_guard lock(mu_);
        return readTimes[udp];
    }

    std::map<bool, std::vector<platform::SocketRow>> rows;  // keyed by `udp`
    // Rows listed by every read from their time on.
    std::map<bool, std::vector<std::pair<platform::SocketRow, Time>>> later;
    std::map<std::uint32_t, std::string> paths;
    // Per-socket answers by local port; empty: the source has no per-socket query.
    std::map<std::uint16_t, std::uint32_t> flowOwners;
    int flowQueries = 0;
    bool failReads = false;
    std::map<bool, int> reads;
    std::map<bool, std::vector<Time>> readTimes;
    int pathQueries = 0;

private:
    std::mutex mu_;
};

}  // namespace nuvani::testing
