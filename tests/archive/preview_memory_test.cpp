// What a preview of a large archive costs in memory: the writes it would
// make are kept, not made, and the memory they take grows with the writes,
// a few dozen bytes each, not with a node per byte written. The run is
// measured for real: the largest resident set of the built tool previewing
// many members, against the same preview of a few members, as the fault
// library reads it at the tool's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "ar_builder.h"
#include "harness.h"

namespace {

using artest::ArBuilder;
using harness::bytes;

// An ordinary archive of `members` members, each an ELF header alone, whose
// EI_OSABI (byte 7) and e_type (bytes 16-17) a preview of
// "--output-osabi FreeBSD --output-type dyn" changes: two fields a member.
bytes archive_of(std::size_t members) {
  const std::string member = ar_writer::member("m.o/", [] {
    bytes elf = harness::ElfBuilder().type(1).build();
    return std::string(elf.begin(), elf.end());
  }());
  bytes out(ar_writer::ordinary_magic.begin(), ar_writer::ordinary_magic.end());
  out.reserve(out.size() + members * member.size());
  for (std::size_t i = 0; i < members; ++i) out.insert(out.end(), member.begin(), member.end());
  return out;
}

TEST(PreviewMemory, GrowsWithTheChangesNotWithTheirBytes) {
  SKIP_WHEN_SANITIZED();
  // 200,000 members (24.8 MB), and 1,000 for the memory any run takes.
  constexpr std::size_t many = 200'000, few = 1'000;
  // A node per byte took about 600 bytes a member; ranges take about 30.
  constexpr long bound_per_member = 100;
  harness::ScratchDir dir;
  long peak_kib[2] = {};
  const std::size_t counts[2] = {few, many};
  for (int i = 0; i < 2; ++i) {
    std::string name = "lib" + std::to_string(counts[i]) + ".a";
    bytes archive = archive_of(counts[i]);
    dir.write(name, archive);
    const std::filesystem::path peak_log = dir / (name + ".peak");
    harness::run_result r =
        harness::run_tool({"--show", "--output-osabi", "FreeBSD", "--output-type", "dyn", name},
                          {.cwd = dir.path(),
                           .env = {"HDRMEND_PEAK_LOG=" + peak_log.string()},
                           .preload = {harness::fault_library_path()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')), counts[i]);
    EXPECT_TRUE(r.out.ends_with(name + "(m.o): ELF64 LSB, machine x86_64, type dyn, osabi FreeBSD, abiversion 0\n"));
    EXPECT_EQ(harness::read_file(dir / name), archive);
    std::ifstream(peak_log) >> peak_kib[i];
    ASSERT_GT(peak_kib[i], 0);
  }
  const long growth = (peak_kib[1] - peak_kib[0]) * 1024;
  EXPECT_LT(growth, static_cast<long>(many - few) * bound_per_member)
      << "peak resident set " << peak_kib[0] << " KiB for " << few << " members, " << peak_kib[1] << " KiB for "
      << many;
}

}  // namespace
