// A member's header edit on a full file system, for real: a tmpfs of 1 MB
// filled to its last block, in the test's own mount namespace. A write that
// spans a page boundary into a hole could land in the first page and fail
// in the second; the member's bytes change all together or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "ar_builder.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using artest::ArBuilder;
using harness::bytes;

constexpr std::size_t page = 4096;

// An ordinary archive of two pages whose second is a hole. The second
// member's ELF header starts at 4080: its identification ends the first
// page, its e_type and everything after it (zeros: ET_NONE, EM_NONE) lie in
// the hole. The first member already holds what the run asks for.
bytes sparse_archive(const fs::path& p) {
  ArBuilder ar = ArBuilder::ordinary();
  ar.member("done.o/", harness::ElfBuilder().osabi(artest::freebsd).type(3).size(4080 - 8 - 2 * 60).build());
  bytes ident = harness::ElfBuilder().build();
  ident.resize(16);
  ident.resize(2 * page - 4080, 0);
  ar.member("m.o/", ident);
  EXPECT_EQ(ar.data_offset(1), 4080u);
  bytes archive = ar.build();
  EXPECT_EQ(archive.size(), 2 * page);
  EXPECT_TRUE(std::all_of(archive.begin() + page, archive.end(), [](unsigned char b) { return b == 0; }));
  harness::write_file(p, bytes(archive.begin(), archive.begin() + page));
  fs::resize_file(p, 2 * page);
  return archive;
}

TEST(FullFileSystem, HeaderAcrossAPageBoundaryIntoAHoleChangesNoByte) {
  harness::ScratchDir dir;
  harness::TmpfsMount tmpfs(dir / "fs", "size=1m");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.why();

  fs::path root = dir / "fs";
  bytes archive = sparse_archive(root / "lib.a");
  harness::fill_file_system(root / "filler");
  ASSERT_EQ(harness::free_blocks(root), 0u);

  harness::run_result r = harness::run_tool({"--output-osabi", "FreeBSD", "--output-type", "dyn", "lib.a"}, {.cwd = root});

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, harness::diag("lib.a(m.o): Failed to update ELF header: No space left on device\n"));
  EXPECT_EQ(harness::changed_offsets(archive, harness::read_file(root / "lib.a")), std::vector<std::size_t>{});
}

}  // namespace
