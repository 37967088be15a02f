#include "utils/line_ring.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

namespace vireon::utils {
namespace {

// A small ring: writers wait for room and records wrap around its end; lines longer than its
// share go in by pointer. Every line comes out whole, once, in each writer's order.
TEST(LineRingTest, ManyWritersLinesComeOutWholeInTheirOrder) {
  LineRing ring(4096);
  constexpr int kThreads = 8, kEach = 2000;
  std::string out;
  std::thread reader([&] {
    while (ring.Take(out, 1000)) ring.MarkWritten();
  });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&ring, t] {
        for (int i = 0; i < kEach; ++i) {
          // Every 97th line is longer than the ring's share; lengths vary so records wrap.
          std::string pad(i % 97 == 0 ? 300 : i % 13, 'x');
          ring.Put(std::to_string(t) + " " + std::to_string(i) + " " + pad);
        }
      });
    }
  }
  ring.WaitWritten();
  ring.Close();
  reader.join();

  std::vector<int> next(kThreads, 0);
  std::istringstream in(out);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    std::istringstream fields(line);
    int t = -1, i = -1;
    std::string pad;
    fields >> t >> i >> pad;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(i, next[t]) << "out of order or lost: " << line;
    ASSERT_EQ(pad, std::string(i % 97 == 0 ? 300 : i % 13, 'x')) << line;
    ++next[t];
  }
  EXPECT_EQ(lines, kThreads * kEach);
}

// A flush returns once the reader has written what was put before it; Close ends the reader
// after the last line.
TEST(LineRingTest, WaitWrittenFollowsTheReaderAndCloseDrains) {
  LineRing ring(4096);
  std::string out;
  std::atomic<int> batches{0};
  std::thread reader([&] {
    while (ring.Take(out, 1 << 20)) {
      ++batches;
      ring.MarkWritten();
    }
  });
  ring.WaitWritten();  // nothing put: returns at once
  ring.Put("a");
  ring.WaitWritten();
  EXPECT_GE(batches.load(), 1);
  ring.Put("b");
  ring.Close();
  reader.join();
  EXPECT_EQ(out, "a\nb\n");
}

}  // namespace
}  // namespace vireon::utils
