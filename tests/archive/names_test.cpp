// Member names as the display names of messages show them: short names,
// long names from the long-name table, and the references that find none.
// Each archive holds a member that is no ELF object (so that its display
// name is printed) and an ELF member behind it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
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

}  // namespace
