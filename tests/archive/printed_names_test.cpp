// Names cannot forge output: a member, an operand, a thin member's path or
// a nested archive's path that holds a line feed, a carriage return or a
// terminal's escape sequence is printed in its escaped form, in messages
// and in --show lines alike, so that every line names one object and says
// only what the tool says about it. The files are found by their raw names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ar_builder.h"
#include "archive_run.h"

namespace {

using artest::ArBuilder;
using artest::elf_member;

using PrintedNames = artest::ArchiveRun;

const std::string shown_exec = ": ELF64 LSB, machine x86_64, type exec, osabi none, abiversion 0\n";

// Short names may hold any byte but '/', long names any but a line feed
// and a NUL.
ArBuilder hostile_members() {
  const std::vector<std::string> long_names = {"\r\x1b[2Kok.o", "\x1b]0;pwned\a.o", "back\\slash.o",
                                               "gr\xc3\xbc\xc3\x9f.o"};
  std::string table;
  std::vector<std::size_t> at;
  for (const std::string& name : long_names) {
    at.push_back(table.size());
    table += name + "/\n";
  }
  ArBuilder a = ArBuilder::ordinary().name_table(table).member("a\nforged: ELF/", elf_member());
  for (std::size_t offset : at) a.member("/" + std::to_string(offset), elf_member());
  return a;
}

TEST_F(PrintedNames, ShowLinesEscapeMemberNames) {
  add("libx.a", hostile_members().build());
  harness::run_result r = run({"--show", "libx.a"});
  EXPECT_EQ(r.out, "libx.a(a\\nforged: ELF)" + shown_exec +    //
                       "libx.a(\\r\\033[2Kok.o)" + shown_exec +  //
                       "libx.a(\\033]0;pwned\\a.o)" + shown_exec + //
                       "libx.a(back\\\\slash.o)" + shown_exec +    //
                       "libx.a(gr\xc3\xbc\xc3\x9f.o)" + shown_exec);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  expect_files();
}

TEST_F(PrintedNames, MessagesEscapeMemberNames) {
  add("libx.a", ArBuilder::ordinary()
                    .name_table("\x1b]0;pwned\a.o/\n")
                    .member("a\nforged: ELF/", "no object")
                    .member("/0", "no object either")
                    .build());
  expect_result(run_osabi("libx.a"),
                {"libx.a(a\\nforged: ELF): Failed to read ELF header\n",
                 "libx.a(\\033]0;pwned\\a.o): Failed to read ELF header\n"},
                1);
  expect_files();
}

TEST_F(PrintedNames, OperandsAreOpenedRawAndPrintedEscaped) {
  add_object("x\x1b[2K\r.o");
  add("lib\n.a", ArBuilder::ordinary().member("t.txt/", "text").build());
  harness::run_result r = run({"--output-osabi", "FreeBSD", "x\x1b[2K\r.o", "lib\n.a", "no\\such\n"});
  expect_result(r,
                {"lib\\n.a(t.txt): Failed to read ELF header\n", "'no\\\\such\\n': No such file\n"}, 1);
  expect_files();

  harness::run_result shown = run({"--show", "x\x1b[2K\r.o"});
  EXPECT_EQ(shown.out, "x\\033[2K\\r.o: ELF64 LSB, machine x86_64, type exec, osabi FreeBSD, abiversion 0\n");
  EXPECT_EQ(shown.status, 0);
}

TEST_F(PrintedNames, ThinMemberPathsAndNestedArchivesAreEscaped) {
  ArBuilder nested = ArBuilder::ordinary().member("in\tside.o/", elf_member());
  add("sub\x1b.a", nested.build(), {nested.data_offset(0) + 7});
  add_object("a\rb.o");
  add("libt.a", ArBuilder::thin()
                    .name_table("sub\x1b.a/\n")
                    .header("a\rb.o/", "64")
                    .header("/0:" + std::to_string(nested.data_offset(0) - 60), "64")
                    .header("mis\nsing.o/", "64")
                    .build());
  expect_result(run_osabi("libt.a"), {"Input file 'mis\\nsing.o' is not readable: No such file or directory\n"}, 1);
  expect_files();

  harness::run_result r = run({"--show", "libt.a"});
  EXPECT_EQ(r.out, "libt.a[a\\rb.o]: ELF64 LSB, machine x86_64, type exec, osabi FreeBSD, abiversion 0\n"
                   "libt.a[sub\\033.a(in\\tside.o)]: ELF64 LSB, machine x86_64, type exec, osabi FreeBSD, abiversion 0\n");
  EXPECT_EQ(r.err, harness::diag("Input file 'mis\\nsing.o' is not readable: No such file or directory\n"));
}

}  // namespace
