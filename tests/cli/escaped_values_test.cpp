// Text from the command line or a response file that a message quotes is
// printed in the printable form names have, so that no value can end a
// message's line, forge another or speak to the terminal: an option value
// the option refuses, and the name the tool was started under.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;
using strings = std::vector<std::string>;

// An option whose value a message quotes, the options it needs beside it
// to make an edit, and the message format before the value.
struct quoting_option {
  const char* what;
  strings args;  // "VALUE" stands for the value
  const char* message;
};

void PrintTo(const quoting_option& o, std::ostream* os) { *os << o.what; }

const quoting_option quoting_options[] = {
    {"InputMach", {"--input-mach", "VALUE", "--output-osabi", "Linux"}, "Unknown machine type: "},
    {"OutputMach", {"--output-mach", "VALUE"}, "Unknown machine type: "},
    {"InputType", {"--input-type", "VALUE", "--output-osabi", "Linux"}, "Unknown type: "},
    {"OutputType", {"--output-type", "VALUE"}, "Unknown type: "},
    {"InputOsabi", {"--input-osabi", "VALUE", "--output-osabi", "Linux"}, "Unknown OSABI: "},
    {"OutputOsabi", {"--output-osabi", "VALUE"}, "Unknown OSABI: "},
    {"InputAbiversion", {"--input-abiversion", "VALUE", "--output-osabi", "Linux"}, "Invalid ABIVERSION: "},
    {"OutputAbiversion", {"--output-abiversion", "VALUE"}, "Invalid ABIVERSION: "},
    {"EnableFeature", {"--enable-x86-feature", "VALUE"}, "Unknown x86 feature: "},
    {"DisableFeature", {"--disable-x86-feature", "VALUE"}, "Unknown x86 feature: "},
    {"IsaNeeded", {"--x86-isa-needed", "VALUE"}, "Unknown x86 ISA level: "},
    {"ValueBehindEquals", {"--output-osabi=VALUE"}, "Unknown OSABI: "},
};

// A value and the form its message prints it in.
struct value_case {
  std::string value;
  std::string shown;
};

const value_case value_cases[] = {
    // A line feed and an escape sequence that would forge a message in red
    // and a backslash that would make the escapes ambiguous.
    {"x\nhdrmend: Error: \x1b[31mforged\\", "x\\nhdrmend: Error: \\033[31mforged\\\\"},
    // A number with a line feed behind it is no number either.
    {"3\n", "3\\n"},
    {"\r\t\x7f\x01", "\\r\\t\\177\\001"},
    // UTF-8 is printed as it is.
    {"mach\xc3\xa9\x1b", "mach\xc3\xa9\\033"},
};

// A word of a response file that reads back as `text`: inside single
// quotes, with a backslash before every backslash and quote.
std::string quoted(const std::string& text) {
  std::string word = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') word += '\\';
    word += c;
  }
  return word + "'";
}

class EscapedValue : public testing::TestWithParam<quoting_option> {};

TEST_P(EscapedValue, OnTheCommandLineAndFromAResponseFile) {
  const quoting_option& o = GetParam();
  for (const value_case& v : value_cases) {
    strings given;
    for (const std::string& a : o.args) {
      std::string arg = a;
      if (std::size_t at = arg.find("VALUE"); at != std::string::npos) arg.replace(at, 5, v.value);
      given.push_back(arg);
    }
    std::string rsp;
    for (const std::string& a : given) rsp += quoted(a) + "\n";

    for (bool from_file : {false, true}) {
      SCOPED_TRACE(v.shown + (from_file ? " from a response file" : " on the command line"));
      ScratchDir dir;
      bytes object = ElfBuilder().size(96).build();
      dir.write("obj", object);
      dir.write("rsp", rsp);
      strings args = from_file ? strings{"@rsp"} : given;
      args.push_back("obj");
      run_result r = run_tool(args, {.cwd = dir.path()});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, diag(o.message + v.shown + "\n"));
      EXPECT_EQ(changed_offsets(object, read_file(dir / "obj")), offsets({}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Options, EscapedValue, testing::ValuesIn(quoting_options),
                         [](const auto& info) { return std::string(info.param.what); });

// The two fatal response-file messages begin with the name the tool was
// started under, in its printable form.
struct program_name_case {
  const char* what;
  strings args;
  const char* message;
};

void PrintTo(const program_name_case& c, std::ostream* os) { *os << c.what; }

const program_name_case program_name_cases[] = {
    {"Directory", {"--output-osabi", "Linux", "obj", "@sub"}, ": error: @-file refers to a directory\n"},
    {"FileNamingItself", {"--output-osabi", "Linux", "obj", "@self"}, ": error: too many @-files encountered\n"},
};

class EscapedProgramName : public testing::TestWithParam<program_name_case> {};

TEST_P(EscapedProgramName, InResponseFileMessages) {
  const program_name_case& c = GetParam();
  for (const value_case& v : value_cases) {
    SCOPED_TRACE(v.shown);
    ScratchDir dir;
    bytes object = ElfBuilder().size(96).build();
    dir.write("obj", object);
    dir.write("self", "@self\n");
    std::filesystem::create_directory(dir / "sub");
    run_result r = run_tool(c.args, {.cwd = dir.path(), .argv0 = v.value});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, v.shown + c.message);
    EXPECT_EQ(changed_offsets(object, read_file(dir / "obj")), offsets({}));
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, EscapedProgramName, testing::ValuesIn(program_name_cases),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
