// --json: each line of --show, a preview or --check as one JSON object on
// a line of its own. Every line is read back with a JSON parser, which
// also refuses a key given twice and any byte that is not UTF-8; the
// names hold newlines, quotes, backslashes, ESC and bytes that are not
// UTF-8, and every kind of member is shown. Where the text line says the
// same, the JSON must agree with it, for real objects and libraries too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../archive/ar_builder.h"
#include "harness.h"
#include "json_lines.h"
#include "properties/properties.h"
#include "property_program.h"

using namespace hdrmend;


using namespace harness;
using artest::ArBuilder;
using jsonl::text;

namespace {

#define REQUIRE_PYTHON() \
  if (!jsonl::have_python()) GTEST_SKIP() << "needs python3 to parse the JSON lines"

// The run's lines, parsed; a line that does not parse fails the test.
std::vector<jsonl::object> parsed(const run_result& r) {
  jsonl::parsed p = jsonl::parse(r.out);
  EXPECT_TRUE(p.ok) << p.error << "\nin:\n" << r.out;
  return p.objects;
}

// The text line that the JSON object describes, put together from its
// values as the text printer words them.
std::string text_line_of(const jsonl::object& o) {
  auto value = [&](const std::string& key) {
    auto it = o.find(key + ".keyword");
    return it != o.end() ? it->second : o.at(key + ".number");
  };
  std::string line = o.at("name") + ": ELF" + o.at("class") + " " + o.at("byte_order.keyword");
  for (const char* field : {"machine", "type", "osabi", "abiversion"})
    line += std::string(", ") + field + " " + value(field);
  for (const property_row& row : property_rows) {
    std::string key = row.label;
    for (char& c : key)
      if (c == ' ') c = '_';
    if (!o.count(key + ".value")) continue;
    std::string names;
    for (char c : o.at(key + ".keywords"))
      if (c != '[' && c != ']' && c != '"') names += c == ',' ? ' ' : c;
    unsigned long unnamed = std::stoul(o.at(key + ".unnamed"));
    if (unnamed != 0) {
      char hex[24];
      std::snprintf(hex, sizeof hex, "0x%lx", unnamed);
      names += (names.empty() ? "" : " ") + std::string(hex);
    }
    line += ", " + std::string(row.label) + " " + (names.empty() ? "none" : names);
  }
  return line + "\n";
}

// Every JSON line of `args` with --json describes the text line of the
// same run without it, in the same order.
void expect_json_agrees_with_text(const std::vector<std::string>& args, const run_options& options) {
  std::vector<std::string> json_args = args;
  json_args.insert(json_args.begin(), "--json");
  run_result text_run = run_tool(args, options);
  run_result json_run = run_tool(json_args, options);
  EXPECT_EQ(json_run.err, text_run.err);
  EXPECT_EQ(json_run.status, text_run.status);
  std::string rebuilt;
  for (const jsonl::object& o : parsed(json_run))
    if (!o.count("message")) rebuilt += text_line_of(o);
  EXPECT_EQ(rebuilt, text_run.out) << command_line(json_args);
}

// Names: each member name is given byte for byte; its "name" is what the
// text line shows, and the raw name is the "member" string, with
// "member_bytes" beside it where the name is not UTF-8.
struct name_case {
  const char* what;
  std::string member;      // the member's name as the archive holds it
  std::string shown;       // "name" of the JSON line, after "lib.a("
  std::string raw;         // "member" of the JSON line
  std::string raw_bytes;   // "member_bytes", empty: absent
};

void PrintTo(const name_case& c, std::ostream* os) { *os << c.what; }

const name_case name_cases[] = {
    {"Plain", "a.o", "a.o)", "a.o", ""},
    {"Newline", "a\nb.o", "a\\nb.o)", "a\nb.o", ""},
    {"Quote", "a\"b.o", "a\"b.o)", "a\"b.o", ""},
    {"Backslash", "a\\b.o", "a\\\\b.o)", "a\\b.o", ""},
    {"Escape", "a\x1b[1m.o", "a\\033[1m.o)", "a\x1b[1m.o", ""},
    {"TabAndDelete", "a\t\x7f.o", "a\\t\\177.o)", "a\t\x7f.o", ""},
    {"Utf8", "caf\xc3\xa9.o", "caf\xc3\xa9.o)", "caf\xc3\xa9.o", ""},
    {"Utf8FourBytes", "\xf0\x9f\x98\x80.o", "\xf0\x9f\x98\x80.o)", "\xf0\x9f\x98\x80.o", ""},
    {"Latin1", "caf\xe9.o", "caf\xef\xbf\xbd.o)", "caf\xef\xbf\xbd.o", "636166e92e6f"},
    // The text line escapes a byte of the C1 range (0x80 to 0x9f) that is
    // no part of a valid sequence: "name" holds its octal escape.
    {"TruncatedSequence", "a\xe2\x82.o", "a\xef\xbf\xbd\\202.o)", "a\xef\xbf\xbd\xef\xbf\xbd.o",
     "61e2822e6f"},
    {"Overlong", "\xc0\xaf.o", "\xef\xbf\xbd\xef\xbf\xbd.o)", "\xef\xbf\xbd\xef\xbf\xbd.o", "c0af2e6f"},
    {"Surrogate", "\xed\xa0\x80.o", "\xef\xbf\xbd\xef\xbf\xbd\\200.o)",
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.o", "eda0802e6f"},
    // C1 controls: in the raw name as \u escapes (the parser gives the
    // code point's UTF-8 back), in "name" as the text line's octal.
    {"Utf8C1Control", "a\xc2\x9b[2J.o", "a\\302\\233[2J.o)", "a\xc2\x9b[2J.o", ""},
    {"LoneC1Byte", "a\x9b[2J.o", "a\\233[2J.o)", "a\xef\xbf\xbd[2J.o", "619b5b324a2e6f"},
};

class JsonNames : public testing::TestWithParam<name_case> {};

TEST_P(JsonNames, EveryNameIsValidJsonAndItsBytesCanBeHadBack) {
  REQUIRE_PYTHON();
  const name_case& c = GetParam();
  ScratchDir dir;
  bytes object = artest::elf_member();
  dir.write("lib.a", ArBuilder::ordinary().member(c.member + "/", object).build());
  run_result r = run_tool({"--show", "--json", "lib.a"}, {.cwd = dir.path()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::vector<jsonl::object> lines = parsed(r);
  ASSERT_EQ(lines.size(), 1u);
  const jsonl::object& o = lines[0];
  EXPECT_EQ(o.at("name"), text("lib.a(" + c.shown));
  EXPECT_EQ(o.at("member"), text(c.raw));
  EXPECT_EQ(o.count("member_bytes") ? o.at("member_bytes") : "", c.raw_bytes);
  EXPECT_EQ(o.at("archive"), "lib.a");
  EXPECT_EQ(o.at("file"), "lib.a");
  EXPECT_EQ(o.at("offset"), "68");
  // The name as the text line shows it, the invalid bytes it keeps there
  // (those above the C1 range) in "name_bytes".
  EXPECT_EQ(o.count("name_bytes") != 0, c.shown.find("\xef\xbf\xbd") != std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // No CSI reaches the terminal, as a byte or in UTF-8.
  EXPECT_EQ(r.out.find('\x9b'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonNames, testing::ValuesIn(name_cases),
                         [](const auto& info) { return std::string(info.param.what); });

// Names of random bytes, 300 of them in one archive: every line parses,
// and each name comes back, from "member" where it is UTF-8 and from
// "member_bytes" where it is not.
TEST(JsonNames, RandomBytesComeBack) {
  REQUIRE_PYTHON();
  std::mt19937 random(20261225);
  ArBuilder archive = ArBuilder::ordinary();
  std::vector<std::string> names;
  bytes object = artest::elf_member();
  for (int i = 0; i < 300; ++i) {
    // A short name of 1 to 15 bytes, none of them '/' or NUL, either of
    // which ends it.
    std::string name(1 + random() % 15, '\0');
    for (char& c : name) {
      do c = static_cast<char>(random() % 256);
      while (c == '/' || c == '\0');
    }
    // Mostly ASCII with some UTF-8 in every third name.
    if (i % 3 == 0) name = "\xc3\xa9" + name.substr(0, 13);
    names.push_back(name);
    archive.member(name + "/", object);
  }
  ScratchDir dir;
  dir.write("lib.a", archive.build());
  run_result r = run_tool({"--show", "--json", "lib.a"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  std::vector<jsonl::object> lines = parsed(r);
  ASSERT_EQ(lines.size(), names.size());
  auto hex = [](const std::string& raw) {
    std::string h;
    char two[3];
    for (char c : raw) {
      std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
      h += two;
    }
    return h;
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    const jsonl::object& o = lines[i];
    if (o.count("member_bytes")) {
      EXPECT_EQ(o.at("member_bytes"), hex(names[i])) << i;
    } else {
      EXPECT_EQ(o.at("member"), text(names[i])) << i;
    }
  }
}

// A file name with every kind of byte, as an operand, in the "name" and
// "file" strings; the hexadecimal bytes are the file's name.
TEST(JsonNames, OperandNames) {
  REQUIRE_PYTHON();
  ScratchDir dir;
  const std::string name = "q\"b\\s\x1b\n\xff.o";
  dir.write(name, artest::elf_member());
  run_result r = run_tool({"--show", "--json", name}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  std::vector<jsonl::object> lines = parsed(r);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("name"), text("q\"b\\\\s\\033\\n\xef\xbf\xbd.o"));
  EXPECT_EQ(lines[0].at("file"), text("q\"b\\s\x1b\n\xef\xbf\xbd.o"));
  EXPECT_EQ(lines[0].at("file_bytes"), "7122625c731b0aff2e6f");
  EXPECT_EQ(lines[0].at("name_bytes"), "7122625c5c735c3033335c6eff2e6f");
  EXPECT_FALSE(lines[0].count("archive"));
  EXPECT_FALSE(lines[0].count("member"));
  EXPECT_EQ(lines[0].at("offset"), "0");
}

// The parts of each kind of name: a plain object, a member of an ordinary
// archive, a thin member in a file of its own, and a member a thin
// archive finds inside a nested archive.
TEST(JsonNames, PartsOfEveryKindOfMember) {
  REQUIRE_PYTHON();
  ScratchDir dir;
  bytes object = artest::elf_member();
  dir.write("d/plain.o", object);
  ArBuilder ordinary = ArBuilder::ordinary().symbol_index(false).member("a.o/", object).member("b.o/", object);
  dir.write("d/lib.a", ordinary.build());
  dir.write("d/sub/own.o", object);
  ArBuilder nested = ArBuilder::ordinary().member("n.o/", object);
  dir.write("d/sub/nested.a", nested.build());
  dir.write("d/thin.a", ArBuilder::thin()
                            .name_table("sub/own.o/\nsub/nested.a/\n")
                            .header("/0", "64")
                            .header("/11:" + std::to_string(nested.data_offset(0) - 60), "64")
                            .build());
  run_result r = run_tool({"--show", "--json", "d/plain.o", "d/lib.a", "d/thin.a"}, {.cwd = dir.path()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::vector<jsonl::object> lines = parsed(r);
  ASSERT_EQ(lines.size(), 5u);
  auto parts = [](const jsonl::object& o) {
    std::string all;
    for (const char* key : {"name", "file", "offset", "archive", "member", "nested_archive"})
      all += std::string(key) + "=" + (o.count(key) ? o.at(key) : "-") + " ";
    return all;
  };
  EXPECT_EQ(parts(lines[0]), "name=d/plain.o file=d/plain.o offset=0 archive=- member=- nested_archive=- ");
  EXPECT_EQ(parts(lines[1]), "name=d/lib.a(a.o) file=d/lib.a offset=" + std::to_string(ordinary.data_offset(1)) +
                                 " archive=d/lib.a member=a.o nested_archive=- ");
  EXPECT_EQ(parts(lines[2]), "name=d/lib.a(b.o) file=d/lib.a offset=" + std::to_string(ordinary.data_offset(2)) +
                                 " archive=d/lib.a member=b.o nested_archive=- ");
  EXPECT_EQ(parts(lines[3]), "name=d/thin.a[sub/own.o] file=d/sub/own.o offset=0 archive=d/thin.a member=sub/own.o "
                             "nested_archive=- ");
  EXPECT_EQ(parts(lines[4]), "name=d/thin.a[d/sub/nested.a(n.o)] file=d/sub/nested.a offset=" +
                                 std::to_string(nested.data_offset(0)) +
                                 " archive=d/thin.a member=n.o nested_archive=d/sub/nested.a ");
}

// The header: number and keyword of each field, the keyword only where
// the value has one; the properties: value, keywords and unnamed bits,
// and no key for a property the object does not have.
TEST(JsonValues, HeaderAndProperties) {
  REQUIRE_PYTHON();
  ScratchDir dir;
  dir.write("a", cli_fixture::build({ElfBuilder().type(3).osabi(3), 0x13, 7}));
  dir.write("b", ElfBuilder().elf32().big_endian().machine(21).type(9).osabi(200).abiversion(4).build());
  dir.write("c", cli_fixture::build({ElfBuilder().elf32().machine(3).type(2).data_encoding(0), {}, 0}));
  run_result r = run_tool({"--show", "--json", "a", "b", "c"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  std::vector<jsonl::object> lines = parsed(r);
  ASSERT_EQ(lines.size(), 3u);
  const jsonl::object a{{"name", "a"},
                        {"file", "a"},
                        {"offset", "0"},
                        {"class", "64"},
                        {"byte_order.number", "1"},
                        {"byte_order.keyword", "LSB"},
                        {"machine.number", "62"},
                        {"machine.keyword", "x86_64"},
                        {"type.number", "3"},
                        {"type.keyword", "dyn"},
                        {"osabi.number", "3"},
                        {"osabi.keyword", "Linux"},
                        {"abiversion.number", "0"},
                        {"x86_features.value", "19"},
                        {"x86_features.keywords", "[\"ibt\",\"shstk\"]"},
                        {"x86_features.unnamed", "16"},
                        {"x86_isa_needed.value", "7"},
                        {"x86_isa_needed.keywords", "[\"baseline\",\"v2\",\"v3\"]"},
                        {"x86_isa_needed.unnamed", "0"}};
  EXPECT_EQ(lines[0], a);
  const jsonl::object b{{"name", "b"},
                        {"file", "b"},
                        {"offset", "0"},
                        {"class", "32"},
                        {"byte_order.number", "2"},
                        {"byte_order.keyword", "MSB"},
                        {"machine.number", "21"},
                        {"type.number", "9"},
                        {"osabi.number", "200"},
                        {"abiversion.number", "4"}};
  EXPECT_EQ(lines[1], b);
  // Read as LSB, as the text line reads it; a level value of 0 has no
  // keyword.
  EXPECT_EQ(lines[2].at("byte_order.number"), "0");
  EXPECT_EQ(lines[2].at("byte_order.keyword"), "LSB");
  EXPECT_EQ(lines[2].at("machine.keyword"), "i386");
  EXPECT_EQ(lines[2].at("x86_isa_needed.value"), "0");
  EXPECT_EQ(lines[2].at("x86_isa_needed.keywords"), "[]");
  EXPECT_FALSE(lines[2].count("x86_features.value"));
}

// A preview names the values the edit changes and gives them as they
// were; the rest of the line is the object as the edit leaves it.
TEST(JsonPreview, NamesWhatTheEditChanges) {
  REQUIRE_PYTHON();
  ScratchDir dir;
  bytes program = cli_fixture::build({ElfBuilder().type(3), 3, 7});
  bytes member = artest::elf_member();
  dir.write("prog", program);
  dir.write("lib.a", ArBuilder::ordinary().member("m.o/", member).member("q\"\n.o/", member).build());
  bytes library = read_file(dir / "lib.a");
  run_result r = run_tool({"--show", "--json", "--output-osabi", "Linux", "--disable-x86-feature", "ibt",
                           "--x86-isa-needed", "v2", "prog", "lib.a"},
                          {.cwd = dir.path()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::vector<jsonl::object> lines = parsed(r);
  ASSERT_EQ(lines.size(), 3u);
  const jsonl::object& p = lines[0];
  EXPECT_EQ(p.at("osabi.keyword"), "Linux");
  EXPECT_EQ(p.at("x86_features.value"), "2");
  EXPECT_EQ(p.at("x86_isa_needed.value"), "3");
  EXPECT_EQ(p.at("changed"), "[\"osabi\",\"x86_features\",\"x86_isa_needed\"]");
  EXPECT_EQ(p.at("before.osabi.number"), "0");
  EXPECT_EQ(p.at("before.osabi.keyword"), "none");
  EXPECT_EQ(p.at("before.x86_features.value"), "3");
  EXPECT_EQ(p.at("before.x86_features.keywords"), "[\"ibt\",\"shstk\"]");
  EXPECT_EQ(p.at("before.x86_isa_needed.value"), "7");
  EXPECT_FALSE(p.count("before.type.number"));
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(lines[i].at("changed"), "[\"osabi\"]");
    EXPECT_EQ(lines[i].at("before.osabi.number"), "0");
    EXPECT_EQ(lines[i].at("osabi.number"), "3");
  }
  EXPECT_EQ(lines[2].at("member"), text("q\"\n.o"));
  EXPECT_EQ(read_file(dir / "prog"), program);
  EXPECT_EQ(read_file(dir / "lib.a"), library);

  // Nothing to change: an empty list, and nothing before.
  r = run_tool({"--show", "--json", "--output-osabi", "none", "prog"}, {.cwd = dir.path()});
  lines = parsed(r);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("changed"), "[]");
  for (const auto& [key, value] : lines[0]) EXPECT_NE(key.rfind("before.", 0), 0u) << key;
  // --show alone has neither key.
  lines = parsed(run_tool({"--show", "--json", "prog"}, {.cwd = dir.path()}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].count("changed"));
}

// --check --json: the objects that do not hold, as JSON lines.
TEST(JsonCheck, LinesOfObjectsThatDoNotHold) {
  REQUIRE_PYTHON();
  ScratchDir dir;
  dir.write("good", cli_fixture::build({ElfBuilder().type(3), 3, {}}));
  dir.write("bad", cli_fixture::build({ElfBuilder().type(3), 1, {}}));
  run_result r =
      run_tool({"--check", "--json", "--enable-x86-feature", "shstk", "good", "bad"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  std::vector<jsonl::object> lines = parsed(r);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("name"), "bad");
  EXPECT_EQ(lines[0].at("x86_features.keywords"), "[\"ibt\"]");
  EXPECT_FALSE(lines[0].count("changed"));
}

// What does not hold, key by key: a field's wanted value, and for each
// property the bits to set that are clear and the bits set that are to
// be clear (for a level, those above it). The fields and properties that
// hold are not named.
TEST(JsonCheck, SaysWhatDoesNotHold) {
  REQUIRE_PYTHON();
  ScratchDir dir;
  // ibt set, shstk clear; needs baseline, v2 and v3.
  dir.write("prog", cli_fixture::build({ElfBuilder().type(3), 1, 7}));
  run_result r = run_tool({"--check", "--json", "--output-osabi", "Linux", "--output-type", "dyn",
                           "--enable-x86-feature", "shstk", "--disable-x86-feature", "ibt", "--x86-isa-needed", "v2",
                           "prog"},
                          {.cwd = dir.path()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  std::vector<jsonl::object> lines = parsed(r);
  ASSERT_EQ(lines.size(), 1u);
  std::map<std::string, std::string> not_holding;
  for (const auto& [key, value] : lines[0])
    if (key.rfind("not_holding.", 0) == 0) not_holding[key] = value;
  const std::map<std::string, std::string> expected = {
      {"not_holding.osabi.wanted.number", "3"},
      {"not_holding.osabi.wanted.keyword", "Linux"},
      {"not_holding.x86_features.missing.value", "2"},
      {"not_holding.x86_features.missing.keywords", "[\"shstk\"]"},
      {"not_holding.x86_features.missing.unnamed", "0"},
      {"not_holding.x86_features.unwanted.value", "1"},
      {"not_holding.x86_features.unwanted.keywords", "[\"ibt\"]"},
      {"not_holding.x86_features.unwanted.unnamed", "0"},
      {"not_holding.x86_isa_needed.missing.value", "0"},
      {"not_holding.x86_isa_needed.missing.keywords", "[]"},
      {"not_holding.x86_isa_needed.missing.unnamed", "0"},
      {"not_holding.x86_isa_needed.unwanted.value", "4"},
      {"not_holding.x86_isa_needed.unwanted.keywords", "[\"v3\"]"},
      {"not_holding.x86_isa_needed.unwanted.unnamed", "0"},
  };
  EXPECT_EQ(not_holding, expected);
  // A property the object lacks reads as 0: every bit asked is missing.
  dir.write("bare", cli_fixture::build({ElfBuilder().type(3), {}, {}}));
  r = run_tool({"--check", "--json", "--enable-x86-feature", "ibt", "--enable-x86-feature", "shstk", "bare"},
               {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  lines = parsed(r);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].count("x86_features.value"));
  EXPECT_EQ(lines[0].at("not_holding.x86_features.missing.keywords"), "[\"ibt\",\"shstk\"]");
  EXPECT_EQ(lines[0].at("not_holding.x86_features.unwanted.value"), "0");
}

// With --json every message about an operand or an object is a JSON line
// too, in its place among the lines, with the name and parts of what it
// is about; stderr keeps the text messages. Every line parses.
TEST(JsonMessages, EveryMessageIsALineNamingItsObject) {
  REQUIRE_PYTHON();
  ScratchDir dir;
  dir.write("bad", cli_fixture::build({ElfBuilder().type(3), 1, {}}));
  dir.write("text", std::string("no object\n"));
  dir.write("lib.a", ArBuilder::ordinary()
                         .member("short.o/", bytes{0x7f, 'E', 'L', 'F', 2, 1})
                         .member("x\x1b" "b.o/", artest::elf_member())
                         .build());
  for (const char* mode : {"--check", "--show"}) {
    std::vector<std::string> args{mode, "--json"};
    if (std::string(mode) == "--check") args.insert(args.end(), {"--enable-x86-feature", "shstk"});
    args.insert(args.end(), {"bad", "missing", "text", "lib.a"});
    run_result r = run_tool(args, {.cwd = dir.path()});
    EXPECT_EQ(r.err, diag("'missing': No such file\n") + diag("text: Failed to read ELF header\n") +
                         diag("lib.a(short.o): Failed to read ELF header\n"))
        << mode;
    EXPECT_EQ(r.status, std::string(mode) == "--check" ? 2 : 1);
    std::vector<jsonl::object> lines = parsed(r);
    // The member x<ESC>b.o has no shstk: a check shows it too.
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0].at("name"), "bad");
    EXPECT_FALSE(lines[0].count("message"));
    EXPECT_EQ(lines[1], (jsonl::object{{"name", "missing"}, {"file", "missing"}, {"message", "'missing': No such file"}}));
    EXPECT_EQ(lines[2], (jsonl::object{{"name", "text"}, {"file", "text"}, {"message", "text: Failed to read ELF header"}}));
    EXPECT_EQ(lines[3], (jsonl::object{{"name", "lib.a(short.o)"},
                                       {"file", "lib.a"},
                                       {"archive", "lib.a"},
                                       {"member", "short.o"},
                                       {"message", "lib.a(short.o): Failed to read ELF header"}}));
    EXPECT_EQ(lines[4].at("member"), text("x\x1b" "b.o"));
  }
}

// A warning is a line too, named as an error's line is, with its text
// under "warning": a report that counts the lines with "message" counts no
// failure where the edit only warns. The status stays 0, stderr as
// without --json.
TEST(JsonMessages, AWarningIsALineWithWarning) {
  REQUIRE_PYTHON();
  ScratchDir dir;
  // ISA level needed v3, used baseline and v3: an edit to baseline warns.
  bytes program = cli_fixture::build({ElfBuilder().type(3), std::nullopt, 4, 5});
  dir.write("obj", program);
  dir.write("lib.a", ArBuilder::ordinary().member("m.o/", program).build());
  std::vector<std::string> args{"--show", "--x86-isa-needed", "baseline", "obj", "lib.a"};
  run_result text_run = run_tool(args, {.cwd = dir.path()});
  args.insert(args.begin() + 1, "--json");
  run_result r = run_tool(args, {.cwd = dir.path()});
  std::string warned = ": x86 ISA level needed set below v3, which the code uses";
  EXPECT_EQ(r.err, warning_line("obj" + warned + "\n") + warning_line("lib.a(m.o)" + warned + "\n"));
  EXPECT_EQ(r.err, text_run.err);
  EXPECT_EQ(r.status, 0);
  std::vector<jsonl::object> lines = parsed(r);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], (jsonl::object{{"name", "obj"}, {"file", "obj"}, {"warning", "obj" + warned}}));
  EXPECT_EQ(lines[1].at("name"), "obj");
  EXPECT_EQ(lines[1].at("x86_isa_needed.keywords"), "[\"baseline\"]");
  EXPECT_EQ(lines[2], (jsonl::object{{"name", "lib.a(m.o)"},
                                     {"file", "lib.a"},
                                     {"archive", "lib.a"},
                                     {"member", "m.o"},
                                     {"warning", "lib.a(m.o)" + warned}}));
  EXPECT_EQ(lines[3].at("name"), "lib.a(m.o)");
  for (const jsonl::object& o : lines) EXPECT_FALSE(o.count("message"));
  // A preview writes nothing.
  EXPECT_EQ(read_file(dir / "obj"), program);
}

// A message about no operand has only its text.
TEST(JsonMessages, ACheckThatReachedNothing) {
  REQUIRE_PYTHON();
  ScratchDir dir;
  dir.write("tree/script.sh", std::string("#!/bin/sh\n"));
  run_result r = run_tool({"--check", "--json", "-r", "--output-osabi", "Linux", "tree"}, {.cwd = dir.path()});
  EXPECT_EQ(r.err, diag("No object was checked\n"));
  EXPECT_EQ(r.status, 2);
  std::vector<jsonl::object> lines = parsed(r);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (jsonl::object{{"message", "No object was checked"}}));
}

TEST(JsonUsage, NeedsShowOrCheck) {
  ScratchDir dir;
  bytes object = artest::elf_member();
  dir.write("obj", object);
  run_result r = run_tool({"--json", "--output-osabi", "Linux", "obj"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, diag("Option --json needs --show or --check\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "obj"), object);
}

// The JSON lines and the text lines say the same of the same objects:
// programs and objects from the system's compiler, with and without CET
// marking and ISA levels, archives from ar rcs and ar rcT, and the
// system's static C library.
TEST(JsonAgreesWithText, RealObjectsAndLibraries) {
  REQUIRE_PYTHON();
  for (const char* tool : {"/usr/bin/gcc", "/usr/bin/ar"})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool;
  ScratchDir dir;
  dir.write("main.c", std::string("int main(void) { return 0; }\n"));
  dir.write("f.c", std::string("int f(int x) { return x + 1; }\n"));
  const std::vector<std::vector<std::string>> builds{
      {"-O1", "-fcf-protection=full", "-Wl,-z,ibt,-z,shstk", "-o", "cet", "main.c"},
      {"-O1", "-fcf-protection=none", "-o", "plain", "main.c"},
      {"-O1", "-Wl,-z,x86-64-v3", "-o", "v3", "main.c"},
      {"-O1", "-c", "-fcf-protection=full", "-o", "cet.o", "f.c"},
      {"-O1", "-c", "-fcf-protection=none", "-o", "plain.o", "f.c"},
      {"-O1", "-c", "-m32", "-fcf-protection=full", "-o", "i386.o", "f.c"},
  };
  std::vector<std::string> operands;
  for (std::vector<std::string> argv : builds) {
    argv.insert(argv.begin(), "/usr/bin/gcc");
    if (run_program(argv, {.cwd = dir.path()}).status == 0) operands.push_back(argv[argv.size() - 2]);
  }
  ASSERT_GE(operands.size(), 5u);
  ASSERT_EQ(run_program({"/usr/bin/ar", "rcs", "lib.a", "cet.o", "plain.o"}, {.cwd = dir.path()}).status, 0);
  ASSERT_EQ(run_program({"/usr/bin/ar", "rcT", "thin.a", "cet.o", "plain.o", "cet"}, {.cwd = dir.path()}).status, 0);
  operands.insert(operands.end(), {"lib.a", "thin.a"});

  std::vector<std::string> show{"--show"};
  show.insert(show.end(), operands.begin(), operands.end());
  expect_json_agrees_with_text(show, {.cwd = dir.path()});
  std::vector<std::string> check{"--check", "--enable-x86-feature", "ibt", "--x86-isa-needed", "v2"};
  check.insert(check.end(), operands.begin(), operands.end());
  expect_json_agrees_with_text(check, {.cwd = dir.path()});
  std::vector<std::string> preview{"--show", "--output-osabi", "Linux", "--disable-x86-feature", "shstk"};
  preview.insert(preview.end(), operands.begin(), operands.end());
  expect_json_agrees_with_text(preview, {.cwd = dir.path()});

  const char* libc = "/usr/lib/x86_64-linux-gnu/libc.a";
  if (access(libc, R_OK) != 0) GTEST_SKIP() << "no " << libc;
  expect_json_agrees_with_text({"--show", libc}, {});
}

}  // namespace
