// A socket-table source whose rows and process paths the test sets, counting the calls made.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/proctable.h"

namespace nuvani::testing {

class FakeProcTable : public platform::ProcTable {
public:
    base::Result<std::vector<platform::SocketRow>> read(bool udp) override {
        ++reads[udp];
        if (failReads) return base::Error::New("table read failed");
        return rows[udp];
    }
    base::Result<std::string> imagePath(std::uint32_t pid) override {
        ++pathQueries;
        auto it = paths.find(pid);
        if (it == paths.end()) return base::Error::New("access denied");
        return it->second;
    }

    std::map<bool, std::vector<platform::SocketRow>> rows;  // keyed by `udp`
    std::map<std::uint32_t, std::string> paths;
    bool failReads = false;
    std::map<bool, int> reads;
    int pathQueries = 0;
};

}  // namespace nuvani::testing
