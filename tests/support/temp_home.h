// Points the data directory at a fresh temporary folder for the whole test binary, so tests
// never read or write the real user's files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace nuvani::testing {

class TempHome : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/nuvani-test-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

}  // namespace nuvani::testing
