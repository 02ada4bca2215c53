// The per-operand checks of the driver and the exit status of a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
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
      {"readonly.o", diag("'readonly.o': Cannot open for update: Permission denied\n")},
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

// Sets or clears the immutable flag of `path`; the system's reason when it
// cannot (no CAP_LINUX_IMMUTABLE, a file system without the flag).
std::optional<std::string> set_immutable(const fs::path& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  int why = errno;
  close(fd);
  if (done) return std::nullopt;
  return std::strerror(why);
}

// A file the tool may read but cannot open for update, made one way of
// each the system has, and taken down again when the test ends.
struct unwritable_file {
  ScratchDir dir;
  run_options how{.cwd = dir.path()};
  std::optional<TmpfsMount> mount;
  std::optional<fs::path> immutable;
  bytes before = ElfBuilder().size(128).osabi(9).build();  // FreeBSD

  ~unwritable_file() {
    if (immutable) set_immutable(*immutable, false);
  }
};

struct unwritable_case {
  const char* name;
  const char* reason;  // the system's words for the failed open
  // Makes "obj.o" in the file's working directory; the reason the system
  // cannot give such a file here, or none.
  std::optional<std::string> (*make)(unwritable_file&);
};

const unwritable_case unwritable_cases[] = {
    {"NoWritePermission", "Permission denied",
     [](unwritable_file& f) -> std::optional<std::string> {
       // Root ignores the mode: the tool runs without root's privileges.
       f.dir.write("obj.o", f.before);
       fs::permissions(f.dir / "obj.o", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       fs::permissions(f.dir.path(), fs::perms::all);
       f.how.as_nobody = true;
       return std::nullopt;
     }},
    {"ReadOnlyMount", "Read-only file system",
     [](unwritable_file& f) -> std::optional<std::string> {
       f.how.cwd = f.dir / "ro";
       f.mount.emplace(f.how.cwd, "size=64k");
       if (!f.mount->mounted()) return f.mount->why();
       write_file(f.how.cwd / "obj.o", f.before);
       if (mount(nullptr, f.how.cwd.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
         return std::string("cannot remount read-only: ") + std::strerror(errno);
       return std::nullopt;
     }},
    {"ImmutableFile", "Operation not permitted",
     [](unwritable_file& f) -> std::optional<std::string> {
       f.dir.write("obj.o", f.before);
       if (auto why = set_immutable(f.dir / "obj.o", true)) return "cannot make a file immutable: " + *why;
       f.immutable = f.dir / "obj.o";
       return std::nullopt;
     }},
    {"RunningProgram", "Text file busy",
     [](unwritable_file& f) -> std::optional<std::string> {
       // The tool itself runs while it opens the operand.
       f.before = read_file(tool_path());
       fs::create_symlink(tool_path(), f.dir / "obj.o");
       return std::nullopt;
     }},
};

void PrintTo(const unwritable_case& c, std::ostream* os) { *os << c.name; }

class UnwritableOperand : public testing::TestWithParam<unwritable_case> {};

// The message says which open failed and why; the file keeps every byte,
// and --show, which opens for reading only, still reads it.
TEST_P(UnwritableOperand, SaysWhyItCannotBeOpenedForUpdate) {
  unwritable_file f;
  if (auto why = GetParam().make(f)) GTEST_SKIP() << *why;
  // The OS/ABI check would refuse the tool's own file, were it ever opened.
  run_result r = run_tool({"--input-osabi", "FreeBSD", "--output-osabi", "Linux", "obj.o"}, f.how);
  EXPECT_EQ(r.err, diag(std::string("'obj.o': Cannot open for update: ") + GetParam().reason + "\n"));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(f.how.cwd / "obj.o"), f.before);

  run_result shown = run_tool({"--show", "obj.o"}, f.how);
  EXPECT_EQ(shown.err, "");
  EXPECT_EQ(shown.out.rfind("obj.o: ELF64 LSB, machine x86_64, type ", 0), 0u) << shown.out;
  EXPECT_EQ(shown.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Operands, UnwritableOperand, testing::ValuesIn(unwritable_cases),
                         [](const testing::TestParamInfo<unwritable_case>& info) { return info.param.name; });

// --show and the preview open for reading only, and a file that cannot be
// read at all is what their message says.
TEST(Operands, UnreadableFileIsReportedByShowAndPreview) {
  ScratchDir dir;
  dir.write("obj.o", object());
  fs::permissions(dir / "obj.o", fs::perms::owner_write);
  fs::permissions(dir.path(), fs::perms::all);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--show", "obj.o"}, {"--show", "--output-osabi", "Linux", "obj.o"}}) {
    run_result r = run_tool(args, {.cwd = dir.path(), .as_nobody = true});
    EXPECT_EQ(r.err, diag("Input file 'obj.o' is not readable\n")) << command_line(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
  run_result edit = run_tool({"--output-osabi", "Linux", "obj.o"}, {.cwd = dir.path(), .as_nobody = true});
  EXPECT_EQ(edit.err, diag("'obj.o': Cannot open for update: Permission denied\n"));
  EXPECT_EQ(read_file(dir / "obj.o"), object());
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
