// Option parsing: keywords, the ABI-version rule, the checks after the
// options and the order in which options act.
#include <getopt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "elf/elf.h"
#include "harness.h"

using namespace hdrmend;


using namespace harness;

namespace {

// A 64-bit little-endian x86-64 executable whose bytes 7 and 8 show what
// the run wrote.
bytes sample() { return ElfBuilder().size(96).build(); }

// One run of the tool and what it must leave behind. A row that omits the last two values still
// checks them: bytes 7 and 8 must then both be zero after the run, which is how the refused rows
// prove that nothing was written.
struct option_case {
  const char* what;
  std::vector<std::string> args;  // "OBJ" stands for the sample object
  // An empty prefix is a strict expectation, not a wildcard: stdout must then be empty.
  std::string out_prefix;         // expected start of stdout
  std::string err;                // expected stderr; "USAGE" = the usage text follows
  int status;
  int byte7 = 0;                  // the sample's bytes 7 and 8 afterwards
  int byte8 = 0;
};

// GoogleTest finds this function through the argument's namespace, so it has to stay beside
// option_case. Without it a failing row would be printed as raw bytes.
void PrintTo(const option_case& c, std::ostream* os) { *os << c.what; }

// The first rows fix that options act from left to right: a bad keyword before -h is an error,
// while -h before the same keyword prints the help with status 0. The ABI-version rows fix the
// number syntax: a 0x or 0 prefix selects the base, so 0x1f stores 31 and 010 stores 8, and
// leading blanks and a plus sign pass. Trailing characters, empty text and 256, one more than a
// byte holds, are refused.
const option_case option_cases[] = {
    {"UnknownMachineBeforeHelp", {"--output-mach", "sparc", "-h", "OBJ"}, "",
     diag("Unknown machine type: sparc\n"), 1},
    {"HelpBeforeUnknownMachine", {"-h", "--output-mach", "sparc", "OBJ"}, "Usage: hdrmend", "", 0},
    {"VersionBeforeAnything", {"-v", "--output-osabi", "Linux", "OBJ"}, "Varlo hdrmend", "", 0},
    {"UnknownType", {"--input-type", "core", "OBJ"}, "", diag("Unknown type: core\n"), 1},
    {"UnknownOsabi", {"--output-osabi", "Plan9", "OBJ"}, "", diag("Unknown OSABI: Plan9\n"), 1},
    {"UnknownFeature", {"--enable-x86-feature", "nx", "OBJ"}, "", diag("Unknown x86 feature: nx\n"), 1},
    {"AbiVersionTooLarge", {"--output-abiversion", "256", "OBJ"}, "", diag("Invalid ABIVERSION: 256\n"), 1},
    {"AbiVersionNegative", {"--input-abiversion", "-1", "--output-osabi", "Linux", "OBJ"}, "",
     diag("Invalid ABIVERSION: -1\n"), 1},
    {"AbiVersionTrailingBlank", {"--output-abiversion", "1 2", "OBJ"}, "", diag("Invalid ABIVERSION: 1 2\n"), 1},
    {"AbiVersionTrailingLetters", {"--output-abiversion", "12ab", "OBJ"}, "", diag("Invalid ABIVERSION: 12ab\n"), 1},
    {"OnlyInputOptionsChangeNothing",
     {"--input-mach", "x86_64", "--input-type", "exec", "--input-osabi", "none", "--input-abiversion", "0", "OBJ"},
     "", "USAGE", 1},
    {"NoOperand", {"--output-osabi", "Linux"}, "", "USAGE", 1},
    {"HexAbiVersion", {"--output-abiversion", "0x1f", "OBJ"}, "", "", 0, 0, 31},
    {"OctalAbiVersion", {"--output-abiversion", "010", "OBJ"}, "", "", 0, 0, 8},
    {"EmptyAbiVersion", {"--output-osabi", "AIX", "--output-abiversion=", "OBJ"}, "", diag("Invalid ABIVERSION: \n"), 1},
    {"EmptyInputAbiVersion", {"--input-abiversion", "", "--output-osabi", "AIX", "OBJ"}, "",
     diag("Invalid ABIVERSION: \n"), 1},
    {"BlankAbiVersion", {"--output-abiversion", "  ", "OBJ"}, "", diag("Invalid ABIVERSION:   \n"), 1},
    {"LeadingBlankAndSignAbiVersion", {"--output-abiversion", " +5", "OBJ"}, "", "", 0, 0, 5},
    {"KeywordsIgnoreCase", {"--input-mach", "X86_64", "--input-type", "EXEC", "--output-osabi", "fReEbSd", "OBJ"},
     "", "", 0, 9, 0},
    {"VarloIsLinux", {"--output-osabi", "varlo", "OBJ"}, "", "", 0, 3, 0},
    {"LaterValueWins", {"--output-osabi", "Linux", "--output-osabi", "FenixOS", "OBJ"}, "", "", 0, 16, 0},
    {"AbbreviatedOptionWithEquals", {"--output-os=Solaris", "OBJ"}, "", "", 0, 6, 0},
    {"OperandBeforeOptions", {"OBJ", "--output-osabi", "NetBSD", "--output-abiversion", "3"}, "", "", 0, 2, 3},
    {"DisableFeatureAloneIsAChange", {"--disable-x86-feature", "ibt", "OBJ"}, "", "", 0, 0, 0},
};

class Options : public testing::TestWithParam<option_case> {};

// Only this first line of the usage text is compared, so the rest can change without touching the
// tests.
const std::string usage_start = "Usage: hdrmend <option(s)> elffile(s)\n";

TEST_P(Options, ActAsDocumented) {
  const option_case& c = GetParam();
  ScratchDir dir;
  bytes before = sample();
  dir.write("obj", before);
  std::vector<std::string> args;
  // Only an argument that is exactly OBJ is replaced. A row without it names no operand, yet the
  // file still exists and is compared at the end.
  for (const auto& a : c.args) args.push_back(a == "OBJ" ? "obj" : a);
  run_result r = run_tool(args, {.cwd = dir.path()});
  EXPECT_EQ(r.status, c.status);
  // The substr call shortens itself when the output is too short, so missing output fails the
  // comparison instead of throwing. With an empty prefix this line passes for any output, hence
  // the check after it.
  EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix);
  if (c.out_prefix.empty()) {
    EXPECT_EQ(r.out, "");
  }
  if (c.err == "USAGE") {
    EXPECT_EQ(r.err.substr(0, usage_start.size()), usage_start);
    EXPECT_EQ(r.err.find("Report bugs"), std::string::npos);
  } else {
    EXPECT_EQ(r.err, c.err);
  }
  // The whole file is compared, so a stray write anywhere fails too. For HexAbiVersion the
  // expected content is the sample with 31 in byte 8 and 0 in byte 7.
  bytes expected = before;
  expected[7] = static_cast<unsigned char>(c.byte7);
  expected[8] = static_cast<unsigned char>(c.byte8);
  EXPECT_EQ(read_file(dir / "obj"), expected);
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Options, testing::ValuesIn(option_cases),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(OptionErrors, ParserDiagnosticIsFollowedByUsage) {
  // In order: an unknown long option, a missing argument, an abbreviation that fits several
  // options, and an unknown short option. The first list spells out its type because the loop
  // deduces the element type from it.
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus", "x"},
                                        {"--output-osabi"},
                                        {"--input-", "Linux", "x"},
                                        {"-q", "x"}}) {
    run_result r = run_tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::size_t at = r.err.find(usage_start);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_GT(at, 0u) << "the parser's own diagnostic comes first";
    EXPECT_EQ(r.err.find("Error:"), std::string::npos);
  }
}

