// Capture file names: two processes that start a capture at the same moment must not draw
// the same number (the generator was once seeded with the time alone). The program starts
// itself again as the other process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "debug/co_asio_debug.h"
#include "tests/platform/process.h"

namespace {

constexpr int kDraws = 16;

std::vector<uint32_t> draws() {
    std::vector<uint32_t> v;
    for (int i = 0; i < kDraws; ++i) v.push_back(capture_number());
    return v;
}

TEST(CaptureName, TwoProcessesDrawDifferentNumbers) {
    const std::string out =
        "capture_name_child_" + std::to_string(kl_test::currentProcessId()) + ".txt";
    kl_test::ChildProcess child;
    ASSERT_TRUE(child.start({"--child", out}));
    const std::vector<uint32_t> mine = draws();
    ASSERT_EQ(child.wait(20000), 0);
    std::ifstream in(out);
    std::vector<uint32_t> theirs;
    for (uint32_t x; in >> x;) theirs.push_back(x);
    in.close();
    std::remove(out.c_str());
    ASSERT_EQ(theirs.size(), size_t(kDraws));
    EXPECT_NE(mine, theirs);
    // Sixteen draws of 10000 numbers: the same number twice in a row would be a stuck draw.
    int repeats = 0;
    for (int i = 1; i < kDraws; ++i) repeats += mine[i] == mine[i - 1];
    EXPECT_LT(repeats, 3);
    for (uint32_t x : mine) EXPECT_LT(x, 10000u);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
        std::ofstream out(argv[2]);
        for (uint32_t x : draws()) out << x << "\n";
        return out ? 0 : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
