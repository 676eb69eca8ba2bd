// Giving free memory back: what a burst left free in the allocator leaves resident memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "platform/memory.h"

namespace {

long residentKiB() {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * (::sysconf(_SC_PAGESIZE) / 1024) : -1;
}

TEST(ReleaseFreeMemory, GivesBackWhatABurstLeftFree) {
    // A burst of small blocks, as flows' buffers are, all freed but the last, which pins the top of
    // the heap so that free() alone cannot give the rest back.
    constexpr std::size_t kBlocks = 64 * 1024, kBlock = 1024;
    std::vector<std::unique_ptr<char[]>> burst(kBlocks);
    for (auto& b : burst) {
        b.reset(new char[kBlock]);
        std::fill_n(b.get(), kBlock, 'x');  // make the pages resident
    }
    std::unique_ptr<char[]> pin = std::move(burst.back());
    burst.clear();
    burst.shrink_to_fit();

    long before = residentKiB();
    ASSERT_GT(before, 0);
    nuvani::platform::ReleaseFreeMemory();
    long after = residentKiB();
    // 64 MiB were freed; most of it must leave (a quarter is slack for the allocator's own keep).
    EXPECT_LT(after, before - 48 * 1024) << "resident " << before << " KiB before, " << after << " KiB after";
    EXPECT_EQ(pin[0], 'x');
}

}  // namespace
