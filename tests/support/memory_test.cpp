// The allocation routines and the diagnostic routine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "support/support.h"

TEST(Memory, ZeroSizedBlocksAreUsable) {
  auto* a = static_cast<char*>(alloc_or_die(0));
  a[0] = 'x';
  auto* b = static_cast<char*>(realloc_or_die(nullptr, 0));
  b[0] = 'y';
  b = static_cast<char*>(realloc_or_die(b, 0));
  std::free(a);
  std::free(b);
}

TEST(Memory, ReallocGrowsAndKeepsContent) {
  auto* p = static_cast<char*>(realloc_or_die(nullptr, 4));
  std::memcpy(p, "abc", 4);
  p = static_cast<char*>(realloc_or_die(p, 4096));
  EXPECT_STREQ(p, "abc");
  std::free(p);
}

TEST(Memory, ConcatJoinsInOrder) {
  char* one = concat_strings("only", nullptr);
  EXPECT_STREQ(one, "only");
  char* empty = concat_strings("", "", nullptr);
  EXPECT_STREQ(empty, "");
  char* many = concat_strings("a", "bc", "", "def", nullptr);
  EXPECT_STREQ(many, "abcdef");
  std::free(one);
  std::free(empty);
  std::free(many);
}

TEST(Memory, ReconcatMayJoinTheBlockItReleases) {
  char* list = concat_strings("none", nullptr);
  list = reconcat_strings(list, list, "|", "HPUX", nullptr);
  list = reconcat_strings(list, list, "|", "NetBSD", nullptr);
  EXPECT_STREQ(list, "none|HPUX|NetBSD");
  std::free(list);
  char* fresh = reconcat_strings(nullptr, "x", "y", nullptr);
  EXPECT_STREQ(fresh, "xy");
  std::free(fresh);
}

TEST(Memory, StrdupCopies) {
  char* c = strdup_or_die("text");
  EXPECT_STREQ(c, "text");
  std::free(c);
}

TEST(ByteView, FitsNeverOverflows) {
  unsigned char buf[16] = {};
  byte_view v(buf, sizeof buf);
  EXPECT_TRUE(v.fits(0, 16));
  EXPECT_TRUE(v.fits(16, 0));
  EXPECT_FALSE(v.fits(17, 0));
  EXPECT_FALSE(v.fits(8, 9));
  EXPECT_FALSE(v.fits(1, UINT64_MAX));
  EXPECT_FALSE(v.fits(UINT64_MAX, 2));
}

// C++ allocations go through the same routine as the C-style ones: a
// request no machine can meet ends the process with the report, the size
// asked for in it, and status 1.
TEST(MemoryDeathTest, FailedNewReportsTheSizeAskedFor) {
#ifdef HDRMEND_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator reports a huge request itself";
#endif
  volatile std::size_t huge = std::numeric_limits<std::size_t>::max() / 4;
  EXPECT_EXIT(
      {
        char* block = new char[huge];
        block[0] = 'x';
        delete[] block;
      },
      testing::ExitedWithCode(1), "out of memory allocating 4611686018427387903 bytes after a total of [0-9]+ bytes");
}
