// A socket-table source whose rows, sockets and process paths the test sets, counting the calls
// made. Rows may join the table at a time given in advance, as a socket that a program opens
// while the test runs. Reads and queries may come from any thread; set the fields before they
// start, or change them under lock() while they may run.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/proctable.h"

namespace nuvani::testing {

class FakeProcTable : public platform::ProcTable {
public:
    using Time = std::chrono::steady_clock::time_point;

    // Every row of the table, whatever `local` asks for: the resolver must keep its own rule.
    base::Result<std::vector<platform::SocketRow>> read(bool udp, std::span<const asio::ip::address>) override {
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

    bool perSocket() const override { return perSocketQuery; }
    // By the flow's local port: the socket there now, none (gone), or an error (cannot tell).
    base::Result<std::optional<platform::SocketId>> findSocket(const platform::FlowSocket& flow) override {
        if (beforeFind) beforeFind();
        std::lock_guard lock(mu_);
        ++socketQueries;
        auto it = sockets.find(flow.localPort);
        if (it == sockets.end()) return base::Error::New("cannot tell");
        return it->second;
    }
    std::uint32_t socketOwner(std::uint64_t inode) override {
        std::lock_guard lock(mu_);
        ++ownerScans;
        auto it = holders.find(inode);
        return it == holders.end() ? 0 : it->second;
    }
    std::uint32_t selfUid() override { return self; }
    bool mayReadOthers() override {
        std::lock_guard lock(mu_);
        ++readOthersTries;
        return othersReadable;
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
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

    std::map<bool, std::vector<platform::SocketRow>> rows;  // keyed by `udp`
    // Rows listed by every read from their time on.
    std::map<bool, std::vector<std::pair<platform::SocketRow, Time>>> later;
    std::map<std::uint32_t, std::string> paths;
    bool failReads = false;
    std::map<bool, int> reads;
    std::map<bool, std::vector<Time>> readTimes;
    int pathQueries = 0;

    // The per-socket query: off unless set.
    bool perSocketQuery = false;
    // By local port: the socket the system shows there, or nullopt once its program closed it.
    std::map<std::uint16_t, std::optional<platform::SocketId>> sockets;
    std::map<std::uint64_t, std::uint32_t> holders;  // socket inode -> process
    std::uint32_t self = 1000;
    bool othersReadable = false;
    int socketQueries = 0;
    // Runs at the start of every findSocket, outside the lock: a slow system, for instance.
    std::function<void()> beforeFind;
    int ownerScans = 0;
    int readOthersTries = 0;

private:
    std::mutex mu_;
};

}  // namespace nuvani::testing
