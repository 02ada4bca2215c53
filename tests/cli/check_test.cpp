// --check: whether every object already holds what the options of an edit
// say. Each object that does not hold gets its --show line; the status is
// diff's: 0 every object holds, 1 some object does not, 2 trouble, a
// usage error included. Nothing is opened for writing, and no class rule
// applies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../archive/ar_builder.h"
#include "harness.h"
#include "property_program.h"

using namespace harness;
using cli_fixture::program;

namespace {

const std::string dyn64 = "ELF64 LSB, machine x86_64, type dyn, osabi ";

program with(std::optional<std::uint32_t> features, std::optional<std::uint32_t> isa,
             ElfBuilder header = ElfBuilder().type(3)) {
  return {header, features, isa};
}

struct check_case {
  const char* what;
  program object;
  std::vector<std::string> args;  // the options; the operand is "obj"
  bool holds;
  std::string line = "";  // the line of an object that does not hold, after "obj: "
};

void PrintTo(const check_case& c, std::ostream* os) { *os << c.what; }

const check_case check_cases[] = {
    // Header fields.
    {"OutputOsabiEqual", with(1, {}, ElfBuilder().type(3).osabi(3)), {"--output-osabi", "Linux"}, true},
    {"OutputOsabiDiffers", with(1, {}), {"--output-osabi", "Linux"}, false, dyn64 + "none, abiversion 0, x86 features ibt"},
    {"OutputMachineByNumber", with({}, {}), {"--output-mach", "62"}, true},
    {"OutputTypeDiffers", with({}, {}), {"--output-type", "exec"}, false, dyn64 + "none, abiversion 0"},
    {"OutputAbiversionDiffers", with({}, {}, ElfBuilder().type(3).abiversion(1)), {"--output-abiversion", "0"},
     false, dyn64 + "none, abiversion 1"},
    {"EveryFieldMustHold", with({}, {}, ElfBuilder().type(3).osabi(3)),
     {"--output-osabi", "Linux", "--output-type", "exec"}, false, dyn64 + "Linux, abiversion 0"},
    // Feature bits: set where enabled, clear where disabled; none without
    // the property.
    {"EnabledBitsSet", with(3, {}), {"--enable-x86-feature", "ibt", "--enable-x86-feature", "shstk"}, true},
    {"EnabledBitMissing", with(1, {}), {"--enable-x86-feature", "ibt", "--enable-x86-feature", "shstk"}, false,
     dyn64 + "none, abiversion 0, x86 features ibt"},
    {"EnabledBitWithoutProperty", with({}, 1), {"--enable-x86-feature", "ibt"}, false,
     dyn64 + "none, abiversion 0, x86 isa needed baseline"},
    {"EnabledBitInAZeroValue", with(0, {}), {"--enable-x86-feature", "ibt"}, false,
     dyn64 + "none, abiversion 0, x86 features none"},
    {"DisabledBitClear", with(2, {}), {"--disable-x86-feature", "ibt"}, true},
    {"DisabledBitSet", with(3, {}), {"--disable-x86-feature", "ibt"}, false,
     dyn64 + "none, abiversion 0, x86 features ibt shstk"},
    {"DisabledBitWithoutProperty", with({}, {}), {"--disable-x86-feature", "lam_u57"}, true},
    {"EnabledAndDisabled", with(2 | 4, {}), {"--enable-x86-feature", "shstk", "--disable-x86-feature", "ibt"}, true},
    {"LastOptionForABitCounts", with(1, {}), {"--disable-x86-feature", "ibt", "--enable-x86-feature", "ibt"}, true},
    {"BitsWithoutKeywordAreNotAsked", with(0x10 | 1, {}), {"--enable-x86-feature", "ibt"}, true},
    // ISA levels: met when the object needs no level above the one given.
    {"NeedsLessThanTheLevel", with({}, 1), {"--x86-isa-needed", "v2"}, true},
    {"NeedsTheLevel", with({}, 3), {"--x86-isa-needed", "v2"}, true},
    {"NeedsOnlyTheLevelBit", with({}, 2), {"--x86-isa-needed", "v2"}, true},
    {"NeedsMoreThanTheLevel", with({}, 7), {"--x86-isa-needed", "v2"}, false,
     dyn64 + "none, abiversion 0, x86 isa needed baseline v2 v3"},
    {"NeedsV4OfV3", with({}, 8), {"--x86-isa-needed", "x86-64-v3"}, false,
     dyn64 + "none, abiversion 0, x86 isa needed v4"},
    {"NeedsALevelWithoutKeyword", with({}, 0x10), {"--x86-isa-needed", "v4"}, false,
     dyn64 + "none, abiversion 0, x86 isa needed 0x10"},
    {"NeedsNothingWithoutProperty", with(3, {}), {"--x86-isa-needed", "baseline"}, true},
    {"LevelAndFeatures", with(3, 3), {"--x86-isa-needed", "v3", "--enable-x86-feature", "shstk"}, true},
    // Every type of an i386 or x86-64 object is asked; one without notes
    // (a core file) has no property.
    {"CoreFileHasNoProperty", with(3, {}, ElfBuilder().type(4)), {"--enable-x86-feature", "ibt"}, false,
     "ELF64 LSB, machine x86_64, type 4, osabi none, abiversion 0"},
    {"Elf32I386Program", with(3, 1, ElfBuilder().elf32().machine(3).type(3)), {"--enable-x86-feature", "shstk"},
     true},
    {"Elf64MsbProgram", with(1, {}, ElfBuilder().big_endian().type(2)), {"--disable-x86-feature", "shstk"}, true},
    // The x86 properties apply to i386 and x86-64 objects only.
    {"OtherMachineIsNotAskedForX86Bits", with({}, {}, ElfBuilder().machine(183).type(3)),
     {"--enable-x86-feature", "ibt", "--x86-isa-needed", "baseline"}, true},
    {"OtherMachineStillHasItsFields", with({}, {}, ElfBuilder().machine(183).type(3)),
     {"--enable-x86-feature", "ibt", "--output-osabi", "Linux"}, false,
     "ELF64 LSB, machine 183, type dyn, osabi none, abiversion 0"},
    // --input-* chooses the objects that are checked; the others are passed
    // over without a word.
    {"InputNotMatchedIsPassedOver", with({}, {}), {"--input-type", "exec", "--output-osabi", "Linux"}, true},
    {"InputMatchedIsChecked", with({}, {}), {"--input-type", "dyn", "--output-osabi", "Linux"}, false,
     dyn64 + "none, abiversion 0"},
    {"InputMachineNotMatched", with({}, {}), {"--input-mach", "i386", "--enable-x86-feature", "ibt"}, true},
};

class Check : public testing::TestWithParam<check_case> {};

TEST_P(Check, HoldsOrShowsTheLine) {
  const check_case& c = GetParam();
  ScratchDir dir;
  bytes before = cli_fixture::build(c.object);
  dir.write("obj", before);
  std::vector<std::string> args{"--check"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back("obj");
  run_result r = run_tool(args, {.cwd = dir.path()});
  EXPECT_EQ(r.out, c.holds ? "" : "obj: " + c.line + "\n") << command_line(args);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, c.holds ? 0 : 1);
  EXPECT_EQ(read_file(dir / "obj"), before);

  // The line is --show's.
  if (!c.holds) {
    EXPECT_EQ(run_tool({"--show", "obj"}, {.cwd = dir.path()}).out, r.out);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Check, testing::ValuesIn(check_cases),
                         [](const auto& info) { return std::string(info.param.what); });

// What the edit would write, the check then finds held: an edit followed by
// a check of the same options holds for every program it changed.
TEST(CheckAfterEdit, HoldsWhatTheEditWrote) {
  ScratchDir dir;
  dir.write("a", cli_fixture::build(with(1, 7)));
  dir.write("b", cli_fixture::build(with(0x10, {}, ElfBuilder().type(2).osabi(9))));
  const std::vector<std::string> options{"--enable-x86-feature", "shstk", "--disable-x86-feature", "ibt",
                                         "--x86-isa-needed", "v2", "--output-osabi", "Linux"};
  auto run = [&](std::vector<std::string> first) {
    first.insert(first.end(), options.begin(), options.end());
    first.insert(first.end(), {"a", "b"});
    return run_tool(first, {.cwd = dir.path()});
  };
  run_result before = run({"--check"});
  EXPECT_EQ(before.out, "a: " + dyn64 + "none, abiversion 0, x86 features ibt, x86 isa needed baseline v2 v3\n" +
                            "b: ELF64 LSB, machine x86_64, type exec, osabi FreeBSD, abiversion 0, x86 features 0x10\n");
  EXPECT_EQ(before.status, 1);
  ASSERT_EQ(run({}).status, 0);
  run_result after = run({"--check"});
  EXPECT_EQ(after.out, "");
  EXPECT_EQ(after.err, "");
  EXPECT_EQ(after.status, 0);
}

// Exit statuses over several operands: the objects that do not hold are
// shown in order; trouble (a message) makes it 2 whatever was found.
struct status_case {
  const char* what;
  std::vector<std::string> operands;
  std::string out;
  std::string err;
  int status;
};

void PrintTo(const status_case& c, std::ostream* os) { *os << c.what; }

const status_case status_cases[] = {
    {"AllHold", {"good", "good"}, "", "", 0},
    {"SomeDoNotHold", {"good", "bad", "good", "bad"}, "bad: " + dyn64 + "none, abiversion 0, x86 features ibt\n" +
                                                         "bad: " + dyn64 + "none, abiversion 0, x86 features ibt\n",
     "", 1},
    {"MissingFileAndAllHold", {"good", "missing"}, "", diag("'missing': No such file\n"), 2},
    {"MissingFileAndOneDoesNotHold", {"missing", "bad"}, "bad: " + dyn64 + "none, abiversion 0, x86 features ibt\n",
     diag("'missing': No such file\n"), 2},
    {"NoElfFile", {"text", "good"}, "", diag("text: Failed to read ELF header\n"), 2},
    {"Directory", {"."}, "", diag("'.' is not an ordinary file\n"), 2},
    // Judged without the property it cannot read, and trouble all the same.
    {"MalformedNote", {"broken"}, "broken: " + dyn64 + "none, abiversion 0\n",
     diag("broken: Invalid PT_NOTE segment\n"), 2},
};

class CheckStatus : public testing::TestWithParam<status_case> {};

TEST_P(CheckStatus, IsDiffs) {
  const status_case& c = GetParam();
  ScratchDir dir;
  dir.write("good", cli_fixture::build(with(3, {})));
  dir.write("bad", cli_fixture::build(with(1, {})));
  dir.write("text", std::string("no object\n"));
  bytes broken = cli_fixture::build(with(3, {}));
  put(broken, 120 + 4, 0x1000, 4, false);  // n_descsz past the segment
  dir.write("broken", broken);
  std::vector<std::string> args{"--check", "--enable-x86-feature", "shstk"};
  args.insert(args.end(), c.operands.begin(), c.operands.end());
  run_result r = run_tool(args, {.cwd = dir.path()});
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckStatus, testing::ValuesIn(status_cases),
                         [](const auto& info) { return std::string(info.param.what); });

// A usage error, a wrong value or a response file that cannot be read end
// a run with status 1, and a run that gives --check anywhere with 2.
struct usage_case {
  const char* what;
  std::vector<std::string> args;
  std::string err;  // what stderr holds
};

void PrintTo(const usage_case& c, std::ostream* os) { *os << c.what; }

const std::string usage_start = "Usage: hdrmend <option(s)> elffile(s)\n";

const usage_case usage_cases[] = {
    {"NoOperand", {"--enable-x86-feature", "ibt"}, usage_start},
    {"NoChange", {"obj"}, usage_start},
    {"OnlyInputOptions", {"--input-osabi", "Linux", "obj"}, usage_start},
    {"UnknownOption", {"--enable-x86-feature", "ibt", "--bogus", "obj"}, ": unrecognized option '--bogus'\n"},
    {"UnknownKeyword", {"--enable-x86-feature", "ibx", "obj"}, diag("Unknown x86 feature: ibx\n")},
    {"UnknownLevel", {"--x86-isa-needed", "v5", "obj"}, diag("Unknown x86 ISA level: v5\n")},
    {"NumberTooLarge", {"--output-osabi", "256", "obj"}, diag("Unknown OSABI: 256\n")},
    {"MissingResponseFile", {"--output-osabi", "Linux", "@missing.rsp"}, "missing.rsp"},
};

class CheckUsage : public testing::TestWithParam<usage_case> {};

TEST_P(CheckUsage, ErrorIsTroubleInACheck) {
  const usage_case& c = GetParam();
  ScratchDir dir;
  dir.write("obj", cli_fixture::build(with(3, {})));
  for (const bool check : {false, true}) {
    std::vector<std::string> args = c.args;
    // --check anywhere among the options: after the operands too.
    if (check) args.push_back("--check");
    run_result r = run_tool(args, {.cwd = dir.path()});
    EXPECT_EQ(r.out, "") << command_line(args);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << command_line(args) << "\n" << r.err;
    EXPECT_EQ(r.status, check ? 2 : 1) << command_line(args);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckUsage, testing::ValuesIn(usage_cases),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(CheckUsage, CheckWithShowIsRefused) {
  ScratchDir dir;
  bytes before = cli_fixture::build(with(3, {}));
  dir.write("obj", before);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--check", "--show", "--output-osabi", "Linux", "obj"},
        std::vector<std::string>{"--show", "obj", "--enable-x86-feature", "ibt", "--check"},
        std::vector<std::string>{"--sh", "--che", "--enable-x86-feature", "ibt", "obj"}}) {
    run_result r = run_tool(args, {.cwd = dir.path()});
    EXPECT_EQ(r.out, "") << command_line(args);
    EXPECT_EQ(r.err, diag("Options --check and --show cannot be given together\n")) << command_line(args);
    EXPECT_EQ(r.status, 2) << command_line(args);
  }
  EXPECT_EQ(read_file(dir / "obj"), before);
}

// --check given through a response file, and abbreviated, is a check all
// the same.
TEST(CheckUsage, FromAResponseFileAndAbbreviated) {
  ScratchDir dir;
  dir.write("obj", cli_fixture::build(with(1, {})));
  dir.write("check.rsp", std::string("--check\n--enable-x86-feature shstk\n"));
  run_result r = run_tool({"@check.rsp", "obj"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, "obj: " + dyn64 + "none, abiversion 0, x86 features ibt\n");
  EXPECT_EQ(r.status, 1);
  r = run_tool({"@check.rsp", "--output-osabi", "bogus", "obj"}, {.cwd = dir.path()});
  EXPECT_EQ(r.err, diag("Unknown OSABI: bogus\n"));
  EXPECT_EQ(r.status, 2);
  r = run_tool({"--ch", "--enable-x86-feature", "ibt", "obj"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
}

// Memory that runs out, here while a response file is read, ends a check
// with status 2 too: its 1 would say that an object does not hold.
TEST(CheckStatus, OutOfMemoryIsTrouble) {
  SKIP_WHEN_SANITIZED();
  ScratchDir dir;
  dir.write("obj", cli_fixture::build(with(3, {})));
  dir.write("args", "--output-osabi none obj" + std::string(200000, ' '));
  for (const bool check : {false, true}) {
    std::vector<std::string> args{"@args"};
    if (check) args.insert(args.begin(), "--check");
    run_result r = run_tool(args, {.cwd = dir.path(),
                                   .env = {"HDRMEND_FAULT=malloc", "HDRMEND_FAULT_MALLOC_ABOVE=100000"},
                                   .preload = {fault_library_path()}});
    EXPECT_NE(r.err.find("out of memory allocating 200024 bytes"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, check ? 2 : 1);
  }
}

// --check read from a response file makes what goes wrong while the
// response files are expanded trouble too: a response file naming a
// directory, one naming itself, and memory that runs out. Each also with
// --check on the command line, and without it, where the status is 1.
struct expansion_case {
  const char* what;
  std::string rsp;    // the words of "check.rsp", after "--check" where it gives it
  std::string err;    // what stderr holds
  bool out_of_memory;  // run under the fault library, malloc failing above 100000 bytes
};

void PrintTo(const expansion_case& c, std::ostream* os) { *os << c.what; }

const expansion_case expansion_cases[] = {
    {"Directory", "--output-osabi Linux obj @sub", ": error: @-file refers to a directory\n", false},
    {"NamesItself", "--output-osabi Linux obj @check.rsp", ": error: too many @-files encountered\n", false},
    {"OutOfMemory", "@args", "out of memory allocating 200024 bytes", true},
};

class CheckInResponseFile : public testing::TestWithParam<expansion_case> {};

TEST_P(CheckInResponseFile, ExpansionTroubleIsStatus2) {
  SKIP_WHEN_SANITIZED();  // the fault library's malloc
  const expansion_case& c = GetParam();
  ScratchDir dir;
  bytes object = cli_fixture::build(with(3, {}));
  dir.write("obj", object);
  dir.write("sub/keep", std::string());
  dir.write("args", "--output-osabi none obj" + std::string(200000, ' '));
  enum class where { response_file, command_line, nowhere };
  for (where check : {where::response_file, where::command_line, where::nowhere}) {
    dir.write("check.rsp", (check == where::response_file ? "--check " : "") + c.rsp);
    std::vector<std::string> args{"@check.rsp"};
    if (check == where::command_line) args.push_back("--check");
    run_options options{.cwd = dir.path()};
    if (c.out_of_memory) {
      options.env = {"HDRMEND_FAULT=malloc", "HDRMEND_FAULT_MALLOC_ABOVE=100000"};
      options.preload = {fault_library_path()};
    }
    run_result r = run_tool(args, options);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.status, check == where::nowhere ? 1 : 2) << command_line(args) << " " << static_cast<int>(check);
    EXPECT_EQ(read_file(dir / "obj"), object);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckInResponseFile, testing::ValuesIn(expansion_cases),
                         [](const auto& info) { return std::string(info.param.what); });

// A check that reaches no object says so, and is trouble: a gate over an
// empty tree, a tree of scripts or an archive without members passes
// nothing. Objects that --input-* passes over count as reached.
struct reach_case {
  const char* what;
  std::vector<std::string> args;  // after the check's options
  std::string err;
  int status;
};

void PrintTo(const reach_case& c, std::ostream* os) { *os << c.what; }

const reach_case reach_cases[] = {
    {"EmptyTree", {"-r", "empty"}, diag("No object was checked\n"), 2},
    {"TreeOfScripts", {"-r", "scripts"}, diag("No object was checked\n"), 2},
    {"ArchiveWithoutMembers", {"none.a"}, diag("No object was checked\n"), 2},
    {"MisspeltPath", {"-r", "emtpy"}, diag("'emtpy': No such file\n"), 2},
    {"NothingSelected", {"--input-osabi", "FreeBSD", "-r", "objects"}, "", 0},
    {"OneObjectInTheTree", {"-r", "objects", "empty"}, "", 0},
};

class CheckReach : public testing::TestWithParam<reach_case> {};

TEST_P(CheckReach, NothingReachedIsTrouble) {
  const reach_case& c = GetParam();
  ScratchDir dir;
  std::filesystem::create_directories(dir / "empty");
  dir.write("scripts/build.sh", std::string("#!/bin/sh\nexit 0\n"));
  dir.write("scripts/sub/link.ld", std::string("INPUT(-lc)\n"));
  dir.write("none.a", std::string("!<arch>\n"));
  dir.write("objects/good", cli_fixture::build(with(3, {})));
  std::vector<std::string> args{"--check", "--enable-x86-feature", "shstk"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  run_result r = run_tool(args, {.cwd = dir.path()});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckReach, testing::ValuesIn(reach_cases),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(CheckUsage, HelpAndVersionStillSucceed) {
  EXPECT_EQ(run_tool({"--check", "--help"}).status, 0);
  EXPECT_EQ(run_tool({"--check", "--version"}).status, 0);
}

// Standard output that cannot take the lines is trouble.
TEST(CheckStatus, UnwritableStandardOutputIsTrouble) {
  ScratchDir dir;
  dir.write("bad", cli_fixture::build(with(1, {})));
  run_result r = run_program(
      {"/bin/sh", "-c", tool_path() + " --check --enable-x86-feature shstk bad >/dev/full"}, {.cwd = dir.path()});
  EXPECT_EQ(r.err, diag("Failed to write to standard output\n"));
  EXPECT_EQ(r.status, 2);
}

// A check changes no machine, so no class rule applies: an i386 object
// and an x86-64 one in the same run are both checked, as an edit that
// changes no machine takes both, and one that writes a machine refuses the
// second.
TEST(Check, NoClassRule) {
  ScratchDir dir;
  dir.write("i386", cli_fixture::build(with(1, {}, ElfBuilder().elf32().machine(3).type(3))));
  dir.write("x86_64", cli_fixture::build(with(1, {})));
  dir.write("l1om", ElfBuilder().elf32().machine(180).build());
  run_result r = run_tool({"--check", "--enable-x86-feature", "shstk", "--output-osabi", "none", "i386", "x86_64",
                           "l1om"},
                          {.cwd = dir.path()});
  EXPECT_EQ(r.out, "i386: ELF32 LSB, machine i386, type dyn, osabi none, abiversion 0, x86 features ibt\n"
                   "x86_64: " + dyn64 + "none, abiversion 0, x86 features ibt\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  run_result preview = run_tool({"--show", "--enable-x86-feature", "shstk", "i386", "x86_64"}, {.cwd = dir.path()});
  EXPECT_EQ(preview.err, "");
  run_result conversion = run_tool({"--show", "--output-mach", "none", "i386", "x86_64"}, {.cwd = dir.path()});
  EXPECT_EQ(conversion.err, diag("x86_64: Unmatched input EI_CLASS: 2 is not 1\n"));
}

// Members of ordinary, thin and nested archives are checked one by one,
// each named as --show names it; a member that is no object is trouble.
TEST(Check, EveryKindOfMember) {
  using artest::ArBuilder;
  ScratchDir dir;
  bytes good = cli_fixture::build(with(3, {}, ElfBuilder().type(2)));
  bytes linux_good = cli_fixture::build(with(3, {}, ElfBuilder().type(2).osabi(3)));
  dir.write("lib.a", ArBuilder::ordinary().member("good.o/", good).member("linux.o/", linux_good).build());
  dir.write("sub/own.o", linux_good);
  dir.write("sub/other.o", good);
  ArBuilder nested = ArBuilder::ordinary().member("n1.o/", good).member("n2.o/", linux_good);
  dir.write("sub/nested.a", nested.build());
  dir.write("thin.a", ArBuilder::thin()
                          .name_table("sub/own.o/\nsub/other.o/\nsub/nested.a/\n")
                          .header("/0", std::to_string(linux_good.size()))
                          .header("/11", std::to_string(good.size()))
                          .header("/24:" + std::to_string(nested.data_offset(0) - 60), std::to_string(good.size()))
                          .header("/24:" + std::to_string(nested.data_offset(1) - 60),
                                  std::to_string(linux_good.size()))
                          .build());
  const std::string rel = ": ELF64 LSB, machine x86_64, type exec, osabi none, abiversion 0, x86 features ibt shstk\n";
  run_result r = run_tool({"--check", "--output-osabi", "Linux", "lib.a", "thin.a"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, "lib.a(good.o)" + rel + "thin.a[sub/other.o]" + rel + "thin.a[sub/nested.a(n1.o)]" + rel);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(run_tool({"--check", "--output-osabi", "Linux", "--input-osabi", "Linux", "lib.a", "thin.a"},
                     {.cwd = dir.path()})
                .status,
            0);

  dir.write("mixed.a", ArBuilder::ordinary().member("linux.o/", linux_good).member("notes.txt/", "text\n").build());
  r = run_tool({"--check", "--output-osabi", "Linux", "mixed.a"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, diag("mixed.a(notes.txt): Failed to read ELF header\n"));
  EXPECT_EQ(r.status, 2);
}

// A check opens every file for reading only: nothing is opened for
// writing, so a file the user may only read is checked as well.
TEST(Check, OpensNothingForWriting) {
  using artest::ArBuilder;
  ScratchDir dir;
  bytes object = cli_fixture::build(with(1, {}));
  dir.write("obj", object);
  dir.write("m.o", object);
  dir.write("lib.a", ArBuilder::ordinary().member("m.o/", object).build());
  dir.write("thin.a", ArBuilder::thin().header("m.o/", std::to_string(object.size())).build());
  logged_run r = run_logging_opens(
      {"--check", "--enable-x86-feature", "shstk", "--output-osabi", "Linux", "obj", "lib.a", "thin.a"}, dir);
  EXPECT_EQ(r.opens, "");
  EXPECT_EQ(r.result.status, 1);
  EXPECT_EQ(read_file(dir / "obj"), object);
}

// Programs and objects made by the system's compiler, linker and archiver:
// marked for IBT and SHSTK or not, in archives made by ar rcs and ar rcT,
// and a program that needs x86-64-v3.
class RealCheck : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/gcc", "/usr/bin/ar"})
      if (access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool;
    dir.write("main.c", std::string("int main(void) { return 0; }\n"));
    dir.write("f.c", std::string("int f(int x) { return x + 1; }\n"));
  }
  void build(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "/usr/bin/gcc");
    run_result r = run_program(argv, {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  run_result check(std::vector<std::string> args) {
    args.insert(args.begin(), "--check");
    return run_tool(args, {.cwd = dir.path()});
  }
  ScratchDir dir;
};

TEST_F(RealCheck, CetMarking) {
  build({"-O1", "-fcf-protection=full", "-Wl,-z,ibt,-z,shstk", "-o", "cet", "main.c"});
  build({"-O1", "-fcf-protection=none", "-o", "plain", "main.c"});
  build({"-O1", "-c", "-fcf-protection=full", "-o", "cet.o", "f.c"});
  build({"-O1", "-c", "-fcf-protection=none", "-o", "plain.o", "f.c"});
  ASSERT_EQ(run_program({"/usr/bin/ar", "rcs", "lib.a", "cet.o", "plain.o"}, {.cwd = dir.path()}).status, 0);
  ASSERT_EQ(run_program({"/usr/bin/ar", "rcT", "thin.a", "cet.o", "plain.o", "cet"}, {.cwd = dir.path()}).status, 0);
  // An edit adds no property: the unmarked program cannot be fixed by
  // one, and the check is how to find it.
  const std::vector<std::string> cet{"--enable-x86-feature", "ibt", "--enable-x86-feature", "shstk"};
  auto with_operands = [&](std::vector<std::string> operands) {
    std::vector<std::string> args = cet;
    args.insert(args.end(), operands.begin(), operands.end());
    return args;
  };

  run_result r = check(with_operands({"cet", "cet.o"}));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // The lines are --show's for the unmarked objects, in order.
  r = check(with_operands({"cet", "plain", "lib.a", "thin.a"}));
  run_result show = run_tool({"--show", "cet", "plain", "lib.a", "thin.a"}, {.cwd = dir.path()});
  std::string unmarked;
  for (std::size_t at = 0, end; (end = show.out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = show.out.substr(at, end + 1 - at);
    if (line.find("x86 features ibt shstk") == std::string::npos) unmarked += line;
  }
  EXPECT_EQ(unmarked.substr(0, 7), "plain: ");
  EXPECT_NE(unmarked.find("\nlib.a(plain.o): "), std::string::npos);
  EXPECT_NE(unmarked.find("\nthin.a[plain.o]: "), std::string::npos);
  EXPECT_EQ(r.out, unmarked);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

TEST_F(RealCheck, IsaLevel) {
  build({"-O1", "-Wl,-z,x86-64-v3", "-o", "v3", "main.c"});
  build({"-O1", "-Wl,-z,x86-64-v2", "-o", "v2", "main.c"});
  run_result shown = run_tool({"--show", "v3"}, {.cwd = dir.path()});
  if (shown.out.find("x86 isa needed baseline v3") == std::string::npos)
    GTEST_SKIP() << "the linker did not mark the program: " << shown.out;
  run_result r = check({"--x86-isa-needed", "v2", "v2", "v3"});
  EXPECT_EQ(r.out, shown.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  r = check({"--x86-isa-needed", "v3", "v2", "v3"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  r = check({"--x86-isa-needed", "baseline", "v2"});
  EXPECT_EQ(r.status, 1);
}

}  // namespace
