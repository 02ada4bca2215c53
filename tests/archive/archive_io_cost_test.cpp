// What an ordinary archive costs in I/O: one positioned read of each
// member's header together with the ELF header behind it and one positioned
// write of the ELF header, whatever the members' size; no seek, and the
// members' data is never read. strace counts the calls and the bytes on the
// descriptor the tool opened the archive on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "ar_builder.h"
#include "harness.h"

namespace {

using artest::ArBuilder;
using artest::elf_member;
using harness::ScratchDir;

struct io_cost {
  long calls = 0;       // reads, writes and seeks on the archive
  long bytes_read = 0;  // bytes those reads returned
};

// The calls on the descriptor opened on `path`, up to its close.
io_cost cost_on(const std::string& log, const std::string& path) {
  std::ifstream in(log);
  const std::regex open_re("^openat\\(AT_FDCWD, \"" + path + "\", O_RDWR[^)]*\\)\\s+= (\\d+)");
  const std::regex call_re("^(read|pread64|lseek|write|pwrite64)\\((\\d+), .*\\s= (-?\\d+)$");
  const std::regex close_re("^close\\((\\d+)\\)");
  std::string line, fd;
  std::smatch m;
  io_cost cost;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, open_re)) {
      fd = m[1];
    } else if (!fd.empty() && std::regex_search(line, m, close_re) && m[1] == fd) {
      break;
    } else if (!fd.empty() && std::regex_search(line, m, call_re) && m[2] == fd) {
      ++cost.calls;
      if (m[1] == "read" || m[1] == "pread64") cost.bytes_read += std::stol(m[3]);
    }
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
  harness::run_result r = harness::run_program(
      {"/usr/bin/strace", "-o", (dir.path() / "log").string(), "-e", "trace=openat,read,pread64,lseek,write,pwrite64,close",
       harness::tool_path(), "--output-osabi", "FreeBSD", "lib.a"},
      // LeakSanitizer cannot run under ptrace.
      {.cwd = dir.path(), .env = {"ASAN_OPTIONS=detect_leaks=0"}});
  EXPECT_EQ(r.status, 0) << r.err;
  return cost_on((dir.path() / "log").string(), "lib.a");
}

TEST(ArchiveIoCost, EachMemberTakesOneReadAndOneWrite) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  io_cost ten = edit_archive(10, 4096), thirty = edit_archive(30, 4096);
  EXPECT_EQ(thirty.calls - ten.calls, 20 * 2);
  EXPECT_EQ(thirty.bytes_read - ten.bytes_read, 20 * (60 + 64));
}

TEST(ArchiveIoCost, MemberDataIsNeverRead) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  io_cost small = edit_archive(10, 4096), large = edit_archive(10, 256 * 1024);
  EXPECT_EQ(large.calls, small.calls);
  EXPECT_EQ(large.bytes_read, small.bytes_read);
  EXPECT_LT(large.bytes_read, 20 * (60 + 64));
}

}  // namespace
