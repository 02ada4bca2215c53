// Member names as the display names of messages show them: short names,
// long names from the long-name table, and the references that find none.
// Each archive holds a member that is no ELF object (so that its display
// name is printed) and an ELF member behind it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ar_builder.h"
#include "archive/names.h"
#include "archive/reader.h"
#include "archive_run.h"
#include "support/support.h"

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

// resolve_member_name on a thin archive's nested members, seen directly:
// which nested archive is open after each member. Removing a nested
// archive's file shows whether the next member reuses the open file or
// has to open the file again.
class NestedNames : public testing::Test {
 protected:
  NestedNames()
      : liby(ArBuilder::ordinary().symbol_index(false).member("a.o/", artest::elf_member()).member("b.o/", "b")),
        bad(ArBuilder::ordinary().name_table("x.o\n").member("c.o/", artest::elf_member())) {
    dir.write("sub/liby.a", liby.build());
    dir.write("sub/libz.a", liby.build());
    dir.write("sub/bad.a", bad.build());
    harness::bytes thin_bytes = ArBuilder::thin().name_table("sub/liby.a/\nsub/libz.a/\nsub/bad.a/\nnone.a/\n").build();
    thin_path = dir.write("libt.a", thin_bytes).string();
    thin_file = file(thin_path.c_str(), file::access::update);
    opened = open_archive_state(thin, thin_file, thin_path, thin_bytes.size(), operand_kind::thin_archive) ? 0 : 1;
  }
  ~NestedNames() override { close_nested_archive(nested); }

  std::optional<std::string> resolve(const std::string& name_field) {
    harness::bytes h = artest::header_bytes({name_field, "64"});
    std::memcpy(thin.current_header.bytes, h.data(), h.size());
    std::optional<member_name> name = resolve_member_name(thin, &nested);
    lookup = name ? name->lookup : nested_lookup::not_nested;
    if (!name) return std::nullopt;
    return name->text;
  }
  std::string y(std::size_t member) const { return "/0:" + std::to_string(liby.data_offset(member) - 60); }
  std::string z(std::size_t member) const { return "/12:" + std::to_string(liby.data_offset(member) - 60); }
  std::string nested_path(const std::string& name) const { return (dir / name).string(); }

  harness::ScratchDir dir;
  ArBuilder liby, bad;
  std::string thin_path;
  file thin_file;
  archive_state thin, nested;
  int opened;
  nested_lookup lookup = nested_lookup::not_nested;
};

TEST_F(NestedNames, ConsecutiveMembersKeepTheArchiveOpen) {
  ASSERT_EQ(opened, 0);
  EXPECT_EQ(resolve(y(1)), "a.o");
  EXPECT_EQ(lookup, nested_lookup::found);
  EXPECT_EQ(thin.nested_offset, liby.data_offset(1) - 60);
  EXPECT_EQ(nested.archive_path, nested_path("sub/liby.a"));
  std::filesystem::remove(dir / "sub/liby.a");
  EXPECT_EQ(resolve(y(2)), "b.o");
  EXPECT_EQ(lookup, nested_lookup::found);
  EXPECT_EQ(nested.current_header.member_size(), 1u);
}

TEST_F(NestedNames, AnotherArchiveReplacesTheOpenOne) {
  ASSERT_EQ(opened, 0);
  EXPECT_EQ(resolve(y(1)), "a.o");
  EXPECT_EQ(resolve(z(2)), "b.o");
  EXPECT_EQ(nested.archive_path, nested_path("sub/libz.a"));
  std::filesystem::remove(dir / "sub/liby.a");
  EXPECT_EQ(resolve(y(1)), "sub/liby.a");  // had to be opened again, and is gone
  EXPECT_EQ(lookup, nested_lookup::archive_not_open);
  EXPECT_FALSE(nested.archive_path);
  EXPECT_FALSE(nested.own.is_open());
}

TEST_F(NestedNames, UnreadableArchiveStaysOpenForLaterMembers) {
  ASSERT_EQ(opened, 0);
  std::string member = "/24:" + std::to_string(bad.data_offset(1) - 60);
  testing::internal::CaptureStderr();
  EXPECT_EQ(resolve(member), "sub/bad.a");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "hdrmend: Error: " + nested_path("sub/bad.a") + ": long name table is too small, (size = 4)\n");
  EXPECT_EQ(lookup, nested_lookup::header_unusable);
  EXPECT_EQ(nested.archive_path, nested_path("sub/bad.a"));
  std::filesystem::remove(dir / "sub/bad.a");
  EXPECT_EQ(resolve(member), "c.o");
  EXPECT_EQ(lookup, nested_lookup::found);
}

TEST_F(NestedNames, MissingArchiveLeavesNoneOpen) {
  ASSERT_EQ(opened, 0);
  EXPECT_EQ(resolve(y(1)), "a.o");
  EXPECT_EQ(resolve("/35:68"), "none.a");
  EXPECT_EQ(lookup, nested_lookup::archive_not_open);
  EXPECT_EQ(thin.nested_offset, 68u);
  EXPECT_FALSE(nested.archive_path);
  EXPECT_FALSE(nested.own.is_open());
}

TEST_F(NestedNames, ShortNameAfterNestedMemberIsNotNested) {
  ASSERT_EQ(opened, 0);
  EXPECT_EQ(resolve(y(1)), "a.o");
  EXPECT_EQ(resolve("c.o/"), "c.o");
  EXPECT_EQ(thin.nested_offset, 0u);
  EXPECT_EQ(resolve("/24"), "sub/bad.a");
  EXPECT_EQ(thin.nested_offset, 0u);
}

}  // namespace
