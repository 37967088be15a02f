#include "utils/line_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace vireon::utils {
namespace {

// The record of number i: its number, then a length that varies so records cross the chunks'
// ends, every 97th longer than a chunk.
std::string RecordOf(int i) {
  const size_t pad = i % 97 == 0 ? LineBuffer::kChunkBytes + 1000 : static_cast<size_t>(i % 13) * 31;
  return std::to_string(i) + " " + std::string(pad, static_cast<char>('a' + i % 26));
}

// Writes the record in pieces of at most 40 bytes, as a line is built from its values.
void BuildAndCommit(LineBuffer& b, const std::string& r) {
  LineBuffer::Room room = b.Open(16);
  ASSERT_NE(room.begin, nullptr);
  size_t used = 0;
  while (used < r.size()) {
    const size_t n = std::min<size_t>(40, r.size() - used);
    if (static_cast<size_t>(room.end - room.begin) - used < n) {
      room = b.Grow(used, n);
      ASSERT_NE(room.begin, nullptr);
    }
    std::memcpy(room.begin + used, r.data() + used, n);
    used += n;
  }
  b.Commit(used);
}

// One thread builds records of every size while another takes them: each comes out whole,
// once, in order.
TEST(LineBufferTest, RecordsComeOutWholeInOrderAcrossChunks) {
  LineBudget budget(64 << 20);
  constexpr int kRecords = 20000;
  {
    LineBuffer b(budget);
    std::atomic<bool> done{false};
    std::thread reader([&] {
      int next = 0;
      while (next < kRecords) {
        std::string_view r;
        if (!b.Front(r)) {
          if (done.load() && !b.Front(r)) {
            ADD_FAILURE() << "records lost after " << next;
            return;
          }
          std::this_thread::yield();
          continue;
        }
        ASSERT_EQ(r, RecordOf(next)) << "record " << next;
        b.Pop();
        ++next;
      }
      std::string_view r;
      EXPECT_FALSE(b.Front(r));
    });
    for (int i = 0; i < kRecords; ++i) BuildAndCommit(b, RecordOf(i));
    done.store(true);
    reader.join();
    EXPECT_EQ(b.Taken(), b.Committed());
  }
  EXPECT_EQ(budget.held(), 0u);  // every chunk freed with the buffer
}

// The chunks the reader empties come back to the writer: a reader that keeps up leaves the
// writer two chunks, however much goes through.
TEST(LineBufferTest, AWriterTheReaderKeepsUpWithHoldsTwoChunks) {
  LineBudget budget(64 << 20);
  LineBuffer b(budget);
  const std::string line(1000, 'x');
  size_t most_held = 0;
  for (int i = 0; i < 10000; ++i) {  // ten megabytes
    LineBuffer::Room room = b.Open(line.size());
    ASSERT_NE(room.begin, nullptr);
    std::memcpy(room.begin, line.data(), line.size());
    b.Commit(line.size());
    std::string_view r;
    ASSERT_TRUE(b.Front(r));
    ASSERT_EQ(r, line);
    b.Pop();
    most_held = std::max(most_held, budget.held());
  }
  EXPECT_LE(most_held, 3 * LineBuffer::kChunkBytes);
}

// Past the budget no chunk is given: the writer is told, the record it was building stays
// where it was, and once the reader has emptied chunks there is room again.
TEST(LineBufferTest, BudgetSpentGivesNoRoomUntilTheReaderFreesChunks) {
  LineBudget budget(3 * LineBuffer::kChunkBytes);
  LineBuffer b(budget);
  const std::string line(1000, 'x');
  int written = 0;
  while (true) {
    LineBuffer::Room room = b.Open(line.size());
    if (!room.begin) break;
    std::memcpy(room.begin, line.data(), line.size());
    b.Commit(line.size());
    ++written;
    ASSERT_LT(written, 1000) << "the budget never ran out";
  }
  EXPECT_GT(written, 64);
  // A record half built when the room runs out keeps its bytes.
  LineBuffer::Room room = b.Open(8);
  ASSERT_NE(room.begin, nullptr);
  const size_t left = static_cast<size_t>(room.end - room.begin);
  std::memset(room.begin, 'y', left);
  EXPECT_EQ(b.Grow(left, 2 * LineBuffer::kChunkBytes).begin, nullptr);
  int taken = 0;
  for (std::string_view r; b.Front(r); b.Pop()) {
    ASSERT_EQ(r, line);
    ++taken;
  }
  EXPECT_EQ(taken, written);
  room = b.Grow(left, 2 * LineBuffer::kChunkBytes);
  ASSERT_NE(room.begin, nullptr);
  EXPECT_EQ(std::string(room.begin, left), std::string(left, 'y'));
  b.Commit(left);
  std::string_view r;
  ASSERT_TRUE(b.Front(r));
  EXPECT_EQ(r, std::string(left, 'y'));
}

}  // namespace
}  // namespace vireon::utils
