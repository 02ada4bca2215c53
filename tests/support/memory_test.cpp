// The allocation routines and the diagnostic routine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "support/support.h"

using namespace hdrmend;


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

TEST(Memory, StrdupCopies) {
  char* c = strdup_or_die("text");
  EXPECT_STREQ(c, "text");
  std::free(c);
}

TEST(Bounds, FitsNeverOverflows) {
  constexpr bounds v{16};
  EXPECT_TRUE(v.fits(0, 16));
  EXPECT_TRUE(v.fits(16, 0));
  EXPECT_FALSE(v.fits(17, 0));
  EXPECT_FALSE(v.fits(8, 9));
  EXPECT_FALSE(v.fits(1, UINT64_MAX));
  EXPECT_FALSE(v.fits(UINT64_MAX, 2));
  EXPECT_TRUE(bounds{UINT64_MAX}.fits(UINT64_MAX, 0));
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
