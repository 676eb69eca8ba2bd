// A throw-away home for tests: XDG_CONFIG_HOME points into a fresh temporary directory, so the
// data directory, settings and log never touch the real user's.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace nuvani::testsupport {

class TempHome {
public:
    TempHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "nuvani-test-XXXXXX").string();
        root = mkdtemp(tmpl.data());
        setenv("XDG_CONFIG_HOME", root.c_str(), 1);
        std::filesystem::create_directories(dataDir());
        // No Secret Service for tests, whatever the desktop around them has.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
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
