// --show: one line per object on standard output, read back here with
// readelf; the edit options that make it a preview; the messages for objects
// it cannot read, which are the edit's; and that it only ever reads: a
// file the user may only read is shown, and a system-call trace holds no
// open for writing and no write but to standard output and error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "readelf.h"

using namespace harness;
namespace fs = std::filesystem;

namespace {

// Checks for the usage text compare this first line and leave the rest open.
const std::string usage_start = "Usage: hdrmend <option(s)> elffile(s)\n";

// One sample header and the line expected for it. `line` leaves out the "obj: " in front and the
// line feed at the end, both of which the test adds.
struct header_case {
  const char* what;
  ElfBuilder object;
  std::string line;  // what follows "obj: "
};

// gtest finds this overload by argument-dependent lookup and prints the row's name in a failure
// message, where it would otherwise dump the bytes of the struct.
void PrintTo(const header_case& c, std::ostream* os) { *os << c.what; }

// Each row states only what differs from the builder's defaults, which the first row shows bare. A
// value with a keyword is expected as that word and any other as its decimal number: machine(3)
// gives "i386", machine(21) gives "21".
const header_case header_cases[] = {
    {"Elf64LsbExecutable", ElfBuilder(), "ELF64 LSB, machine x86_64, type exec, osabi none, abiversion 0"},
    {"Elf32LsbRelocatable", ElfBuilder().elf32().machine(3).type(1),
     "ELF32 LSB, machine i386, type rel, osabi none, abiversion 0"},
    {"Elf64MsbMachineWithoutKeyword", ElfBuilder().big_endian().machine(21).type(3),
     "ELF64 MSB, machine 21, type dyn, osabi none, abiversion 0"},
    {"Elf32MsbTypeWithoutKeyword", ElfBuilder().elf32().big_endian().machine(2).type(4).abiversion(1),
     "ELF32 MSB, machine 2, type 4, osabi none, abiversion 1"},
    {"OsabiThreeIsLinux", ElfBuilder().osabi(3), "ELF64 LSB, machine x86_64, type exec, osabi Linux, abiversion 0"},
    {"OsabiWithoutKeyword", ElfBuilder().osabi(4).type(3),
     "ELF64 LSB, machine x86_64, type dyn, osabi 4, abiversion 0"},
    {"LargestValues", ElfBuilder().machine(9999).osabi(255).abiversion(255),
     "ELF64 LSB, machine 9999, type exec, osabi 255, abiversion 255"},
    {"IamcuNetBsd", ElfBuilder().elf32().machine(6).osabi(2),
     "ELF32 LSB, machine iamcu, type exec, osabi NetBSD, abiversion 0"},
    {"L1omFenixOs", ElfBuilder().machine(180).type(3).osabi(16),
     "ELF64 LSB, machine l1om, type dyn, osabi FenixOS, abiversion 0"},
    {"K1omOfNoType", ElfBuilder().big_endian().machine(181).type(0).osabi(9),
     "ELF64 MSB, machine k1om, type none, osabi FreeBSD, abiversion 0"},
    {"MachineNone", ElfBuilder().elf32().machine(0).type(1), "ELF32 LSB, machine none, type rel, osabi none, abiversion 0"},
    // Every data encoding but MSB is read as LSB, by the tool as by readelf.
    {"DataNoneReadsAsLsb", ElfBuilder().data_encoding(0).type(3),
     "ELF64 LSB, machine x86_64, type dyn, osabi none, abiversion 0"},
    {"DataThreeReadsAsLsb", ElfBuilder().elf32().data_encoding(3).machine(3),
     "ELF32 LSB, machine i386, type exec, osabi none, abiversion 0"},
};

class ShowHeader : public testing::TestWithParam<header_case> {};

// The line is checked twice, against the text in the table and against one derived from readelf's
// reading of the same file, so a wrong table row and a wrong reading of the header both show up.
TEST_P(ShowHeader, NamesEachValueByItsKeywordOrNumber) {
  if (access(readelf_path, X_OK) != 0) GTEST_SKIP() << "needs readelf";
  const header_case& c = GetParam();
  ScratchDir dir;
  // The test parameter is const and shared, so the size is set on a copy.
  ElfBuilder object = c.object;
  bytes before = object.size(100).build();
  dir.write("obj", before);
  run_result r = run_tool({"--show", "obj"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, "obj: " + c.line + "\n");
  EXPECT_EQ(r.out, readelf_show_line(dir / "obj", "obj"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The whole content is compared, since showing an object must not alter a byte of it.
  EXPECT_EQ(read_file(dir / "obj"), before);
}

// The row's name becomes part of the test's name. gtest wants these names unique and made of
// letters, digits and underscores, so a new row needs a `what` of that kind.
INSTANTIATE_TEST_SUITE_P(Cases, ShowHeader, testing::ValuesIn(header_cases),
                         [](const auto& info) { return std::string(info.param.what); });

// What --show cannot read, the edit cannot either, and both say so in the
// same words; --show prints no line for it.
TEST(Show, ObjectsItCannotReadGetTheEditsMessages) {
  ScratchDir dir;
  // An ELF64 header is 64 bytes long. Cut to 40, the file still has its whole 16-byte
  // identification, but the header fields after it are incomplete.
  bytes short_header = ElfBuilder().build();
  short_header.resize(40);
  // The contents fail in different ways: too short for the 4-byte magic ("tiny"), no magic at all
  // ("text"), the magic with too little behind it, and complete headers with a class or version
  // byte outside the defined values.
  const std::pair<std::string, bytes> files[] = {
      {"short_header", short_header},
      {"text", bytes{'n', 'o', ' ', 'o', 'b', 'j', 'e', 'c', 't', '\n'}},
      {"magic_only", bytes{0x7f, 'E', 'L', 'F', 2, 1, 1, 0}},
      {"class_three", ElfBuilder().ei_class(3).build()},
      {"version_zero", ElfBuilder().ei_version(0).build()},
      {"version_two", ElfBuilder().elf32().ei_version(2).build()},
      {"tiny", bytes{0x7f, 'E', 'L'}},
  };
  for (const auto& [name, content] : files) dir.write(name, content);
  fs::create_directory(dir / "directory");

  // The last two names have no entry in `files`: "directory" was created just above, and "missing"
  // is never created.
  for (const std::string name : {"short_header", "text", "magic_only", "class_three", "version_zero", "version_two",
                                 "tiny", "directory", "missing"}) {
    // The edit's own message serves as the expected text, so the wording isn't repeated here for
    // each name.
    run_result edit = run_tool({"--output-osabi", "Linux", name}, {.cwd = dir.path()});
    run_result show = run_tool({"--show", name}, {.cwd = dir.path()});
    // Without this check, two runs that both said nothing would count as agreeing.
    ASSERT_NE(edit.err, "") << name;
    EXPECT_EQ(show.err, edit.err) << name;
    EXPECT_EQ(show.out, "") << name;
    EXPECT_EQ(show.status, 1) << name;
  }
  // The loop only compares the two modes with each other and would accept the same wrong wording
  // in both; this pins one message literally.
  EXPECT_EQ(run_tool({"--show", "version_zero"}, {.cwd = dir.path()}).err,
            diag("version_zero: Unsupported EI_VERSION: 0 is not 1\n"));
  // By now each file has been through an edit as well as a show, so this also covers that a
  // refused edit leaves the file alone.
  for (const auto& [name, content] : files) EXPECT_EQ(read_file(dir / name), content) << name;
}

TEST(Show, OperandsInOrderAndAFailureDoesNotStopTheOthers) {
  ScratchDir dir;
  dir.write("one", ElfBuilder().build());
  dir.write("three", ElfBuilder().elf32().machine(3).build());
  // "--show" comes after the first operand and still applies to it. "two" does not exist, and
  // "one" is given twice to see that a repeated operand gets a line each time.
  run_result r = run_tool({"one", "--show", "two", "three", "one"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out,
            "one: ELF64 LSB, machine x86_64, type exec, osabi none, abiversion 0\n"
            "three: ELF32 LSB, machine i386, type exec, osabi none, abiversion 0\n"
            "one: ELF64 LSB, machine x86_64, type exec, osabi none, abiversion 0\n");
  EXPECT_EQ(r.err, diag("'two': No such file\n"));
  // The failure on "two" decides the exit status even though the operands after it succeed.
  EXPECT_EQ(r.status, 1);
}

TEST(Show, ResponseFilesWorkAsForAnEdit) {
  ScratchDir dir;
  dir.write("obj", ElfBuilder().osabi(3).build());
  // The line feed and the blank after it act as one separator, so the file yields the two
  // arguments "--show" and "obj".
  dir.write("args", "--show\n obj\n");
  run_result r = run_tool({"@args"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, "obj: ELF64 LSB, machine x86_64, type exec, osabi Linux, abiversion 0\n");
  EXPECT_EQ(r.status, 0);
}

// Standard output that cannot take what the run writes there, because it
// is full or because the tool was started with it closed (and wrote into
// the /dev/null put in its place), makes the run fail with a message.
struct lost_output_case {
  const char* what;
  // ">/dev/full" makes writes fail for lack of space; ">&-" starts the tool with descriptor 1
  // closed.
  std::string redirection;  // of the shell's exec
  std::vector<std::string> args;
  std::string err;
  int status;
};

void PrintTo(const lost_output_case& c, std::ostream* os) { *os << c.what; }

const std::string lost = diag("Failed to write to standard output\n");

const lost_output_case lost_output_cases[] = {
    {"ShowIntoAFullDevice", ">/dev/full", {"--show", "obj"}, lost, 1},
    {"ShowIntoAClosedOutput", ">&-", {"--show", "obj"}, lost, 1},
    {"HelpIntoAFullDevice", ">/dev/full", {"--help"}, lost, 1},
    {"HelpIntoAClosedOutput", ">&-", {"--help"}, lost, 1},
    {"VersionIntoAFullDevice", ">/dev/full", {"--version"}, lost, 1},
    {"VersionIntoAClosedOutput", ">&-", {"-v"}, lost, 1},
    // Nothing was to be written: only the operand's own failure.
    {"ShowWithoutALineIntoAClosedOutput", ">&-", {"--show", "missing"}, diag("'missing': No such file\n"), 1},
    // An edit writes nothing to standard output.
    {"EditWithAClosedOutput", ">&-", {"--output-osabi", "Linux", "obj"}, "", 0},
};

class LostOutput : public testing::TestWithParam<lost_output_case> {};

TEST_P(LostOutput, IsAFailure) {
  const lost_output_case& c = GetParam();
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "needs /dev/full";
  ScratchDir dir;
  dir.write("obj", ElfBuilder().build());
  // With "sh -c", the first argument after the script becomes $0 and the rest become "$@", so the
  // tool's path and arguments need no quoting of their own. Because exec replaces the shell, the
  // status that comes back is the tool's.
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" " + c.redirection, tool_path()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  run_result r = run_program(argv, {.cwd = dir.path()});
  // r.out isn't compared, because the redirection takes standard output away from the test.
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(StandardOutput, LostOutput, testing::ValuesIn(lost_output_cases),
                         [](const auto& info) { return std::string(info.param.what); });

// One command line and its outcome. The upper-case words in `args`, `out` and `err` are
// placeholders that the test resolves; other text is passed on or compared as it stands.
struct option_case {
  const char* what;
  std::vector<std::string> args;  // "OBJ" stands for the sample object
  std::string out;                // "LINE": the sample's line; "USAGE", "VERSION": the start of those texts
  std::string err;                // "USAGE": the usage text
  int status;
  // The default 0 is the sample's own value, so a row that leaves it out expects an unchanged
  // file.
  int byte7 = 0;                  // the sample's EI_OSABI afterwards
};

void PrintTo(const option_case& c, std::ostream* os) { *os << c.what; }

// The sample's line with the fields an edit would leave.
std::string line_with(const std::string& machine, const std::string& type, const std::string& osabi,
                      const std::string& abiversion) {
  // Class and data encoding are fixed to the sample's. For example, line_with("x86_64", "dyn",
  // "none", "0") gives "obj: ELF64 LSB, machine x86_64, type dyn, osabi none, abiversion 0" and a
  // line feed.
  return "obj: ELF64 LSB, machine " + machine + ", type " + type + ", osabi " + osabi + ", abiversion " + abiversion +
         "\n";
}

// With an edit's options --show previews the edit: the line shows what the
// edit would leave, and the file keeps every byte.
const option_case option_cases[] = {
    {"ShowAlone", {"--show", "OBJ"}, "LINE", "", 0},
    {"ShowTwice", {"--show", "OBJ", "--show"}, "LINE", "", 0},
    {"S", {"--s", "OBJ"}, "LINE", "", 0},
    {"Sh", {"--sh", "OBJ"}, "LINE", "", 0},
    {"Sho", {"--sho", "OBJ"}, "LINE", "", 0},
    {"NoOperand", {"--show"}, "", "USAGE", 1},
    {"HelpAfterShow", {"--show", "-h", "OBJ"}, "USAGE", "", 0},
    {"HelpInAPreview", {"--show", "--output-osabi", "Linux", "--help", "OBJ"}, "USAGE", "", 0},
    {"VersionAfterShow", {"--show", "--version", "OBJ"}, "VERSION", "", 0},
    {"KeywordErrorComesFirst", {"--show", "--output-mach", "sparc", "OBJ"}, "", diag("Unknown machine type: sparc\n"), 1},
    {"InputMachAloneSelects", {"--show", "--input-mach", "x86_64", "OBJ"}, "LINE", "", 0},
    {"InputMachAloneRefuses", {"--show", "--input-mach", "l1om", "OBJ"}, "", diag("obj: Unmatched e_machine: 62 is not 180\n"), 1},
    {"OutputMachGetsTheEditsRefusal", {"--output-mach", "i386", "--show", "OBJ"}, "",
     diag("obj: Unmatched output EI_CLASS: 2 is not 1\n"), 1},
    {"InputTypeAlone", {"--show", "--input-type", "exec", "OBJ"}, "LINE", "", 0},
    {"InputTypeAloneRefuses", {"--show", "--input-type", "dyn", "OBJ"}, "", diag("obj: Unmatched e_type: 2 is not 3\n"), 1},
    {"OutputType", {"--show", "--output-type=dyn", "OBJ"}, line_with("x86_64", "dyn", "none", "0"), "", 0},
    {"InputOsabiAlone", {"--show", "--input-osabi", "none", "OBJ"}, "LINE", "", 0},
    {"OutputOsabi", {"--show", "--output-osabi", "Linux", "OBJ"}, line_with("x86_64", "exec", "Linux", "0"), "", 0},
    {"InputAbiversionAlone", {"--show", "--input-abiversion", "0", "OBJ"}, "LINE", "", 0},
    {"OutputAbiversion", {"--show", "--output-abiversion", "2", "OBJ"}, line_with("x86_64", "exec", "none", "2"), "", 0},
    {"EnableFeatureWithoutProperty", {"--show", "--enable-x86-feature", "ibt", "OBJ"}, "LINE", "", 0},
    {"DisableFeatureWithoutProperty", {"OBJ", "--disable-x86-feature", "ibt", "--show"}, "LINE", "", 0},
    {"AbbreviatedOptions", {"--sh", "--output-os=Linux", "OBJ"}, line_with("x86_64", "exec", "Linux", "0"), "", 0},
    {"InputAndOutput", {"--input-type", "exec", "--show", "--output-osabi", "Linux", "OBJ"},
     line_with("x86_64", "exec", "Linux", "0"), "", 0},
    // The abbreviations that worked before --show came still work.
    {"HAbbreviatesHelp", {"--h"}, "USAGE", "", 0},
    {"VAbbreviatesVersion", {"--v"}, "VERSION", "", 0},
    {"EAbbreviatesEnable", {"--e", "ibt", "OBJ"}, "", "", 0},
    {"DAbbreviatesDisable", {"--d=shstk", "OBJ"}, "", "", 0},
    {"OutputOsAbbreviatesOutputOsabi", {"--output-os", "Linux", "OBJ"}, "", "", 0, 3},
    {"IStaysAmbiguous", {"--i", "x86_64", "OBJ"}, "", "USAGE", 1},
    {"OStaysAmbiguous", {"--o", "x86_64", "OBJ"}, "", "USAGE", 1},
};

class ShowOptions : public testing::TestWithParam<option_case> {};

TEST_P(ShowOptions, ActAsDocumented) {
  const option_case& c = GetParam();
  ScratchDir dir;
  bytes before = ElfBuilder().size(80).build();
  dir.write("obj", before);
  std::vector<std::string> args;
  // Only an argument that is exactly "OBJ" is replaced.
  for (const auto& a : c.args) args.push_back(a == "OBJ" ? "obj" : a);
  run_result r = run_tool(args, {.cwd = dir.path()});

  if (c.out == "LINE") {
    EXPECT_EQ(r.out, "obj: ELF64 LSB, machine x86_64, type exec, osabi none, abiversion 0\n");
  } else if (c.out == "USAGE") {
    // substr cuts at the end of a shorter text instead of throwing, so missing output fails as a
    // plain mismatch.
    EXPECT_EQ(r.out.substr(0, usage_start.size()), usage_start);
  } else if (c.out == "VERSION") {
    // 14 is the length of the expected start including its final blank; the text after it is not
    // compared.
    EXPECT_EQ(r.out.substr(0, 14), "Varlo hdrmend ");
  } else {
    EXPECT_EQ(r.out, c.out);
  }
  if (c.err == "USAGE") {
    // The usage text may start anywhere in standard error, so a complaint about the option may
    // precede it. Rows expecting "USAGE" here also require that no "Error:" appears.
    std::size_t at = r.err.find(usage_start);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(r.status, c.status);
  // The feature options find no property to change in the sample.
  bytes expected = before;
  // Offset 7 is EI_OSABI. For a preview the byte stays 0, so the comparison demands an untouched
  // file; for "--output-os Linux" without --show it becomes 3 and every other byte must still
  // match.
  expected[7] = static_cast<unsigned char>(c.byte7);
  EXPECT_EQ(read_file(dir / "obj"), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShowOptions, testing::ValuesIn(option_cases),
                         [](const auto& info) { return std::string(info.param.what); });

// Objects made by the system's compiler and archiver, every file readable
// only: a relocatable object, a shared object with an x86 feature property,
// an ordinary archive and a thin archive holding a member file and the
// ordinary archive (nested members). The lines expected are readelf's,
// names included.
class ReadOnlyShow : public testing::Test {
 protected:
  // The order matters: the files are built first, readelf's lines are collected next, and only
  // then are the permissions lowered and the contents recorded. A skip here also keeps the test
  // body from running.
  void SetUp() override {
    for (const char* tool : {"/usr/bin/cc", "/usr/bin/ar", readelf_path})
      if (access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool;
    dir.write("a.c", "int a(int x) { return x + 1; }\n");
    dir.write("b.c", "int b(int x) { return x * 3; }\n");
    run({"/usr/bin/cc", "-c", "-o", "a.o", "a.c"});
    // The name is longer than the 16-byte name field of an archive member header, so the archive
    // has to keep it in its table of long names.
    run({"/usr/bin/cc", "-c", "-o", "member_with_a_long_name.o", "b.c"});
    // The two linker options mark the library with both the IBT and the SHSTK feature, which one
    // of the tests relies on finding in the expected lines.
    run({"/usr/bin/cc", "-shared", "-fPIC", "-fcf-protection=full", "-Wl,-z,ibt", "-Wl,-z,shstk", "-o", "libb.so",
         "b.c"});
    fs::create_directory(dir / "sub");
    run({"/usr/bin/ar", "rc", "sub/libx.a", "a.o", "member_with_a_long_name.o"});
    // "T" makes a thin archive, which stores paths to its members instead of their contents. a.o
    // and sub/libx.a must therefore stay where they are for libt.a to be readable.
    run({"/usr/bin/ar", "rcT", "libt.a", "a.o", "sub/libx.a"});

    for (const std::string& operand : operands) {
      std::vector<readelf_header> headers = readelf_headers(operand, dir.path());
      for (const readelf_header& h : headers) {
        // A header without a file name belongs to the operand itself; otherwise readelf's name for
        // the archive member is used, as in "libt.a[sub/libx.a(member_with_a_long_name.o)]".
        std::string name = h.file.empty() ? operand : h.file;
        expected += h.file.empty() ? readelf_show_line(dir / operand, operand) : name + ": " + h.text + "\n";
      }
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      // Directories become 0755, so that another user can pass through them while the owner can
      // still remove their contents. Files become 0444.
      fs::permissions(entry.path(), entry.is_directory() ? fs::perms::owner_all | fs::perms::group_read |
                                                               fs::perms::group_exec | fs::perms::others_read |
                                                               fs::perms::others_exec
                                                         : fs::perms::owner_read | fs::perms::group_read |
                                                               fs::perms::others_read);
      if (entry.is_regular_file()) before[entry.path()] = read_file(entry.path());
    }
    // The recursive iterator yields what is inside the directory but not the directory itself, so
    // its permissions are set separately.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  }

  void run(const std::vector<std::string>& argv) {
    run_result r = run_program(argv, {.cwd = dir.path()});
    // ASSERT_EQ needs a function returning void and leaves only this helper, so SetUp carries on
    // after a failed command; gtest then doesn't run the test body.
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  }

  // The operands follow in the order in which SetUp collected the expected lines, which the
  // comparison of the whole output depends on.
  std::vector<std::string> args() const {
    std::vector<std::string> a{"--show"};
    a.insert(a.end(), operands.begin(), operands.end());
    return a;
  }

  void expect_unchanged() {
    // This covers every regular file recorded in SetUp, including the sources and the members that
    // the thin archive refers to.
    for (const auto& [path, content] : before) EXPECT_EQ(read_file(path), content) << path;
  }

  ScratchDir dir;
  const std::vector<std::string> operands{"a.o", "libb.so", "sub/libx.a", "libt.a"};
  std::string expected;
  std::map<fs::path, bytes> before;
};

TEST_F(ReadOnlyShow, FilesTheUserMayOnlyReadAreShown) {
  // The expected text comes from readelf at run time, so these checks make sure the samples really
  // contain the intended cases. The 7 lines are one for a.o, one for libb.so, two for sub/libx.a
  // and three for libt.a.
  ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 7) << expected;
  ASSERT_NE(expected.find("libt.a[sub/libx.a(member_with_a_long_name.o)]: ELF64"), std::string::npos) << expected;
  ASSERT_NE(expected.find(", x86 features ibt shstk\n"), std::string::npos) << expected;
  // Root is not held back by permission bits, so the read-only modes mean something only when the
  // tool runs as an ordinary user.
  run_result r = run_tool(args(), {.cwd = dir.path(), .as_nobody = true});
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  expect_unchanged();
}

TEST_F(ReadOnlyShow, TraceHoldsNoOpenForWritingAndNoWriteToAFile) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  // The log lies beside the scratch directory, not in it, so it doesn't mix with the sample files;
  // it has to be removed separately below.
  fs::path log = dir.path().parent_path() / (dir.path().filename().string() + ".trace");
  // "-o" keeps the trace out of the tool's standard error, and the list limits it to calls that
  // open, write, resize, rename or remove files.
  std::vector<std::string> argv{"/usr/bin/strace", "-o", log.string(), "-e",
                                "trace=open,openat,creat,write,writev,pwrite64,pwritev,truncate,ftruncate,rename,"
                                "renameat,renameat2,unlink,unlinkat",
                                tool_path()};
  for (const std::string& a : args()) argv.push_back(a);
  // LeakSanitizer cannot run under ptrace.
  run_result r = run_program(argv, {.cwd = dir.path(), .env = {"ASAN_OPTIONS=detect_leaks=0"}});
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 0) << r.err;

  std::ifstream in(log);
  // Group 3 is the path and group 4 the flags: openat(AT_FDCWD, "a.o", O_RDONLY|O_CLOEXEC) gives
  // "a.o" and "O_RDONLY|O_CLOEXEC". The raw string needs its "re" delimiter because the pattern
  // itself contains a parenthesis followed by a quote, which would otherwise end it.
  const std::regex open_re(R"re(^(open|openat)\((AT_FDCWD, )?"([^"]*)", ([A-Z_|]+)[,)])re");
  const std::regex write_re(R"(^(write|writev|pwrite64|pwritev)\((\d+),)");
  const std::regex changes_re(R"(^(creat|truncate|ftruncate|rename|renameat|renameat2|unlink|unlinkat)\()");
  std::set<std::string> opened;
  int writes = 0;
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, open_re)) {
      opened.insert(m[3]);
      // rfind with position 0 matches only at the start, so O_WRONLY and O_RDWR fail here. O_CREAT
      // and O_TRUNC are checked separately because they can accompany O_RDONLY and still change
      // the file system.
      EXPECT_EQ(m[4].str().rfind("O_RDONLY", 0), 0u) << line;
      EXPECT_EQ(m[4].str().find("O_CREAT"), std::string::npos) << line;
      EXPECT_EQ(m[4].str().find("O_TRUNC"), std::string::npos) << line;
    } else if (std::regex_search(line, m, write_re)) {
      ++writes;
      // Descriptors 1 and 2 are standard output and standard error.
      EXPECT_TRUE(m[2] == "1" || m[2] == "2") << line;
    } else {
      // Other lines, such as strace's closing note about the exit, are accepted as long as they
      // don't start with one of these calls.
      EXPECT_FALSE(std::regex_search(line, changes_re)) << line;
    }
  }
  fs::remove(log);
  // The trace saw the operands, the member file and the nested archive.
  for (const char* path : {"a.o", "libb.so", "sub/libx.a", "libt.a"}) EXPECT_TRUE(opened.count(path)) << path;
  // With no write line matched, the descriptor check above would never have run.
  EXPECT_GT(writes, 0);
  expect_unchanged();
}

}  // namespace
