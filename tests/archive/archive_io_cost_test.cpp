// What an ordinary archive costs in I/O: one positioned read of each
// member's header together with the ELF header behind it and, for a member
// whose header changes, one positioned write of the bytes that change,
// whatever the members' size; no seek, and the members' data is never read. strace counts the calls and the bytes on the
// descriptor the tool opened the archive on.
#include <gtest/gtest.h>

#include <string>

#include "ar_builder.h"
#include "harness.h"

namespace {

using artest::ArBuilder;
using harness::ScratchDir;

struct io_cost {
  long calls = 0;       // reads, writes and seeks on the archive
  long bytes_read = 0;  // bytes those reads returned
  long writes = 0;
  long bytes_written = 0;
};

io_cost cost_of(const harness::traced_run& run) {
  io_cost cost;
  for (const harness::traced_call& c : run.calls) {
    ++cost.calls;
    if (c.name == "read" || c.name == "pread64") cost.bytes_read += c.result;
    if (c.name == "write" || c.name == "pwrite64") {
      ++cost.writes;
      cost.bytes_written += c.result;
    }
  }
  return cost;
}

// Edits an archive of `members` ELF members of `member_size` bytes each,
// whose EI_OSABI is `osabi`, to FreeBSD's 9.
io_cost edit_archive(int members, std::size_t member_size, unsigned char osabi = 0) {
  ScratchDir dir;
  ArBuilder ar = ArBuilder::ordinary();
  ar.symbol_index(false);
  for (int i = 0; i < members; ++i) ar.member("m" + std::to_string(i) + ".o/", harness::ElfBuilder().osabi(osabi).size(member_size).build());
  dir.write("lib.a", ar.build());
  harness::traced_run run =
      harness::trace_tool({"--output-osabi", "FreeBSD", "lib.a"}, dir, "lib.a", "read,pread64,lseek,write,pwrite64");
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  return cost_of(run);
}

TEST(ArchiveIoCost, EachMemberTakesOneReadAndOneWrite) {
  if (!harness::have_strace()) GTEST_SKIP() << "strace is not installed";
  io_cost ten = edit_archive(10, 4096), thirty = edit_archive(30, 4096);
  EXPECT_EQ(thirty.calls - ten.calls, 20 * 2);
  EXPECT_EQ(thirty.bytes_read - ten.bytes_read, 20 * (60 + 64));
  // EI_OSABI alone.
  EXPECT_EQ(thirty.writes, 30);
  EXPECT_EQ(thirty.bytes_written, 30);
}

TEST(ArchiveIoCost, MemberThatHoldsTheValueTakesOneReadAndNoWrite) {
  if (!harness::have_strace()) GTEST_SKIP() << "strace is not installed";
  io_cost ten = edit_archive(10, 4096, 9), thirty = edit_archive(30, 4096, 9);
  EXPECT_EQ(thirty.calls - ten.calls, 20);
  EXPECT_EQ(thirty.bytes_read - ten.bytes_read, 20 * (60 + 64));
  EXPECT_EQ(thirty.writes, 0);
}

TEST(ArchiveIoCost, MemberDataIsNeverRead) {
  if (!harness::have_strace()) GTEST_SKIP() << "strace is not installed";
  io_cost small = edit_archive(10, 4096), large = edit_archive(10, 256 * 1024);
  EXPECT_EQ(large.calls, small.calls);
  EXPECT_EQ(large.bytes_read, small.bytes_read);
  EXPECT_LT(large.bytes_read, 20 * (60 + 64));
}

}  // namespace
