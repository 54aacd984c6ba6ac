// Entry of the board test programs: runs the tests and prints how long the whole run took, so
// that the cost of the suite on every change stays in sight.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace {

class WallTime : public ::testing::Environment {
 public:
  void SetUp() override { start_ = std::chrono::steady_clock::now(); }
  void TearDown() override {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
    std::printf("[ board    ] wall time of this run: %.2f s\n", took.count());
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new WallTime);
  return RUN_ALL_TESTS();
}
