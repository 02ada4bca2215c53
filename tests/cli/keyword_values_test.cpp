// Option values where a keyword goes: keywords in any locale, and numbers,
// which act exactly as the keyword of the same value and take back
// whatever --show prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "harness.h"

using namespace hdrmend;


using namespace harness;
namespace fs = std::filesystem;

namespace {

TEST(NumberFromText, TakesTheFormsOfTheAbiVersionOptions) {
  const std::pair<const char*, std::optional<unsigned long>> table[] = {
      {"0", 0},         {"183", 183},   {"0xb7", 183},       {"0XB7", 183},       {"0267", 183},
      {" +7", 7},       {"65535", 65535}, {"0xffff", 65535}, {"", std::nullopt},  {" ", std::nullopt},
      {"65536", std::nullopt},          {"-1", std::nullopt}, {"0x", std::nullopt}, {"08", std::nullopt},
      {"3 ", std::nullopt},             {"i386", std::nullopt}, {"99999999999999999999999", std::nullopt},
      // A minus sign makes no number, though strtoul would negate what
      // follows it modulo 2^64.
      {"-0", std::nullopt},             {"-18446744073709551613", std::nullopt}, {"-18446744073709551615", std::nullopt},
      {" -3", std::nullopt},            {"-0x3", std::nullopt}, {"+-3", std::nullopt}, {"-+3", std::nullopt},
      {"\t\n+3", 3},
  };
  for (const auto& [text, value] : table) EXPECT_EQ(number_from_text(text, 65535), value) << '"' << text << '"';
  EXPECT_EQ(number_from_text("255", 255), 255u);
  EXPECT_EQ(number_from_text("256", 255), std::nullopt);
}

// A keyword and its number give the same run: the same output, messages,
// status and bytes, on objects the class rule accepts and on those it
// refuses.
struct same_run_case {
  const char* what;
  std::vector<std::string> keyword_args, number_args;
};

void PrintTo(const same_run_case& c, std::ostream* os) { *os << c.what; }

const same_run_case same_run_cases[] = {
    {"OutputMachineI386", {"--output-mach", "i386"}, {"--output-mach", "3"}},
    {"OutputMachineAarch64", {"--output-mach", "aarch64"}, {"--output-mach", "183"}},
    {"InputMachineAarch64", {"--input-mach", "AArch64", "--output-osabi", "Linux"}, {"--input-mach", "0xb7", "--output-osabi", "3"}},
    {"OutputMachineK1omInHex", {"--output-mach", "k1om"}, {"--output-mach", "0xb5"}},
    {"InputMachineX86_64InOctal", {"--input-mach", "x86_64", "--output-osabi", "9"}, {"--input-mach", "076", "--output-osabi", "9"}},
    {"InputMachineIamcu", {"--input-mach", "iamcu", "--output-type", "dyn"}, {"--input-mach", "6", "--output-type", "3"}},
    {"OutputTypeRel", {"--output-type", "rel"}, {"--output-type", "1"}},
    {"InputTypeExec", {"--input-type", "exec", "--output-abiversion", "2"}, {"--input-type", "0x2", "--output-abiversion", "2"}},
    {"OutputOsabiFreeBSD", {"--output-osabi", "FreeBSD"}, {"--output-osabi", "9"}},
    {"InputOsabiNone", {"--input-osabi", "none", "--output-osabi", "Linux"}, {"--input-osabi", "0", "--output-osabi", "3"}},
};

class NumberActsAsKeyword : public testing::TestWithParam<same_run_case> {};

TEST_P(NumberActsAsKeyword, OnEveryClassOfObject) {
  const same_run_case& c = GetParam();
  const bytes objects[] = {
      ElfBuilder().elf32().machine(3).size(80).build(),
      ElfBuilder().machine(62).size(96).build(),
      ElfBuilder().machine(181).type(3).size(96).build(),
      ElfBuilder().elf32().big_endian().machine(6).type(1).size(80).build(),
      ElfBuilder().machine(183).type(3).size(96).build(),
  };
  for (const bytes& object : objects) {
    ScratchDir by_keyword, by_number;
    by_keyword.write("obj", object);
    by_number.write("obj", object);
    std::vector<std::string> keyword_args = c.keyword_args, number_args = c.number_args;
    keyword_args.push_back("obj");
    number_args.push_back("obj");
    run_result k = run_tool(keyword_args, {.cwd = by_keyword.path()});
    run_result n = run_tool(number_args, {.cwd = by_number.path()});
    EXPECT_EQ(n.status, k.status);
    EXPECT_EQ(n.out, k.out);
    EXPECT_EQ(n.err, k.err);
    EXPECT_EQ(read_file(by_number / "obj"), read_file(by_keyword / "obj"));
  }
}

INSTANTIATE_TEST_SUITE_P(Options, NumberActsAsKeyword, testing::ValuesIn(same_run_cases),
                         [](const auto& info) { return std::string(info.param.what); });

// AArch64 (183) is named aarch64 wherever a machine is: --input-mach
// selects by it, --output-mach writes it, and the lines print it.
TEST(MachineKeywords, Aarch64IsAcceptedWhereverAMachineGoes) {
  const bytes arm = ElfBuilder().machine(183).type(3).size(96).build();
  const bytes x86 = ElfBuilder().machine(62).type(3).size(96).build();
  struct machine_case {
    const char* what;
    const bytes& object;
    std::vector<std::string> args;
    int status;
    std::string out, err;
    std::vector<std::size_t> changed;
  };
  const machine_case cases[] = {
      {"SelectsAnAArch64Object", arm, {"--input-mach", "aarch64", "--output-osabi", "Linux"}, 0, "", "", {7}},
      {"PassesOverAnotherMachine", x86, {"--input-mach", "aarch64", "--output-osabi", "Linux"}, 1, "",
       diag("obj: Unmatched e_machine: 62 is not 183\n"), {}},
      {"IsWrittenByOutputMach", x86, {"--output-mach", "AARCH64"}, 0, "", "", {18}},
      {"IsShown", arm, {"--show"}, 0, "obj: ELF64 LSB, machine aarch64, type dyn, osabi none, abiversion 0\n", "", {}},
      {"IsShownInJson", arm, {"--show", "--json"}, 0,
       "{\"name\":\"obj\",\"file\":\"obj\",\"offset\":0,\"class\":64,\"byte_order\":{\"number\":1,\"keyword\":\"LSB\"},"
       "\"machine\":{\"number\":183,\"keyword\":\"aarch64\"},\"type\":{\"number\":3,\"keyword\":\"dyn\"},"
       "\"osabi\":{\"number\":0,\"keyword\":\"none\"},\"abiversion\":{\"number\":0}}\n",
       "", {}},
      {"IsChecked", arm, {"--check", "--output-mach", "aarch64"}, 0, "", "", {}},
  };
  for (const machine_case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write("obj", c.object);
    std::vector<std::string> args = c.args;
    args.push_back("obj");
    run_result r = run_tool(args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(changed_offsets(c.object, read_file(dir / "obj")), c.changed);
  }
}

// The class rule follows the number: 3 is i386, whose objects are ELF32.
TEST(NumberActsAsKeyword, ClassRuleOfMachineThree) {
  ScratchDir dir;
  bytes object = ElfBuilder().machine(62).size(96).build();
  dir.write("obj", object);
  run_result r = run_tool({"--output-mach", "3", "obj"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, diag("obj: Unmatched output EI_CLASS: 2 is not 1\n"));
  EXPECT_EQ(read_file(dir / "obj"), object);
}

struct refused_case {
  const char* what;
  std::vector<std::string> args;
  std::string err;
};

void PrintTo(const refused_case& c, std::ostream* os) { *os << c.what; }

const refused_case refused_cases[] = {
    {"MachineEmpty", {"--output-mach", ""}, diag("Unknown machine type: \n")},
    {"MachineTooLarge", {"--output-mach", "65536"}, diag("Unknown machine type: 65536\n")},
    {"MachineHexTooLarge", {"--input-mach", "0x10000", "--output-osabi", "3"}, diag("Unknown machine type: 0x10000\n")},
    {"MachineNegative", {"--output-mach", "-3"}, diag("Unknown machine type: -3\n")},
    {"MachineTrailingLetter", {"--output-mach", "3a"}, diag("Unknown machine type: 3a\n")},
    {"TypeEmpty", {"--input-type", "", "--output-osabi", "3"}, diag("Unknown type: \n")},
    {"TypeTooLarge", {"--output-type", "70000"}, diag("Unknown type: 70000\n")},
    {"TypeBadOctal", {"--output-type", "09"}, diag("Unknown type: 09\n")},
    {"OsabiEmpty", {"--output-osabi", ""}, diag("Unknown OSABI: \n")},
    {"OsabiTooLarge", {"--output-osabi", "256"}, diag("Unknown OSABI: 256\n")},
    {"OsabiHexTooLarge", {"--input-osabi", "0x100", "--output-type", "rel"}, diag("Unknown OSABI: 0x100\n")},
    {"OsabiOnlyBlanks", {"--output-osabi", "  "}, diag("Unknown OSABI:   \n")},
};

class NumberRefused : public testing::TestWithParam<refused_case> {};

TEST_P(NumberRefused, GetsTheOptionsUnknownMessage) {
  const refused_case& c = GetParam();
  ScratchDir dir;
  bytes object = ElfBuilder().size(96).build();
  dir.write("obj", object);
  std::vector<std::string> args = c.args;
  args.push_back("obj");
  run_result r = run_tool(args, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(read_file(dir / "obj"), object);
}

INSTANTIATE_TEST_SUITE_P(Values, NumberRefused, testing::ValuesIn(refused_cases),
                         [](const auto& info) { return std::string(info.param.what); });

// No number has a sign but a plus: a minus sign anywhere a number goes
// gets the option's message, where strtoul would have wrapped the value
// ("-18446744073709551613" would be 3, "-0" would be 0). Leading blanks and
// a plus sign stay accepted.
struct number_option {
  const char* option;
  const char* message;  // the message format before the value
  std::size_t offset;   // the field's first byte; each field here is written in its low byte
};

void PrintTo(const number_option& o, std::ostream* os) { *os << o.option; }

const number_option number_options[] = {
    {"--input-mach", "Unknown machine type: ", 18},  {"--output-mach", "Unknown machine type: ", 18},
    {"--input-type", "Unknown type: ", 16},           {"--output-type", "Unknown type: ", 16},
    {"--input-osabi", "Unknown OSABI: ", 7},          {"--output-osabi", "Unknown OSABI: ", 7},
    {"--input-abiversion", "Invalid ABIVERSION: ", 8}, {"--output-abiversion", "Invalid ABIVERSION: ", 8},
};

class SignedNumber : public testing::TestWithParam<number_option> {
 protected:
  bool is_input() const { return std::string(GetParam().option).starts_with("--input-"); }

  // An --input- option is given on an object that holds 3 in every field,
  // beside an OS/ABI to write, so that a value taken as 3 lets the edit
  // through; an --output- option on an object whose fields hold none of
  // 3, 1 and 0 (machine 6 is IAMCU, a 32-bit machine like i386).
  bytes object() const {
    ElfBuilder b = ElfBuilder().elf32().size(80);
    if (is_input()) return b.machine(3).type(3).osabi(3).abiversion(3).build();
    return b.machine(6).type(4).osabi(9).abiversion(7).build();
  }
  std::vector<std::string> args(const std::string& value) const {
    std::vector<std::string> a{GetParam().option, value};
    if (is_input()) a.insert(a.end(), {"--output-osabi", "FreeBSD"});
    a.push_back("obj");
    return a;
  }
};

TEST_P(SignedNumber, MinusSignIsNoNumber) {
  const char* const values[] = {"-18446744073709551613", "-18446744073709551615", "-0", "-3",
                                " -3", "-0x3", "+-3", "-+3"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    ScratchDir dir;
    bytes before = object();
    dir.write("obj", before);
    run_result r = run_tool(args(value), {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, diag(std::string(GetParam().message) + value + "\n"));
    EXPECT_EQ(changed_offsets(before, read_file(dir / "obj")), offsets({}));
  }
}

TEST_P(SignedNumber, LeadingBlanksAndPlusSignAreTaken) {
  for (const char* value : {" 3", "+3", " \t+0x3"}) {
    SCOPED_TRACE(value);
    ScratchDir dir;
    bytes before = object();
    dir.write("obj", before);
    run_result r = run_tool(args(value), {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    bytes after = read_file(dir / "obj");
    // The input condition held and FreeBSD (9) was written; or the field
    // was written with 3.
    std::size_t written = is_input() ? 7 : GetParam().offset;
    EXPECT_EQ(changed_offsets(before, after), offsets({written}));
    EXPECT_EQ(after.at(written), is_input() ? 9 : 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Options, SignedNumber, testing::ValuesIn(number_options), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.option + 2; *p != '\0'; ++p)
    if (*p != '-') name += *p;
  return name;
});

// What --show prints for each field, keyword or number, typed back as the
// option's value turns an object whose fields all differ into the very
// bytes that were shown.
TEST(ShownValues, TypeBackIntoTheSameBytes) {
  const std::uint16_t machines[] = {0, 3, 6, 62, 180, 181, 183, 0xffff};
  const std::uint16_t types[] = {4, 0, 1, 2, 3, 0xfe00, 0xffff, 2};
  const unsigned char osabis[] = {97, 0, 3, 9, 16, 255, 1, 17};
  const unsigned char abiversions[] = {0, 1, 255, 7, 0, 3, 128, 9};
  const std::regex line_re("^obj: ELF(32|64) (LSB|MSB), machine (\\S+), type (\\S+), osabi (\\S+), abiversion (\\S+)\n$");
  for (std::size_t i = 0; i < std::size(machines); ++i) {
    std::uint16_t machine = machines[i];
    bool elf32 = machine == 3 || machine == 6 || (machine != 180 && machine != 181 && i % 2 == 0);
    auto builder = [&] {
      ElfBuilder b;
      if (elf32) b.elf32();
      if (i % 3 == 1) b.big_endian();
      return b.size(100);
    };
    bytes shown = builder().machine(machine).type(types[i]).osabi(osabis[i]).abiversion(abiversions[i]).build();
    // Every field differs from the shown one, and the machine has no
    // class of its own, so the class rule lets the edit through.
    bytes other = builder().machine(0x1234).type(0x4321).osabi(200).abiversion(201).build();

    ScratchDir dir;
    dir.write("obj", shown);
    run_result show = run_tool({"--show", "obj"}, {.cwd = dir.path()});
    ASSERT_EQ(show.status, 0) << show.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(show.out, m, line_re)) << show.out;

    dir.write("obj", other);
    run_result edit = run_tool({"--output-mach", m[3], "--output-type", m[4], "--output-osabi", m[5],
                                "--output-abiversion", m[6], "obj"},
                               {.cwd = dir.path()});
    EXPECT_EQ(edit.status, 0) << edit.err;
    EXPECT_EQ(edit.err, "");
    EXPECT_EQ(read_file(dir / "obj"), shown) << show.out;
  }
}

// Keywords fold case in ASCII whatever the locale: the Turkish one folds
// "I" to a dotless i, which no keyword holds.
class TurkishLocale : public testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/localedef", X_OK) != 0) GTEST_SKIP() << "needs localedef (libc-bin)";
    if (!fs::exists("/usr/share/i18n/locales/tr_TR")) GTEST_SKIP() << "needs the locale sources (locales)";
    run_result made = run_program({"/usr/bin/localedef", "-i", "tr_TR", "-f", "UTF-8", (locales_ / "tr_TR.UTF-8").string()});
    if (!fs::exists(locales_ / "tr_TR.UTF-8")) GTEST_SKIP() << "localedef could not build tr_TR.UTF-8: " << made.err;
    env_ = {"LOCPATH=" + locales_.path().string(), "LC_ALL=tr_TR.UTF-8"};
    // The locale must really be the one in force.
    run_result charmap = run_program({"/usr/bin/locale", "charmap"}, {.env = env_});
    ASSERT_EQ(charmap.out, "UTF-8\n") << charmap.err;
    ASSERT_EQ(charmap.err, "");
  }

  ScratchDir locales_;
  std::vector<std::string> env_;
};

TEST_F(TurkishLocale, CapitalIMatchesInEveryKeywordOption) {
  struct keyword_case {
    std::vector<std::string> args;
    std::size_t offset;  // the byte the option writes
    unsigned char value;
  };
  // A 64-bit x86-64 executable whose feature property holds none of the bits.
  const keyword_case table[] = {
      {{"--output-osabi", "LINUX"}, 7, 3},
      {{"--output-osabi", "FREEBSD"}, 7, 9},
      {{"--input-type", "EXEC", "--output-osabi", "AIX"}, 7, 7},
  };
  for (const keyword_case& c : table) {
    ScratchDir dir;
    bytes object = ElfBuilder().size(96).build();
    dir.write("obj", object);
    std::vector<std::string> args = c.args;
    args.push_back("obj");
    run_result r = run_tool(args, {.cwd = dir.path(), .env = env_});
    EXPECT_EQ(r.err, "") << args[1];
    EXPECT_EQ(r.status, 0) << args[1];
    object[c.offset] = c.value;
    EXPECT_EQ(read_file(dir / "obj"), object) << args[1];
  }

  ScratchDir dir;
  bytes i386 = ElfBuilder().elf32().machine(6).size(80).build();
  dir.write("obj", i386);
  run_result r = run_tool({"--output-mach", "I386", "obj"}, {.cwd = dir.path(), .env = env_});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  i386[18] = 3;
  EXPECT_EQ(read_file(dir / "obj"), i386);

  // A feature keyword is parsed before any object is read: a file without
  // the property shows that IBT was taken.
  dir.write("obj", ElfBuilder().size(96).build());
  r = run_tool({"--enable-x86-feature", "IBT", "--disable-x86-feature", "SHSTK", "obj"}, {.cwd = dir.path(), .env = env_});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
