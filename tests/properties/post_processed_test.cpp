// A program the system's compiler built with -fcf-protection=full and
// linked with -z ibt -z shstk, then given a 3,000-byte run path by
// patchelf. patchelf moves the program-header table and the notes to make
// room, and its 0.14 releases leave the PT_GNU_PROPERTY entry where the
// note was: inside the new table. The PT_NOTE entries follow the note. The
// loader reads PT_GNU_PROPERTY, so the program has no valid property for
// it, and a check that asks for ibt and shstk may not pass it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "note_builder.h"

namespace {

namespace fs = std::filesystem;
using harness::bytes;
using harness::run_program;

const char gcc[] = "/usr/bin/gcc";
const char patchelf[] = "/usr/bin/patchelf";
const char readelf[] = "/usr/bin/readelf";

const char main_c[] = "#include <stdio.h>\nint main(void) { puts(\"answer 42\"); return 0; }\n";

// The file offsets of the PT_NOTE and PT_GNU_PROPERTY entries, as
// readelf -lW prints them.
struct segment_offsets {
  std::vector<unsigned long> notes, properties;
};
segment_offsets offsets_of(const fs::path& file) {
  harness::run_result r = run_program({readelf, "-lW", file.string()});
  segment_offsets found;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string type, offset;
    words >> type >> offset;
    if (type == "NOTE") found.notes.push_back(std::stoul(offset, nullptr, 16));
    if (type == "GNU_PROPERTY") found.properties.push_back(std::stoul(offset, nullptr, 16));
  }
  return found;
}

TEST(PatchedRunPath, LeavesNoPropertyTheLoaderCouldReadAndTheCheckSaysSo) {
  for (const char* tool : {gcc, patchelf, readelf})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool << " (scripts/install-deps installs it)";
  harness::ScratchDir dir;
  dir.write("main.c", main_c);
  harness::run_result built = run_program(
      {gcc, "-O1", "-fcf-protection=full", "-Wl,-z,ibt", "-Wl,-z,shstk", "-o", "prog", "main.c"}, {.cwd = dir.path()});
  ASSERT_EQ(built.status, 0) << built.err;
  std::vector<std::string> check = {"--check", "--enable-x86-feature", "ibt", "--enable-x86-feature", "shstk", "prog"};
  harness::run_result linked = harness::run_tool(check, {.cwd = dir.path()});
  ASSERT_EQ(linked.status, 0) << linked.out << linked.err;
  segment_offsets before = offsets_of(dir / "prog");
  ASSERT_EQ(before.properties.size(), 1u);
  ASSERT_NE(std::find(before.notes.begin(), before.notes.end(), before.properties[0]), before.notes.end());

  harness::run_result patched =
      run_program({patchelf, "--set-rpath", "/" + std::string(3000, 'r'), "prog"}, {.cwd = dir.path()});
  ASSERT_EQ(patched.status, 0) << patched.err;
  segment_offsets after = offsets_of(dir / "prog");
  ASSERT_EQ(after.properties.size(), 1u);
  if (std::find(after.notes.begin(), after.notes.end(), after.properties[0]) != after.notes.end())
    GTEST_SKIP() << "this patchelf moves PT_GNU_PROPERTY with the note";
  harness::run_result ran = run_program({(dir / "prog").string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  ASSERT_EQ(ran.out, "answer 42\n");

  const std::string invalid = harness::diag("prog: Invalid PT_GNU_PROPERTY segment\n");
  const std::string line = "prog: ELF64 LSB, machine x86_64, type dyn, osabi none, abiversion 0\n";
  harness::run_result checked = harness::run_tool(check, {.cwd = dir.path()});
  EXPECT_EQ(checked.status, 2);
  EXPECT_EQ(checked.err, invalid);
  EXPECT_EQ(checked.out, line);
  harness::run_result shown = harness::run_tool({"--show", "prog"}, {.cwd = dir.path()});
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(shown.err, invalid);
  EXPECT_EQ(shown.out, line);

  bytes file = harness::read_file(dir / "prog");
  harness::run_result edit = harness::run_tool({"--disable-x86-feature", "shstk", "prog"}, {.cwd = dir.path()});
  EXPECT_EQ(edit.status, 1);
  EXPECT_EQ(edit.err, invalid);
  EXPECT_EQ(harness::read_file(dir / "prog"), file);
}

}  // namespace
