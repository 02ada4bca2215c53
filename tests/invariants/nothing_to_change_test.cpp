// A run with nothing to change writes nothing: every file that already
// holds every requested value keeps its bytes and its modification time, so
// that make rebuilds nothing that depends on it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"

using namespace harness;

namespace {

// A long-past modification time, set before the run.
constexpr struct timespec long_ago = {978307200, 123456789};  // 2001-01-01

struct unchanged_case {
  const char* what;
  std::vector<std::string> args;  // the operand, "f", follows
  bytes file;
};

void PrintTo(const unchanged_case& c, std::ostream* os) { *os << c.what; }

bytes archive_of_linux_members() {
  std::string a = "!<arch>\n" + member("a.o/", text(ElfBuilder().osabi(3).build())) +
                  member("b.o/", text(ElfBuilder().osabi(3).type(3).build()));
  return bytes(a.begin(), a.end());
}

const unchanged_case unchanged_cases[] = {
    {"ObjectThatHoldsEveryValue", {"--output-osabi", "Linux", "--output-type", "exec"},
     ElfBuilder().osabi(3).build()},
    {"ObjectWithTheOutputMachine", {"--output-mach", "x86_64", "--output-osabi", "Linux"}, ElfBuilder().build()},
    {"ArchiveWhoseMembersHoldTheValue", {"--output-osabi", "Linux"}, archive_of_linux_members()},
    {"FeatureThatIsAlreadySet", {"--enable-x86-feature", "ibt"}, program_with_property(true, false, 62, 3, 3)},
    {"FeatureThatIsAlreadyClear", {"--disable-x86-feature", "shstk"}, program_with_property(true, false, 62, 3, 1)},
};

class NothingToChange : public testing::TestWithParam<unchanged_case> {};

TEST_P(NothingToChange, KeepsTheFileAndItsModificationTime) {
  const unchanged_case& c = GetParam();
  ScratchDir dir;
  dir.write("f", c.file);
  const struct timespec times[2] = {long_ago, long_ago};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  std::vector<std::string> args = c.args;
  args.push_back("f");

  run_result r = run_tool(args, {.cwd = dir.path()});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(changed_offsets(c.file, read_file(dir / "f")), std::vector<std::size_t>{});
  struct stat st;
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, long_ago.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, long_ago.tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(Files, NothingToChange, testing::ValuesIn(unchanged_cases),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
