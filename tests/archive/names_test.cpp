// Member names as the display names of messages show them: short names,
// long names from the long-name table, and the references that find none.
// Each archive holds a member that is no ELF object (so that its display
// name is printed) and an ELF member behind it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ar_builder.h"
#include "archive_run.h"

namespace {

using artest::ArBuilder;

const std::string names = "long_member_name.o/\nother.o/\n";  // "other.o" at 20

struct name_case {
  std::string what;
  std::string table;       // no long-name table when empty
  std::string name_field;  // of the member that is no ELF object
  std::vector<std::string> errors;
  bool walk_goes_on;
};

std::string unreadable(const std::string& display) { return display + ": Failed to read ELF header\n"; }
const std::string bad_name = "libx.a: bad archive file name\n";

std::vector<name_case> name_cases() {
  return {
      {"short_name_ends_at_slash", "", "foo.o/", {unreadable("libx.a(foo.o)")}, true},
      {"short_name_ends_at_first_slash", "", "a/b.o/", {unreadable("libx.a(a)")}, true},
      {"sixteen_characters_without_slash", "", "abcdefghijklmnop", {unreadable("libx.a(abcdefghijklmnop)")}, true},
      {"without_slash_blanks_are_kept", "", "foo.o", {unreadable("libx.a(foo.o           )")}, true},
      {"nul_ends_short_name", "", std::string("ab\0cd/", 6), {unreadable("libx.a(ab)")}, true},
      {"long_name_ended_by_slash_newline", names, "/0", {unreadable("libx.a(long_member_name.o)")}, true},
      {"long_name_ended_by_nul", std::string("long_member_name.o/\0other.o/\0", 29), "/0",
       {unreadable("libx.a(long_member_name.o)")}, true},
      {"second_long_name", names, "/20", {unreadable("libx.a(other.o)")}, true},
      {"blanks_before_offset_skipped", names, "/  20", {unreadable("libx.a(other.o)")}, true},
      {"ordinary_archive_ignores_nested_position", names, "/20:345", {unreadable("libx.a(other.o)")}, true},
      {"entry_without_slash", "plain_entry\nxyz", "/0", {unreadable("libx.a(plain_entry)")}, true},
      {"only_one_slash_dropped", "double//\nxyzw", "/0", {unreadable("libx.a(double/)")}, true},
      {"entry_runs_to_table_end", "abcdefgh", "/0", {unreadable("libx.a(abcdefgh)")}, true},
      {"empty_entry_after_slash_stays_empty", "long_name.o/\n", "/12", {unreadable("libx.a()")}, true},
      {"offset_equal_to_table_size_is_empty", "abcdefgh", "/8", {unreadable("libx.a()")}, true},
      {"offset_beyond_table", "abcdefgh", "/9",
       {"Found long name index (9) beyond end of long name table\n", bad_name}, false},
      {"offset_read_whole", "abcdefgh", "/4294967296",
       {"Found long name index (4294967296) beyond end of long name table\n", bad_name}, false},
      {"long_name_without_table", "", "/0",
       {"Archive member uses long names, but no longname table found\n", bad_name}, false},
  };
}

void PrintTo(const name_case& c, std::ostream* os) { *os << c.what; }

class MemberName : public artest::ArchiveRun, public testing::WithParamInterface<name_case> {};

TEST_P(MemberName, ShowsInDisplayName) {
  const name_case& c = GetParam();
  ArBuilder a = ArBuilder::ordinary();
  if (!c.table.empty()) a.name_table(c.table);
  a.member(c.name_field, "not an object\n").member("after.o/", artest::elf_member());
  std::size_t after = c.table.empty() ? 1 : 2;
  std::vector<std::size_t> changed;
  if (c.walk_goes_on) changed.push_back(a.data_offset(after) + 7);
  add("libx.a", a.build(), changed);
  expect_result(run_osabi("libx.a"), c.errors, 1);
  expect_files();
}

INSTANTIATE_TEST_SUITE_P(Names, MemberName, testing::ValuesIn(name_cases()),
                         [](const testing::TestParamInfo<name_case>& info) { return info.param.what; });

using LongName = artest::ArchiveRun;

TEST_F(LongName, ResolvesAlikeTwice) {
  ArBuilder a = ArBuilder::ordinary().name_table("twice.o//\nxyz").member("/0", "text").member("/0", "text");
  add("libx.a", a.build());
  expect_result(run_osabi("libx.a"), {unreadable("libx.a(twice.o/)"), unreadable("libx.a(twice.o/)")}, 1);
  expect_files();
}

// A thin archive's nested members, through the walk: which archive files
// the walk opens for them. Consecutive members of one nested archive share
// one open, even with a member file between them; a member of another
// archive takes the place of the open archive, and a name that is no
// nested reference is a member file. The opens show in the log of the preloaded fault
// library; the edits and messages are checked in every build.
struct nested_case {
  std::string what;
  std::vector<std::string> members;  // name fields of the thin archive's headers
  std::vector<std::string> opened;   // the files opened, after the operand
  std::vector<std::size_t> liby, libz, c;  // members (liby, libz) or the file (c) edited
};

void PrintTo(const nested_case& c, std::ostream* os) { *os << c.what; }

class NestedArchiveOpens : public artest::ArchiveRun, public testing::WithParamInterface<nested_case> {
 protected:
  // sub/liby.a and sub/libz.a: an index, then a.o and b.o.
  ArBuilder nested = ArBuilder::ordinary().symbol_index(false).member("a.o/", artest::elf_member()).member(
      "b.o/", artest::elf_member());
};

// A header position in liby.a or libz.a, as the long-name reference
// "/entry:position".
std::string y(std::size_t position) { return "/0:" + std::to_string(position); }
std::string z(std::size_t position) { return "/12:" + std::to_string(position); }

TEST_P(NestedArchiveOpens, OpensEachArchiveOnceForConsecutiveMembers) {
  const nested_case& c = GetParam();
  auto edits = [&](const std::vector<std::size_t>& members) {
    std::vector<std::size_t> offsets;
    for (std::size_t m : members) offsets.push_back(nested.data_offset(m) + 7);
    return offsets;
  };
  add("sub/liby.a", nested.build(), edits(c.liby));
  add("sub/libz.a", nested.build(), edits(c.libz));
  add("c.o", artest::elf_member(), c.c.empty() ? std::vector<std::size_t>{} : std::vector<std::size_t>{7});
  ArBuilder thin = ArBuilder::thin().name_table("sub/liby.a/\nsub/libz.a/\nc.o/\n");
  for (std::string field : c.members) {
    // "y1" and "z2": member 1 or 2 of liby.a or libz.a.
    if (field.size() == 2 && (field[0] == 'y' || field[0] == 'z')) {
      std::size_t position = nested.data_offset(static_cast<std::size_t>(field[1] - '0')) - 60;
      field = field[0] == 'y' ? y(position) : z(position);
    }
    thin.header(field, "64");
  }
  add("libt.a", thin.build());
  expect_result(run_osabi("libt.a"), {}, 0);
  expect_files();

  SKIP_WHEN_SANITIZED();
  std::vector<std::string> opened;
  std::istringstream lines(harness::run_logging_opens({"--output-osabi", "FreeBSD", "libt.a"}, dir).opens);
  for (std::string line; std::getline(lines, line);) opened.push_back(line.substr(line.find(' ') + 1));
  std::vector<std::string> expected = {"libt.a"};
  expected.insert(expected.end(), c.opened.begin(), c.opened.end());
  EXPECT_EQ(opened, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Members, NestedArchiveOpens,
    testing::Values(
        nested_case{"consecutive_members_share_one_open", {"y1", "y2"}, {"sub/liby.a"}, {1, 2}, {}, {}},
        nested_case{"another_archive_replaces_the_open_one",
                    {"y1", "z2", "y1"},
                    {"sub/liby.a", "sub/libz.a", "sub/liby.a"},
                    {1},
                    {2},
                    {}},
        nested_case{"member_file_between_members_keeps_the_archive_open",
                    {"y1", "/24", "y2"},
                    {"sub/liby.a", "c.o"},
                    {1, 2},
                    {},
                    {7}},
        nested_case{"long_and_short_names_after_a_nested_member_are_files",
                    {"y1", "/24", "c.o/"},
                    {"sub/liby.a", "c.o", "c.o"},
                    {1},
                    {},
                    {7}}),
    [](const testing::TestParamInfo<nested_case>& info) { return info.param.what; });

// Entries longer than the window the table is read through are kept whole
// and shared by every member that names them or an offset inside them:
// each member still shows the name from its own offset to the entry's
// end, whatever was named before it, and the names of a table read once
// are the names of the entries.
struct kept_case {
  std::string what;
  std::string table;
  std::vector<std::size_t> offsets;  // named by the members that are no ELF objects, in order
  std::string operand = "libx.a";
};

void PrintTo(const kept_case& c, std::ostream* os) { *os << c.what; }

// The printable form of the bytes these tables hold.
std::string shown(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    if (c == '\t') out += "\\t";
    else if (c == '\\') out += "\\\\";
    else if (c == '\x1b') out += "\\033";
    else out += c;
  }
  return out;
}

// The name at `offset`: up to the first newline or NUL, or the table's end,
// without a final '/'.
std::string entry_at(const std::string& table, std::size_t offset) {
  std::string name = table.substr(offset, table.find_first_of(std::string("\n\0", 2), offset) - offset);
  if (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

std::string repeat(std::string_view unit, std::size_t size) {
  std::string text;
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

std::vector<kept_case> kept_cases() {
  const std::string digits = repeat("0123456789", 9000);
  const std::string escaped = repeat("ab\tc\\\x1b", 9000);
  return {
      {"one_entry_named_again_and_again", std::string(5000, 'a'), {0, 0, 0}},
      {"offsets_inside_in_any_order", digits, {4000, 10, 4500, 0, 8999, 8990, 4000}},
      {"short_end_read_before_the_entry_is_kept", digits, {8990, 0, 8990, 4903}},
      {"entry_ended_by_slash_and_newline", std::string(5000, 'a') + "/\nb.o/\n", {0, 100, 5002, 0, 4999}},
      {"entry_ended_by_nul", std::string(5000, 'a') + std::string("\0c.o/\0", 6), {0, 5001, 17}},
      {"entry_ended_by_slash_at_the_table_end", std::string(5000, 'a') + "/", {0, 5000, 4999, 0}},
      {"bytes_printed_escaped_across_the_marks", escaped, {0, 4095, 4096, 4097, 8191, 3, 8999, 1}},
      {"two_long_entries_in_turn", std::string(5000, 'p') + "\n" + std::string(5000, 'q'), {0, 5001, 0, 5001, 7}},
      {"operand_printed_escaped", std::string(5000, 'a'), {0, 10, 0}, "li\tb\\x.a"},
      {"operand_longer_than_the_name_before_it", digits, {3, 0, 4}, std::string(200, 'd') + ".a"},
  };
}

class KeptLongName : public artest::ArchiveRun, public testing::WithParamInterface<kept_case> {};

TEST_P(KeptLongName, ShowsTheNameFromItsOffset) {
  const kept_case& c = GetParam();
  ArBuilder a = ArBuilder::ordinary().name_table(c.table);
  std::vector<std::string> errors;
  for (std::size_t offset : c.offsets) {
    a.member("/" + std::to_string(offset), "not an object\n");
    errors.push_back(unreadable(shown(c.operand) + "(" + shown(entry_at(c.table, offset)) + ")"));
  }
  a.member("/0", artest::elf_member());
  add(c.operand, a.build(), {a.data_offset(c.offsets.size() + 1) + 7});
  expect_result(run_osabi(c.operand), errors, 1);
  expect_files();
}

INSTANTIATE_TEST_SUITE_P(Tables, KeptLongName, testing::ValuesIn(kept_cases()),
                         [](const testing::TestParamInfo<kept_case>& info) { return info.param.what; });

// --show prints the same names, for the members of an ordinary archive and
// for those a thin archive finds in nested archives, taking turns between
// two of them and reaching one by two paths, the longer one second.
TEST_F(LongName, KeptNamesShowInTheLinesOfShow) {
  const std::string line = ": ELF64 LSB, machine x86_64, type exec, osabi none, abiversion 0\n";
  const std::string names[] = {std::string(6000, 'y'), repeat("x\ty", 6000)};
  ArBuilder one = ArBuilder::ordinary().name_table(names[0]).member("/0", artest::elf_member()).member(
      "/5000", artest::elf_member());
  ArBuilder two = ArBuilder::ordinary().name_table(names[1]).member("/0", artest::elf_member());
  add("sub/one.a", one.build());
  add("sub/two.a", two.build());
  add("libx.a", one.build());
  std::string at[] = {std::to_string(one.data_offset(1) - 60), std::to_string(one.data_offset(2) - 60),
                      std::to_string(two.data_offset(1) - 60)};
  add("libt.a", ArBuilder::thin()
                    .name_table("sub/one.a/\nsub/two.a/\nsub/../sub/two.a/\n")
                    .header("/0:" + at[0], "64")
                    .header("/11:" + at[2], "64")
                    .header("/0:" + at[1], "64")
                    .header("/22:" + at[2], "64")
                    .header("/0:" + at[0], "64")
                    .build());

  harness::run_result ordinary = run({"--show", "libx.a"});
  EXPECT_EQ(ordinary.out, "libx.a(" + names[0] + ")" + line + "libx.a(" + names[0].substr(5000) + ")" + line);
  EXPECT_EQ(ordinary.err, "");
  harness::run_result thin = run({"--show", "libt.a"});
  EXPECT_EQ(thin.out, "libt.a[sub/one.a(" + names[0] + ")]" + line + "libt.a[sub/two.a(" + shown(names[1]) + ")]" +
                          line + "libt.a[sub/one.a(" + names[0].substr(5000) + ")]" + line +
                          "libt.a[sub/../sub/two.a(" + shown(names[1]) + ")]" + line + "libt.a[sub/one.a(" + names[0] +
                          ")]" + line);
  EXPECT_EQ(thin.err, "");
  expect_files();
}

}  // namespace
