// Every test binary of the features gets a data directory of its own.
#include "support/temp_home.h"

namespace {
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new nuvani::testing::TempHome);
}
