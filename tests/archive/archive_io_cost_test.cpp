// What an ordinary archive costs in I/O: one positioned read of each
// member's header together with the ELF header behind it and one positioned
// write of the ELF header, whatever the members' size; no seek, and the
// members' data is never read. Three status calls whatever the members: the
// check of the file opened, the walk's own for the archive's size, and the
// first test of how far the file reaches (file::can_reach).
// strace counts the calls and the bytes on the descriptor the tool opened
// the archive on.
#include <gtest/gtest.h>

#include <string>

#include "ar_builder.h"
#include "harness.h"

namespace {

using artest::ArBuilder;
using artest::elf_member;
using harness::ScratchDir;

struct io_cost {
  long calls = 0;       // reads, writes, seeks and status calls on the archive
  long bytes_read = 0;  // bytes those reads returned
  long status = 0;      // of those calls, fstat (newfstatat on the descriptor)
};

io_cost cost_of(const harness::traced_run& run) {
  io_cost cost;
  for (const harness::traced_call& c : run.calls) {
    ++cost.calls;
    if (c.name == "read" || c.name == "pread64") cost.bytes_read += c.result;
    if (c.name == "fstat" || c.name == "newfstatat") ++cost.status;
  }
  return cost;
}

// Edits an archive of `members` ELF members of `member_size` bytes each.
io_cost edit_archive(int members, std::size_t member_size) {
  ScratchDir dir;
  ArBuilder ar = ArBuilder::ordinary();
  ar.symbol_index(false);
  for (int i = 0; i < members; ++i) ar.member("m" + std::to_string(i) + ".o/", elf_member(member_size));
  dir.write("lib.a", ar.build());
  harness::traced_run run =
      harness::trace_tool({"--output-osabi", "FreeBSD", "lib.a"}, dir, "lib.a", "read,pread64,lseek,write,pwrite64,fstat,newfstatat");
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  return cost_of(run);
}

TEST(ArchiveIoCost, EachMemberTakesOneReadAndOneWrite) {
  if (!harness::have_strace()) GTEST_SKIP() << "strace is not installed";
  io_cost ten = edit_archive(10, 4096), thirty = edit_archive(30, 4096);
  EXPECT_EQ(thirty.calls - ten.calls, 20 * 2);
  EXPECT_EQ(thirty.bytes_read - ten.bytes_read, 20 * (60 + 64));
  EXPECT_EQ(ten.status, 3);
  EXPECT_EQ(thirty.status, 3);
}

TEST(ArchiveIoCost, MemberDataIsNeverRead) {
  if (!harness::have_strace()) GTEST_SKIP() << "strace is not installed";
  io_cost small = edit_archive(10, 4096), large = edit_archive(10, 256 * 1024);
  EXPECT_EQ(large.calls, small.calls);
  EXPECT_EQ(large.bytes_read, small.bytes_read);
  EXPECT_LT(large.bytes_read, 20 * (60 + 64));
}

}  // namespace
