// Opening archives: the symbol index of either kind passed over only as the
// first member, the long-name table's size rules, and headers cut short.
// Every case is an archive built byte by byte and run through the tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ar_builder.h"
#include "archive/reader.h"
#include "archive_run.h"

namespace {

using artest::ArBuilder;
using artest::elf_member;

// One row of the table: an archive and what an osabi edit of it must yield, namely the members
// changed, the messages and the exit status.
struct open_case {
  std::string name;
  ArBuilder archive;
  // Positions count each member the builder added, the symbol index and name table included: with
  // an index in front, a.o is member 1.
  std::vector<std::size_t> edited;  // indices of the members whose header is set
  std::vector<std::string> errors;
  int status;
};

// Exactly 8 bytes, the smallest table the cases below see accepted.
const std::string table8 = "abcdefg\n";

std::vector<open_case> open_cases() {
  std::vector<open_case> cases;
  auto add = [&](std::string name, ArBuilder a, std::vector<std::size_t> edited, std::vector<std::string> errors,
                 int status) { cases.push_back({std::move(name), std::move(a), std::move(edited), std::move(errors), status}); };

  add("magic_alone_has_no_members", ArBuilder::ordinary(), {}, {}, 0);
  add("index_alone", ArBuilder::ordinary().symbol_index(false), {}, {}, 0);
  add("sym64_index_alone", ArBuilder::ordinary().symbol_index(true), {}, {}, 0);
  add("index_then_member", ArBuilder::ordinary().symbol_index(false).member("a.o/", elf_member()), {1}, {}, 0);
  add("sym64_index_then_long_name_table",
      ArBuilder::ordinary().symbol_index(true).name_table("a_long_member_name.o/\n").member("/0", elf_member()), {2},
      {}, 0);
  // The explicit length 9 keeps the NUL bytes, at the first of which a plain literal would end.
  // Nine is odd, so a pad byte precedes the header of a.o.
  add("odd_sized_index_is_padded",
      ArBuilder::ordinary().member("/", std::string("\0\0\0\1\0\0\0\0x", 9)).member("a.o/", elf_member()), {1}, {}, 0);
  // Only the first index is passed over. The second is walked as a member whose name needs the
  // absent table, which ends the run before a.o is edited.
  add("second_index_is_an_ordinary_member",
      ArBuilder::ordinary().symbol_index(false).symbol_index(false).member("a.o/", elf_member()), {},
      {"Archive member uses long names, but no longname table found\n", "libx.a: bad archive file name\n"}, 1);
  // The walk edits a.o first and fails only on reaching the table, so member 0 stays changed
  // although the status is 1.
  add("name_table_not_first_is_not_loaded",
      ArBuilder::ordinary().member("a.o/", elf_member()).name_table(table8).member("/0", elf_member()), {0},
      {"Archive member uses long names, but no longname table found\n", "libx.a: bad archive file name\n"}, 1);
  add("name_table_of_8_bytes", ArBuilder::ordinary().name_table(table8).member("/0", elf_member()), {1}, {}, 0);
  add("name_table_of_7_bytes_is_too_small", ArBuilder::ordinary().name_table("abcdef\n").member("/0", elf_member()),
      {}, {"libx.a: long name table is too small, (size = 7)\n"}, 1);
  // The size field is blank while 8 bytes of data follow: the field decides, not the data.
  add("blank_name_table_size_is_zero",
      ArBuilder::ordinary().member("//", table8, " ").member("a.o/", elf_member()), {},
      {"libx.a: long name table is too small, (size = 0)\n"}, 1);
  // The file has 8 + 60 + 20 = 88 bytes. A size of 88 passes the check against the file's size,
  // then the read fails because only 20 bytes are left behind the header.
  add("name_table_as_large_as_the_file_is_read",
      ArBuilder::ordinary().member("//", std::string(20, 'n'), "88"), {},
      {"libx.a: failed to read long symbol name string table\n"}, 1);
  // One more than the 88 bytes of the file, so the size check itself refuses it: 89 is 0x59.
  add("name_table_larger_than_the_file_is_too_big",
      ArBuilder::ordinary().member("//", std::string(20, 'n'), "89"), {},
      {"libx.a: long name table is too big, (size = 0x59)\n"}, 1);
  add("name_table_with_bit_31_is_too_big", ArBuilder::ordinary().member("//", table8, "2147483648"), {},
      {"libx.a: long name table is too big, (size = 0x80000000)\n"}, 1);
  // 4294967304 is 2^32 + 8. Cut to 32 bits it would be 8, the table's true size, and would pass.
  add("name_table_size_is_read_whole", ArBuilder::ordinary().member("//", table8, "4294967304"), {},
      {"libx.a: long name table is too big, (size = 0x100000008)\n"}, 1);
  add("negative_name_table_size_is_too_big", ArBuilder::ordinary().member("//", table8, "-1"), {},
      {"libx.a: long name table is too big, (size = 0xffffffffffffffff)\n"}, 1);
  add("odd_sized_name_table_is_padded",
      ArBuilder::ordinary().name_table("long_name_1.o/\n").member("/0", elf_member()).member("b.o/", elf_member()),
      {1, 2}, {}, 0);
  // The message prints the size as a signed 32-bit number, so 2^31 appears as -2147483648.
  add("index_of_2_gib_is_invalid", ArBuilder::ordinary().member("/", std::string(4, '\0'), "2147483648"), {},
      {"libx.a: invalid archive header size: -2147483648\n"}, 1);
  // 2^32 has 32 zero low bits and is printed as 0, yet the text differs from what the header
  // holds.
  add("index_size_is_read_whole", ArBuilder::ordinary().member("/", std::string(4, '\0'), "4294967296"), {},
      {"libx.a: invalid archive header size: 0\n"}, 1);
  add("negative_index_size_is_invalid", ArBuilder::ordinary().member("/", std::string(4, '\0'), "-1"), {},
      {"libx.a: invalid archive header size: -1\n"}, 1);
  // The text is shorter than a 60-byte header. Behind an index the message differs from the one
  // for a cut first header, in the next case.
  add("header_cut_after_index", ArBuilder::ordinary().symbol_index(false).raw("a.o/            0     "), {},
      {"libx.a: failed to read archive header following archive index\n"}, 1);
  add("first_header_cut_short", ArBuilder::ordinary().raw("a.o/            0"), {},
      {"libx.a: failed to read archive header\n"}, 1);
  // The claimed 20 bytes are fewer than the file holds, so the size check passes and the read
  // fails on the 8 that are there.
  add("name_table_cut_after_index", ArBuilder::ordinary().symbol_index(true).member("//", table8, "20"), {},
      {"libx.a: failed to read long symbol name string table\n"}, 1);
  return cases;
}

// GoogleTest finds this by argument type and prints the case's name in place of the raw bytes of
// the struct.
void PrintTo(const open_case& c, std::ostream* os) { *os << c.name; }

class OpenArchive : public artest::ArchiveRun, public testing::WithParamInterface<open_case> {};

TEST_P(OpenArchive, ReadsPastIndexAndLoadsNameTable) {
  const open_case& c = GetParam();
  std::vector<std::size_t> changed;
  // Byte 7 of an ELF header is EI_OSABI, the one byte the edit sets in a member.
  for (std::size_t i : c.edited) changed.push_back(c.archive.data_offset(i) + 7);
  add("libx.a", c.archive.build(), changed);
  expect_result(run_osabi("libx.a"), c.errors, c.status);
  expect_files();
}

INSTANTIATE_TEST_SUITE_P(Archives, OpenArchive, testing::ValuesIn(open_cases()),
                         [](const testing::TestParamInfo<open_case>& info) { return info.param.name; });

// The record after opening, seen directly: where the walk starts and what
// the long-name table holds.
struct opened {
  // The order matters: the file is written into the directory before it is opened, and destruction
  // runs backwards, so the state goes before the file it points to.
  harness::ScratchDir dir;
  file source;
  archive_state state;
  int result = 1;

