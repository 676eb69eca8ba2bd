// A throw-away home for tests: the configuration folder points into a fresh temporary directory,
// so the data directory, settings and log never touch the real user's.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "unit/portable.h"

namespace nuvani::testsupport {

class TempHome {
public:
    TempHome() {
        root = makeTempDir("nuvani-test-");
        setConfigHome(root);
        std::filesystem::create_directories(dataDir());
        // No Secret Service for tests, whatever the desktop around them has.
        unsetEnv("DBUS_SESSION_BUS_ADDRESS");
    }
    ~TempHome() {
        removeTree(root);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    std::string dataDir() const { return root + "/Nuvani"; }
    std::string path(const std::string& name) const { return dataDir() + "/" + name; }

    void write(const std::string& name, const std::string& content) const {
        std::filesystem::create_directories(dataDir());
        std::ofstream(path(name), std::ios::binary) << content;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string root;
};

}  // namespace nuvani::testsupport
