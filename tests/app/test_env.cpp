// Every test binary of the features gets a data directory of its own, so no test reads or
// writes the real user's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "unit/portable.h"

namespace {

namespace testsupport = nuvani::testsupport;

class FeaturesHome : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = testsupport::makeTempDir("nuvani-features-");
        testsupport::setEnv("HOME", dir_);
        testsupport::setConfigHome(dir_ + "/config");
    }
    void TearDown() override { testsupport::removeTree(dir_); }

private:
    std::string dir_;
};

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new FeaturesHome);

}  // namespace
