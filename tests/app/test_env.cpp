// Every test binary of the features gets a data directory of its own, so no test reads or
// writes the real user's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class FeaturesHome : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/nuvani-features-XXXXXX";
        dir_ = mkdtemp(tmpl);
        setenv("HOME", dir_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

private:
    std::string dir_;
};

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new FeaturesHome);

}  // namespace
