// The per-operand checks of the driver and the exit status of a run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "harness.h"

using namespace harness;
namespace fs = std::filesystem;

namespace {

bytes object() { return ElfBuilder().size(128).build(); }

TEST(Operands, MissingOperandDoesNotStopTheOthers) {
  ScratchDir dir;
  dir.write("one.o", object());
  dir.write("three.o", object());
  run_result r = run_tool({"--output-osabi", "FreeBSD", "one.o", "two.o", "three.o"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, diag("'two.o': No such file\n"));
  EXPECT_EQ(read_file(dir / "one.o")[7], 9);
  EXPECT_EQ(read_file(dir / "three.o")[7], 9);
}

struct operand_case {
  const char* what;
  std::string err;  // with NAME for the operand
};

TEST(Operands, UnusableOperandsAreReported) {
  ScratchDir dir;
  fs::create_directory(dir / "subdir");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
  dir.write("plain.o", object());
  dir.write("readonly.o", object());
  fs::permissions(dir / "readonly.o", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir.path(), fs::perms::all);

  const std::pair<std::string, std::string> table[] = {
      {"subdir", diag("'subdir' is not an ordinary file\n")},
      {"pipe", diag("'pipe' is not an ordinary file\n")},
      {"plain.o/inner", diag("Could not locate 'plain.o/inner'.  System error message: Not a directory\n")},
      {"readonly.o", diag("Input file 'readonly.o' is not readable\n")},
  };
  for (const auto& [name, err] : table) {
    // Drop root's privileges so that a file without write permission is
    // one the tool really cannot open for update.
    run_result r = run_tool({"--output-osabi", "Linux", name}, {.cwd = dir.path(), .as_nobody = true});
    EXPECT_EQ(r.err, err) << name;
    EXPECT_EQ(r.status, 1) << name;
  }
  EXPECT_EQ(read_file(dir / "readonly.o"), object());
}

TEST(Operands, FilesShorterThanTheMagicAreReported) {
  ScratchDir dir;
  for (std::size_t n = 0; n < 8; ++n) {
    bytes b = object();
    b.resize(n);
    std::string name = "short" + std::to_string(n);
    dir.write(name, b);
    run_result r = run_tool({"--output-osabi", "Linux", name}, {.cwd = dir.path()});
    EXPECT_EQ(r.err, diag(name + ": Failed to read file's magic number\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / name), b);
  }
}

TEST(Operands, SymbolicLinkEditsTheFileItNames) {
  ScratchDir dir;
  dir.write("real.o", object());
  fs::create_symlink("real.o", dir / "link.o");
  run_result r = run_tool({"--output-abiversion", "4", "link.o"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::is_symlink(dir / "link.o"));
  bytes expected = object();
  expected[8] = 4;
  EXPECT_EQ(read_file(dir / "real.o"), expected);
}

TEST(Operands, DashIsAFileNameAndDoubleDashEndsOptions) {
  ScratchDir dir;
  dir.write("-", object());
  dir.write("--output-osabi", object());
  run_result r = run_tool({"--output-osabi", "AROS", "-", "--", "--output-osabi"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "-")[7], 15);
  EXPECT_EQ(read_file(dir / "--output-osabi")[7], 15);
}

// The operand is a regular file when its name is checked and a symbolic
// link to something else when it is opened (the fault library swaps it in
// between): the file opened is the one judged, and it is neither read nor
// written. Read, /dev/zero would give "Failed to read ELF header" and a
// FIFO "Failed to read file's magic number".
TEST(Operands, FileSwappedInBeforeTheOpenIsJudgedByWhatWasOpened) {
  SKIP_WHEN_SANITIZED();
  ScratchDir dir;
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
  for (const std::string& target : {std::string("/dev/zero"), (dir / "pipe").string()}) {
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--output-osabi", "FreeBSD"}, {"--enable-x86-feature", "ibt"}, {"--show"}}) {
      dir.write("obj", object());
      std::vector<std::string> args = options;
      args.push_back("obj");
      run_result r = run_tool(args, {.cwd = dir.path(),
                                     .env = {"HDRMEND_SWAP_AT_OPEN=obj=" + target},
                                     .preload = {fault_library_path()}});
      EXPECT_EQ(r.err, diag("'obj' is not an ordinary file\n")) << target << ' ' << options[0];
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(fs::is_symlink(dir / "obj"));
    }
  }
}

TEST(Operands, ExitStatusIsTheOrOfTheOperands) {
  ScratchDir dir;
  dir.write("good.o", object());
  run_result ok = run_tool({"--output-osabi", "Linux", "good.o", "good.o"}, {.cwd = dir.path()});
  EXPECT_EQ(ok.status, 0);
  run_result bad = run_tool({"--output-osabi", "Linux", "good.o", "nothing"}, {.cwd = dir.path()});
  EXPECT_EQ(bad.status, 1);
}

}  // namespace