// The request only has an input condition and so changes nothing, which ends the run with status
// 1. The operand does not exist, so opening it early would show up as "No such file".
TEST(OptionErrors, NoOperandIsOpenedBeforeTheOptionsAreChecked) {
  run_result r = run_tool({"--input-type", "rel", "missing.o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("No such file"), std::string::npos);
}

// The feature masks: the last option naming a bit wins, and a bit is never
// in both masks.
TEST(FeatureKeywords, LastOptionNamingABitWins) {
  auto parsed = [](std::vector<std::string> args) {
    args.insert(args.begin(), "hdrmend");
    args.push_back("obj");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    edit_request request;
    run_mode mode = run_mode::edit;
    bool recursive = false;
    optind = 0;
    record_printer printer = text_line;
    run_context run;
    parse_options(run, static_cast<int>(argv.size() - 1), argv.data(), request, mode, printer, recursive);
    return request.properties[x86_features];
  };
  property_change c = parsed({"--enable-x86-feature", "ibt", "--disable-x86-feature", "IBT"});
  EXPECT_EQ(c.set, 0u);
  EXPECT_EQ(c.clear, 1u);
  c = parsed({"--disable-x86-feature", "IBT", "--enable-x86-feature", "ibt", "--enable-x86-feature", "shstk",
              "--disable-x86-feature", "lam_u48", "--enable-x86-feature", "LAM_U57"});
  EXPECT_EQ(c.set, 1u | 2u | 8u);
  EXPECT_EQ(c.clear, 4u);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(property_value_from_text(property_rows[x86_features], "lam"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), diag("Unknown x86 feature: lam\n"));
}

// Checks the lookup directly, without a run. Two spellings of x86-64 share the value 62.
TEST(MachineKeywords, TableValues) {
  const std::pair<const char*, int> table[] = {{"i386", 3}, {"iamcu", 6}, {"l1om", 180}, {"k1om", 181},
                                               {"x86_64", 62}, {"x86-64", 62}, {"none", 0}, {"NONE", 0}};
  for (auto [keyword, value] : table)
    EXPECT_EQ(field_value_from_text(header_fields[field_machine], keyword), value) << keyword;
  // The same lookup serves the type field; the row of header_fields passed in decides which
  // keywords count.
  const std::pair<const char*, int> types[] = {{"rel", 1}, {"exec", 2}, {"dyn", 3}, {"none", 0}};
  for (auto [keyword, value] : types)
    EXPECT_EQ(field_value_from_text(header_fields[field_type], keyword), value) << keyword;
}

// Every option row, whatever rows the table holds. The messages are
// written out; a row added later fails here until its message is.
namespace rows {

const std::pair<const char*, const char*> unknown_value_messages[] = {
    {"input-mach", "Unknown machine type: %s\n"},      {"output-mach", "Unknown machine type: %s\n"},
    {"input-type", "Unknown type: %s\n"},              {"output-type", "Unknown type: %s\n"},
    {"input-osabi", "Unknown OSABI: %s\n"},            {"output-osabi", "Unknown OSABI: %s\n"},
    {"input-abiversion", "Invalid ABIVERSION: %s\n"},  {"output-abiversion", "Invalid ABIVERSION: %s\n"},
    {"enable-x86-feature", "Unknown x86 feature: %s\n"}, {"disable-x86-feature", "Unknown x86 feature: %s\n"},
    {"x86-isa-needed", "Unknown x86 ISA level: %s\n"},
    {"aarch64-enable-feature", "Unknown AArch64 feature: %s\n"},
    {"aarch64-disable-feature", "Unknown AArch64 feature: %s\n"},
};

std::string message_for(const char* option, const std::string& value) {
  for (const auto& [name, format] : unknown_value_messages)
    if (std::string(name) == option) {
      std::string text = format;
      return text.replace(text.find("%s"), 2, value);
    }
  return std::string("no message written out for --") + option;
}

// A value that names nothing is refused with the option's message before
// any operand is opened, and the run changes nothing.
TEST(OptionRows, EveryValueOptionRefusesAWordThatNamesNothing) {
  for (const option_row& o : option_table()) {
    if (!takes_value(o)) continue;
    ScratchDir dir;
    dir.write("obj", sample());
    run_result r = run_tool({std::string("--") + o.name, "plan9", "obj"}, {.cwd = dir.path()});
    EXPECT_EQ(r.err, diag(message_for(o.name, "plan9"))) << o.name;
    EXPECT_EQ(r.out, "") << o.name;
    EXPECT_EQ(r.status, 1) << o.name;
    EXPECT_EQ(read_file(dir / "obj"), sample()) << o.name;
  }
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Every keyword of every option is taken, in any case, without a message,
// and means the same in either case.
TEST(OptionRows, EveryKeywordIsTakenInAnyCase) {
  for (const option_row& o : option_table())
    for (const keyword& k : option_keywords(o)) {
      bool field = o.does == option_action::field_wanted || o.does == option_action::field_written;
      auto parse = [&](const std::string& text) {
        return field ? field_value_from_text(header_fields[o.row], text.c_str())
                     : property_value_from_text(property_rows[o.row], text.c_str());
      };
      testing::internal::CaptureStderr();
      std::optional<std::uint32_t> as_written = parse(k.text), in_capitals = parse(upper(k.text));
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << o.name << " " << k.text;
      EXPECT_TRUE(as_written.has_value()) << o.name << " " << k.text;
      EXPECT_EQ(as_written, in_capitals) << o.name << " " << k.text;
    }
}

}  // namespace rows

}  // namespace
