// Previews: --show with the options of an edit. The preview prints the
// line of every object the edit accepts, as the edit would leave it, and
// the edit's messages and status; it keeps what the edit would have
// written, so that a file reached twice shows what the edit would leave at
// that point; and it changes no byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../archive/ar_builder.h"
#include "elf_writer.h"
#include "harness.h"

using namespace harness;

namespace {

const std::string x86_64_exec = "ELF64 LSB, machine x86_64, type exec, osabi ";

struct twice_case {
  const char* what;
  std::vector<std::string> args;  // the request, then the operands
  std::string out;
  std::string err;
  int status;
};

void PrintTo(const twice_case& c, std::ostream* os) { *os << c.what; }

// a.o (osabi none) is reached twice: named twice, or as a member of two
// thin archives. An edit that requires the old value and writes a new one
// accepts it the first time only.
const twice_case twice_cases[] = {
    {"NamedTwice",
     {"--input-osabi", "none", "--output-osabi", "Linux", "a.o", "a.o"},
     "a.o: " + x86_64_exec + "Linux, abiversion 0\n",
     diag("a.o: Unmatched EI_OSABI: 3 is not 0\n"),
     1},
    {"ThroughTwoThinArchives",
     {"--input-osabi", "none", "--output-osabi", "Linux", "t1.a", "t2.a"},
     "t1.a[a.o]: " + x86_64_exec + "Linux, abiversion 0\n",
     diag("t2.a[a.o]: Unmatched EI_OSABI: 3 is not 0\n"),
     1},
    {"AcceptedBothTimes",
     {"--output-osabi", "Linux", "a.o", "t1.a"},
     "a.o: " + x86_64_exec + "Linux, abiversion 0\nt1.a[a.o]: " + x86_64_exec + "Linux, abiversion 0\n",
     "",
     0},
    {"ThinArchiveThenTheFile",
     {"--input-osabi", "none", "--output-osabi", "Linux", "t1.a", "a.o"},
     "t1.a[a.o]: " + x86_64_exec + "Linux, abiversion 0\n",
     diag("a.o: Unmatched EI_OSABI: 3 is not 0\n"),
     1},
};

class PreviewOfAFileReachedTwice : public testing::TestWithParam<twice_case> {};

TEST_P(PreviewOfAFileReachedTwice, ShowsWhatTheEditLeavesAtThatPoint) {
  const twice_case& c = GetParam();
  ScratchDir dir;
  bytes object = ElfBuilder().size(80).build();
  bytes thin = artest::ArBuilder::thin().header("a.o/", "80").build();
  for (const char* name : {"t1.a", "t2.a"}) dir.write(name, thin);
  dir.write("a.o", object);

  std::vector<std::string> args{"--show"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  run_result preview = run_tool(args, {.cwd = dir.path()});
  EXPECT_EQ(preview.out, c.out);
  EXPECT_EQ(preview.err, c.err);
  EXPECT_EQ(preview.status, c.status);
  EXPECT_EQ(read_file(dir / "a.o"), object);

  // The edit says the same.
  run_result edit = run_tool(c.args, {.cwd = dir.path()});
  EXPECT_EQ(edit.err, c.err);
  EXPECT_EQ(edit.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, PreviewOfAFileReachedTwice, testing::ValuesIn(twice_cases),
                         [](const auto& info) { return std::string(info.param.what); });

// The feature pass of a plain program runs in the preview as in the edit:
// the line shows the bits as the edit would leave them.
TEST(Preview, ShowsTheFeatureBitsTheEditWouldWrite) {
  ScratchDir dir;
  bytes before = ElfBuilder().type(3).phoff(64).phnum(1).build();
  before.resize(64 + 56, 0);
  std::size_t note = before.size();
  elf_writer::put_program_header(before, 64, true, false, {.type = 4, .offset = note, .filesz = 32, .align = 8});
  for (std::uint64_t word : {4u, 16u, 5u}) put(before, before.size(), word, 4, false);
  append(before, std::string("GNU\0", 4));
  for (std::uint64_t word : {0xc0000002u, 4u, 3u, 0u}) put(before, before.size(), word, 4, false);
  dir.write("lib.so", before);

  run_result r = run_tool({"--show", "--disable-x86-feature", "shstk", "--enable-x86-feature", "lam_u48", "lib.so"},
                          {.cwd = dir.path()});
  EXPECT_EQ(r.out, "lib.so: ELF64 LSB, machine x86_64, type dyn, osabi none, abiversion 0, x86 features ibt lam_u48\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir / "lib.so"), before);
}

// A file the user may only read can be previewed, though it cannot be
// edited: the preview cannot know that the open for writing would fail.
TEST(Preview, OpensEveryFileForReadingOnly) {
  ScratchDir dir;
  bytes object = ElfBuilder().build();
  auto path = dir.write("ro.o", object);
  namespace fs = std::filesystem;
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir.path(), fs::perms::all);
  // Without root's privileges a file without write permission is one the
  // tool really cannot open for update.
  run_result r = run_tool({"--show", "--output-osabi", "Linux", "ro.o"}, {.cwd = dir.path(), .as_nobody = true});
  EXPECT_EQ(r.out, "ro.o: " + x86_64_exec + "Linux, abiversion 0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  run_result edit = run_tool({"--output-osabi", "Linux", "ro.o"}, {.cwd = dir.path(), .as_nobody = true});
  EXPECT_EQ(edit.err, diag("'ro.o': Cannot open for update: Permission denied\n"));
  EXPECT_EQ(read_file(path), object);
}

// Standard output that cannot take the lines fails the preview as it
// fails --show.
TEST(Preview, UnwritableStandardOutputIsReported) {
  ScratchDir dir;
  dir.write("a.o", ElfBuilder().build());
  run_result r = run_program({"/bin/sh", "-c", tool_path() + " --show --output-osabi Linux a.o >/dev/full"},
                             {.cwd = dir.path()});
  EXPECT_EQ(r.err, diag("Failed to write to standard output\n"));
  EXPECT_EQ(r.status, 1);
}

}  // namespace
