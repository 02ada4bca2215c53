// Memory stays flat however many files a run goes through: what the run
// holds about a file (its record, the blocks read from it) goes with the
// file, so that the largest resident set of a walk over 100,000 files is
// that of a walk over 1,000, within a small margin. A run that kept every
// file's record alive takes some 150 bytes a file more: 15 MB here. The
// run is measured for real, as the fault library reads the tool's peak at
// its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::bytes;

// A tree of `directories` directories of 100 objects each, every object a
// file of its own (its own inode): an ELF header alone, osabi 0. They lie
// in groups of up to 100 directories, so that no directory the walk reads
// holds more than 100 names in either tree: the walk's own memory for a
// directory is the same in both.
constexpr std::size_t files_per_directory = 100;

bytes object() { return harness::ElfBuilder().type(1).build(); }

std::filesystem::path object_path(const std::filesystem::path& root, std::size_t d, std::size_t f) {
  char name[32];
  std::snprintf(name, sizeof name, "g%02zu/d%02zu/f%03zu.o", d / 100, d % 100, f);
  return root / name;
}

void make_tree(const std::filesystem::path& root, std::size_t directories) {
  const bytes content = object();
  for (std::size_t d = 0; d < directories; ++d) {
    std::filesystem::create_directories(object_path(root, d, 0).parent_path());
    for (std::size_t f = 0; f < files_per_directory; ++f) {
      std::ofstream out(object_path(root, d, f), std::ios::binary);
      out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
  }
}

struct mode_case {
  const char* name;
  std::vector<std::string> options;
  // Each object's line on standard output, or none.
  const char* line_end;
  // The osabi every object holds after the run.
  unsigned char osabi_after;
};

const mode_case modes[] = {
    {"show", {"-r", "--show"}, ".o: ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0\n", 0},
    {"edit", {"-r", "--output-osabi", "FreeBSD"}, nullptr, 9},
};

struct measured {
  long peak_kib = 0;
  harness::run_result result;
};

measured run_over(const harness::ScratchDir& dir, const std::string& tree, const mode_case& m) {
  std::vector<std::string> args = m.options;
  args.push_back(tree);
  const std::filesystem::path peak_log = dir / (tree + "." + m.name + ".peak");
  measured out;
  out.result = harness::run_tool(args, {.cwd = dir.path(),
                                         .env = {"HDRMEND_PEAK_LOG=" + peak_log.string()},
                                         .preload = {harness::fault_library_path()}});
  std::ifstream(peak_log) >> out.peak_kib;
  return out;
}

TEST(ManyFilesMemory, ThePeakOfAWalkDoesNotGrowWithTheFilesItGoesThrough) {
  SKIP_WHEN_SANITIZED();
  // 1,000 files for the memory any run takes, and 100,000.
  const std::size_t directories[2] = {10, 1000};
  // What a run over 1,000 files and one over 100,000 may differ by: the
  // allocator's own noise, a few pages. Far below the 15 MB of a record
  // kept per file.
  constexpr long margin_kib = 256;
  harness::ScratchDir dir;
  for (std::size_t d : directories) make_tree(dir / ("t" + std::to_string(d)), d);

  bytes after = object();
  for (const mode_case& m : modes) {
    long peak_kib[2] = {};
    for (int i = 0; i < 2; ++i) {
      const std::string tree = "t" + std::to_string(directories[i]);
      const std::size_t files = directories[i] * files_per_directory;
      measured run = run_over(dir, tree, m);
      ASSERT_EQ(run.result.status, 0) << m.name << " " << tree << ": " << run.result.err;
      EXPECT_EQ(run.result.err, "") << m.name;
      if (m.line_end == nullptr) {
        EXPECT_EQ(run.result.out, "") << m.name;
      } else {
        EXPECT_EQ(static_cast<std::size_t>(std::count(run.result.out.begin(), run.result.out.end(), '\n')), files)
            << m.name;
        const std::string last = tree + "/" + object_path("", directories[i] - 1, files_per_directory - 1).string();
        EXPECT_TRUE(run.result.out.ends_with(last.substr(0, last.size() - 2) + m.line_end)) << m.name;
      }
      after[7] = m.osabi_after;
      std::size_t unexpected = 0;
      for (std::size_t d = 0; d < directories[i]; ++d)
        for (std::size_t f = 0; f < files_per_directory; ++f)
          unexpected += harness::read_file(object_path(dir / tree, d, f)) != after;
      EXPECT_EQ(unexpected, 0u) << m.name << " " << tree << ": files not as the run should leave them";
      ASSERT_GT(run.peak_kib, 0) << m.name;
      peak_kib[i] = run.peak_kib;
    }
    EXPECT_LE(peak_kib[1] - peak_kib[0], margin_kib)
        << m.name << ": peak resident set " << peak_kib[0] << " KiB over " << directories[0] * files_per_directory
        << " files, " << peak_kib[1] << " KiB over " << directories[1] * files_per_directory;
  }
}

}  // namespace
