// Archives past 4 GiB, made sparse so that they cost no disk space: the
// first member is larger than 4 GiB, so the second one's header and data lie
// beyond every 32-bit offset. The bytes that exist are compared extent by
// extent; a write anywhere else would have made a new extent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ar_builder.h"
#include "harness.h"

namespace {

using artest::ArBuilder;
using harness::bytes;

constexpr std::uint64_t big_size = (std::uint64_t{1} << 32) + 64;  // the first member's size

// The data extents of a sparse file, each with its bytes.
using extents = std::map<std::uint64_t, bytes>;

extents read_extents(const std::string& path) {
  extents out;
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  off_t end = lseek(fd, 0, SEEK_END);
  for (off_t at = lseek(fd, 0, SEEK_DATA); at >= 0 && at < end;) {
    off_t hole = lseek(fd, at, SEEK_HOLE);
    bytes data(static_cast<std::size_t>(hole - at));
    EXPECT_EQ(pread(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    out[static_cast<std::uint64_t>(at)] = std::move(data);
    at = lseek(fd, hole, SEEK_DATA);
  }
  close(fd);
  return out;
}

// The offsets at which two sparse images differ, as absolute positions;
// extents that appear, vanish or change size are failures.
std::vector<std::uint64_t> changed_positions(const extents& before, const extents& after) {
  std::vector<std::uint64_t> out;
  EXPECT_EQ(before.size(), after.size());
  for (const auto& [at, data] : before) {
    auto it = after.find(at);
    if (it == after.end()) {
      ADD_FAILURE() << "extent at " << at << " is gone";
      continue;
    }
    for (std::size_t i : harness::changed_offsets(data, it->second)) out.push_back(at + i);
  }
  return out;
}

void write_at(int fd, std::uint64_t at, const bytes& b) {
  ASSERT_EQ(pwrite(fd, b.data(), b.size(), static_cast<off_t>(at)), static_cast<ssize_t>(b.size()));
}

class LargeArchive : public testing::Test {
 protected:
  // big.a: "big.o" of big_size bytes (an ELF header, then a hole), then
  // "next.o" whose header starts at second_header, past 4 GiB.
  void SetUp() override {
    path = (dir / "big.a").string();
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    bytes head = ArBuilder::ordinary().member("big.o/", artest::elf_member(), std::to_string(big_size)).build();
    write_at(fd, 0, head);
    write_at(fd, second_header, artest::header_bytes({"next.o/", "64"}));
    write_at(fd, second_header + 60, artest::elf_member());
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    if (static_cast<std::uint64_t>(st.st_blocks) * 512 > (std::uint64_t{1} << 24))
      GTEST_SKIP() << "the file system keeps no holes; the test would cost 4 GiB of disk";
    before = read_extents(path);
  }

  harness::run_result run(const std::vector<std::string>& args) {
    harness::run_options options;
    options.cwd = dir.path();
    return harness::run_tool(args, options);
  }

  static constexpr std::uint64_t first_data = 68;
  static constexpr std::uint64_t second_header = first_data + big_size;
  static constexpr std::uint64_t second_data = second_header + 60;

  harness::ScratchDir dir;
  std::string path;
  extents before;
};

TEST_F(LargeArchive, MemberBeyond4GiBIsEdited) {
  static_assert(second_data > (std::uint64_t{1} << 32));
  harness::run_result r = run({"--output-osabi", "FreeBSD", "big.a"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  extents after = read_extents(path);
  EXPECT_EQ(changed_positions(before, after), (std::vector<std::uint64_t>{first_data + 7, second_data + 7}));
}

TEST_F(LargeArchive, NestedMemberBeyond4GiBIsEdited) {
  bytes thin = ArBuilder::thin()
                   .name_table("big.a/\nxyz")
                   .header("/0:8", std::to_string(big_size))
                   .header("/0:" + std::to_string(second_header), "64")
                   .build();
  dir.write("libt.a", thin);
  harness::run_result r = run({"--output-abiversion", "5", "libt.a"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  extents after = read_extents(path);
  EXPECT_EQ(changed_positions(before, after), (std::vector<std::uint64_t>{first_data + 8, second_data + 8}));
  EXPECT_EQ(harness::read_file(dir / "libt.a"), thin);
}

}  // namespace
