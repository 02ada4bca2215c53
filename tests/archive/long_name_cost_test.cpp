// What a long name costs: the bytes of its own entry, whatever the size of
// the table it lies in. The tables here are sparse files of hundreds of
// megabytes and more, which cost no disk space; a walk that read a table
// whole would take seconds for them and hold the table in memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ar_builder.h"
#include "harness.h"

namespace {

using artest::ArBuilder;
using harness::bytes;

const std::string shown_exec = ": ELF64 LSB, machine x86_64, type exec, osabi none, abiversion 0\n";

// Writes an ordinary archive whose long-name table is `table_size` bytes:
// `names` at its start, then a hole up to its end; one member per name
// follows it. Returns where each member's header lies.
std::vector<std::uint64_t> write_sparse_archive(const std::string& path, const std::vector<std::string>& names,
                                                std::uint64_t table_size) {
  std::string head;
  for (const std::string& name : names) head += name + "/\n";
  std::string magic_and_table = "!<arch>\n";
  bytes table_header = artest::header_bytes({"//", std::to_string(table_size)});
  magic_and_table.append(table_header.begin(), table_header.end());
  magic_and_table += head;

  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, magic_and_table.data(), magic_and_table.size(), 0), static_cast<ssize_t>(magic_and_table.size()));
  std::uint64_t at = 8 + 60 + table_size + (table_size & 1);
  std::vector<std::uint64_t> headers;
  std::size_t offset = 0;
  for (const std::string& name : names) {
    ArBuilder m = ArBuilder::ordinary().member("/" + std::to_string(offset), artest::elf_member());
    bytes member(m.build().begin() + 8, m.build().end());
    EXPECT_EQ(pwrite(fd, member.data(), member.size(), static_cast<off_t>(at)), static_cast<ssize_t>(member.size()));
    headers.push_back(at);
    at += member.size();
    offset += name.size() + 2;
  }
  close(fd);
  return headers;
}

long peak_child_rss_kib() {
  struct rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

// A thin archive that switches between two nested archives at every member
// reopens one at every switch; each time it costs the few bytes of the
// member's name, not a read of the nested archive's whole table.
TEST(LongNameCost, AlternatingNestedArchivesDoNotReadTheirTables) {
  harness::ScratchDir dir;
  constexpr std::uint64_t table_size = 100 << 20;
  auto one = write_sparse_archive((dir / "one.a").string(), {"first_of_one.o"}, table_size);
  auto two = write_sparse_archive((dir / "two.a").string(), {"first_of_two.o"}, table_size);
  ArBuilder thin = ArBuilder::thin().name_table("one.a/\ntwo.a/\n");
  std::string expected;
  constexpr int alternations = 40;
  for (int i = 0; i < alternations; ++i) {
    thin.header("/0:" + std::to_string(one[0]), "64").header("/7:" + std::to_string(two[0]), "64");
    expected += "libt.a[one.a(first_of_one.o)]" + shown_exec + "libt.a[two.a(first_of_two.o)]" + shown_exec;
  }
  dir.write("libt.a", thin.build());

  harness::run_options options;
  options.cwd = dir.path();
  auto start = std::chrono::steady_clock::now();
  harness::run_result r = harness::run_tool({"--show", "libt.a"}, options);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Reading the tables would be 8 GB; their entries are a few kilobytes.
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_LT(peak_child_rss_kib(), 64 * 1024);
}

// A table of 1.5 GiB is no allocation of 1.5 GiB: the tool runs within an
// address space far smaller than the table, and edits the member behind it.
TEST(LongNameCost, HugeTableIsNeverHeldInMemory) {
  SKIP_WHEN_SANITIZED();  // the sanitizer runtimes reserve terabytes of address space
  const std::string prlimit = "/usr/bin/prlimit";
  if (access(prlimit.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << prlimit;
  const std::string address_space = "--as=" + std::to_string(256 << 20);
  harness::ScratchDir dir;
  constexpr std::uint64_t table_size = std::uint64_t{3} << 29;
  std::string path = (dir / "lib.a").string();
  auto headers = write_sparse_archive(path, {"a_member_behind_a_huge_table.o"}, table_size);

  harness::run_options options;
  options.cwd = dir.path();
  harness::run_result r = harness::run_program(
      {prlimit, address_space, harness::tool_path(), "--output-osabi", "FreeBSD", "lib.a"},
      options);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  int fd = open(path.c_str(), O_RDONLY);
  unsigned char osabi = 0;
  EXPECT_EQ(pread(fd, &osabi, 1, static_cast<off_t>(headers[0] + 60 + 7)), 1);
  close(fd);
  EXPECT_EQ(osabi, artest::freebsd);

  harness::run_result shown = harness::run_program(
      {prlimit, address_space, harness::tool_path(), "--show", "lib.a"}, options);
  EXPECT_EQ(shown.out, "lib.a(a_member_behind_a_huge_table.o): ELF64 LSB, machine x86_64, type exec, osabi FreeBSD, "
                       "abiversion 0\n");
}

}  // namespace