  explicit opened(const harness::bytes& content, operand_kind kind = operand_kind::ordinary_archive)
      : source(dir.write("t.a", content).c_str(), file::access::read_only) {
    // The path given here is the bare name, not the scratch path, so messages and archive_path
    // carry "t.a".
    result = open_archive_state(state, source, "t.a", content.size(), kind) ? 0 : 1;
  }
};

// The bytes are those of an ordinary archive but the kind passed is thin, which shows that is_thin
// follows the argument and not the magic.
TEST(OpenArchiveState, StartsBehindIndexAndTable) {
  ArBuilder a = ArBuilder::ordinary().symbol_index(false).name_table("long_name_1.o/\n").member("/0", elf_member());
  opened o(a.build(), operand_kind::thin_archive);
  EXPECT_EQ(o.result, 0);
  // Member 2 is the first behind index and table. Its header starts 60 bytes before its data.
  EXPECT_EQ(o.state.next_offset, a.data_offset(2) - 60);
  // The table's 15 bytes are counted without the pad byte that follows them.
  EXPECT_EQ(o.state.name_table_size, 15u);
  ASSERT_TRUE(o.state.name_table);
  EXPECT_EQ(o.state.name_table->file_offset(0), a.data_offset(1));
  EXPECT_EQ(o.state.name_table->size(), 15u);
  EXPECT_TRUE(o.state.is_thin());
  EXPECT_EQ(*o.state.archive_path, "t.a");
  release_archive_state(o.state);
  EXPECT_FALSE(o.state.archive_path);
  EXPECT_FALSE(o.state.name_table);
  release_archive_state(o.state);  // releasing twice is harmless
}

TEST(OpenArchiveState, IndexAloneLeavesNextOffsetBehindIt) {
  ArBuilder a = ArBuilder::ordinary().symbol_index(true, 3);
  opened o(a.build());
  EXPECT_EQ(o.result, 0);
  // With nothing behind the index, the next offset is the end of the file and the current header
  // is still that of the index.
  EXPECT_EQ(o.state.next_offset, a.size());
  EXPECT_FALSE(o.state.name_table);
  EXPECT_TRUE(o.state.current_header.is_symbol_index());
}

TEST(OpenArchiveState, FailureKeepsPathAndFile) {
  // Captured only to keep the expected message out of the test's own output. The 6-byte table is
  // below the minimum of 8.
  testing::internal::CaptureStderr();
  opened o(ArBuilder::ordinary().name_table("short\n").build());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(*o.state.archive_path, "t.a");
  EXPECT_EQ(o.state.source, &o.source);
  EXPECT_FALSE(o.state.name_table);
}

}  // namespace
