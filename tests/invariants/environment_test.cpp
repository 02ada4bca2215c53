// The tool in a hostile environment, for real: standard descriptors closed
// by the caller and a file-size limit set by the shell. Whatever the
// environment, every file keeps every byte that was not asked to change,
// and every failure is a message and status 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"

using namespace harness;

namespace {

// An ordinary archive of an ELF member and one that is not ELF.
bytes archive_with_text_member() {
  std::string a = "!<arch>\n" + member("a.o/", text(ElfBuilder().type(1).build())) + member("notes/", "plain text\n");
  return bytes(a.begin(), a.end());
}

struct closed_case {
  const char* what;
  std::vector<std::string> args;  // the operand is "f"
  bytes file;
  std::vector<std::size_t> changed;
  int status;
  int status_without_stdout = -1;  // -1: the same
};

std::vector<closed_case> closed_cases() {
  return {
      // The relocatable object is rejected: its diagnostic must not land in it.
      {"RejectedObject", {"--input-type", "exec", "--output-osabi", "Linux"}, ElfBuilder().type(1).build(), {}, 1},
      {"ArchiveWithANonElfMember", {"--output-osabi", "Linux"}, archive_with_text_member(), {68 + 7}, 1},
      // Reported without failing the file.
      {"FeaturePassOnAnotherMachine", {"--enable-x86-feature", "ibt"},
       program_with_property(true, false, 40, 3, 1), {}, 0},
      // Its lines must not land in the file it shows; lost, they fail the run.
      {"Show", {"--show"}, ElfBuilder().build(), {}, 0, 1},
  };
}

class ClosedDescriptor : public testing::TestWithParam<int> {};

TEST_P(ClosedDescriptor, NeverTakesTheDiagnosticsIntoAFile) {
  const int fd = GetParam();
  for (const closed_case& c : closed_cases()) {
    ScratchDir dir;
    dir.write("f", c.file);
    std::vector<std::string> args = c.args;
    args.push_back("f");
    run_result r = run_tool(args, {.cwd = dir.path(), .closed = {fd}});
    EXPECT_EQ(r.status, fd == 1 && c.status_without_stdout >= 0 ? c.status_without_stdout : c.status) << c.what;
    EXPECT_EQ(changed_offsets(c.file, read_file(dir / "f")), c.changed) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Environment, ClosedDescriptor, testing::Values(0, 1, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 0 ? "stdin" : info.param == 1 ? "stdout" : "stderr");
                         });

TEST(ClosedDescriptors, AllThreeClosedStillEditOnlyTheHeader) {
  ScratchDir dir;
  const bytes object = ElfBuilder().build();
  dir.write("x.o", object);
  run_result r = run_tool({"--output-osabi", "Linux", "x.o"}, {.cwd = dir.path(), .closed = {0, 1, 2}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(changed_offsets(object, read_file(dir / "x.o")), offsets({7}));
}

// Two members of 64 bytes: member i's ELF header at data(i).
struct two_members {
  bytes archive;
  std::size_t data[2];
  two_members() {
    std::string a = "!<arch>\n";
    const char* names[2] = {"a.o/", "b.o/"};
    for (int i = 0; i < 2; ++i) {
      a += member_header(names[i], 64);
      data[i] = a.size();
      a += text(ElfBuilder().type(1).build());
    }
    archive.assign(a.begin(), a.end());
  }
};

TEST(FileSizeLimit, InsideTheSecondMembersHeaderLeavesItWhole) {
  two_members lib;
  ScratchDir dir;
  dir.write("lib.a", lib.archive);
  // Past the first member's header, inside the second's: its OSABI byte
  // could be written, its e_type could not.
  const long limit = static_cast<long>(lib.data[1] + 10);
  run_result r = run_tool({"--output-osabi", "Linux", "--output-type", "exec", "lib.a"},
                          {.cwd = dir.path(), .file_size_limit = limit});
  EXPECT_EQ(r.err, diag("lib.a(b.o): Failed to update ELF header: File too large\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(changed_offsets(lib.archive, read_file(dir / "lib.a")), offsets({lib.data[0] + 7, lib.data[0] + 16}));
}

TEST(FileSizeLimit, ZeroFromTheShellFailsEveryOperandWithAMessage) {
  ScratchDir dir;
  const bytes object = ElfBuilder().build();
  dir.write("a.o", object);
  dir.write("b.o", object);
  run_result r = run_program({"/bin/sh", "-c", "ulimit -f 0 && exec \"$0\" --output-osabi Linux a.o b.o",
                              tool_path()},
                             {.cwd = dir.path()});
  EXPECT_EQ(r.err, diag("a.o: Failed to update ELF header: File too large\n") +
                       diag("b.o: Failed to update ELF header: File too large\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "a.o"), object);
  EXPECT_EQ(read_file(dir / "b.o"), object);
}

// A feature-only run never writes the header, so the limit meets only a
// value that changes.
TEST(FileSizeLimit, ZeroFromTheShellMeetsOnlyTheFeatureValue) {
  struct {
    const char* what;
    std::uint32_t value;
    std::string err;
    int status;
  } const cases[] = {
      {"ValueAlreadySet", 1, "", 0},
      {"ValueThatChanges", 2, diag("f: Failed to update x86 feature property: File too large\n"), 1},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const bytes object = program_with_property(true, false, 62, 3, c.value);
    dir.write("f", object);
    run_result r = run_program({"/bin/sh", "-c", "ulimit -f 0 && exec \"$0\" --enable-x86-feature ibt f", tool_path()},
                               {.cwd = dir.path()});
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(read_file(dir / "f"), object) << c.what;
  }
}

}  // namespace
