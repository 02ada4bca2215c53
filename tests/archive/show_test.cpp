// --show on archives built byte by byte: members of ordinary, thin and
// nested archives, under long names, each shown under the display name an
// edit gives it, with the line readelf reads from the member's own bytes;
// members that cannot be read get the edit's messages, and the walk goes on
// or ends as an edit's does. No byte of any file changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ar_builder.h"
#include "archive_run.h"
#include "readelf.h"

namespace {

using artest::ArBuilder;
using harness::bytes;
using harness::ElfBuilder;

// Members of every class and byte order, and values without a keyword.
bytes elf64_lsb_dyn() { return ElfBuilder().type(3).osabi(3).size(65).build(); }
bytes elf32_msb_rel() { return ElfBuilder().elf32().big_endian().machine(21).type(1).abiversion(7).build(); }
bytes elf32_lsb_i386() { return ElfBuilder().elf32().machine(3).osabi(4).size(70).build(); }
bytes elf64_msb_core() { return ElfBuilder().big_endian().machine(183).type(4).osabi(16).build(); }

// A member the run should show: its display name and its bytes.
using shown_member = std::pair<std::string, bytes>;

struct archive_case {
  std::string what;
  // Writes the files through `add` and returns the operand.
  std::function<std::string(const std::function<void(const std::string&, const bytes&)>& add)> build;
  std::vector<shown_member> shown;
  std::vector<std::string> errors;
};

void PrintTo(const archive_case& c, std::ostream* os) { *os << c.what; }

// The nested archive of the nested cases and where its member headers lie.
ArBuilder nested_archive() {
  return ArBuilder::ordinary()
      .symbol_index(true)
      .name_table("a_long_nested_member_name.o/\nanother_long_nested_name.o/\n")
      .member("/0", elf64_msb_core())
      .member("notes.txt/", "plain text\n")
      .member("/29", elf32_lsb_i386());
}
std::string header_of(const ArBuilder& a, std::size_t member) { return std::to_string(a.data_offset(member) - 60); }

std::vector<archive_case> archive_cases() {
  return {
      {"OrdinaryWithIndexAndLongNames",
       [](const auto& add) {
         add("libx.a", ArBuilder::ordinary()
                           .symbol_index(false)
                           .name_table("a_member_with_a_long_name.o/\nanother_member_with_a_long_name.o/\n")
                           .member("/0", elf64_lsb_dyn())
                           .member("short.o/", elf32_msb_rel())
                           .member("/29", elf32_lsb_i386())
                           .build());
         return "libx.a";
       },
       {{"libx.a(a_member_with_a_long_name.o)", elf64_lsb_dyn()},
        {"libx.a(short.o)", elf32_msb_rel()},
        {"libx.a(another_member_with_a_long_name.o)", elf32_lsb_i386()}},
       {}},
      {"UnreadableMembersDoNotEndTheWalk",
       [](const auto& add) {
         add("libx.a", ArBuilder::ordinary()
                           .member("text.txt/", "some text\n")
                           .member("short.o/", artest::elf_prefix(40))
                           .member("v0.o/", ElfBuilder().ei_version(0).build())
                           .member("last.o/", elf64_msb_core())
                           .build());
         return "libx.a";
       },
       {{"libx.a(last.o)", elf64_msb_core()}},
       {"libx.a(text.txt): Failed to read ELF header\n", "libx.a(short.o): Failed to read ELF header\n",
        "libx.a(v0.o): Unsupported EI_VERSION: 0 is not 1\n"}},
      {"BrokenHeaderEndsTheWalk",
       [](const auto& add) {
         add("libx.a", ArBuilder::ordinary()
                           .member("a.o/", elf32_msb_rel())
                           .member("b.o/", elf64_lsb_dyn(), "", "`x")
                           .member("c.o/", elf64_lsb_dyn())
                           .build());
         return "libx.a";
       },
       {{"libx.a(a.o)", elf32_msb_rel()}},
       {"libx.a: did not find a valid archive header\n"}},
      {"ThinWithLongNames",
       [](const auto& add) {
         add("dir/obj/a_member_with_a_long_name.o", elf64_lsb_dyn());
         add("dir/b.o", elf32_msb_rel());
         add("dir/libt.a", ArBuilder::thin()
                               .symbol_index(false)
                               .name_table("obj/a_member_with_a_long_name.o/\n")
                               .header("/0", "65")
                               .header("b.o/", "52")
                               .build());
         return "dir/libt.a";
       },
       {{"dir/libt.a[obj/a_member_with_a_long_name.o]", elf64_lsb_dyn()}, {"dir/libt.a[b.o]", elf32_msb_rel()}},
       {}},
      {"MissingThinMemberEndsTheWalk",
       [](const auto& add) {
         add("dir/b.o", elf32_msb_rel());
         add("dir/libt.a", ArBuilder::thin().header("a.o/", "64").header("b.o/", "52").build());
         return "dir/libt.a";
       },
       {},
       {"Input file 'dir/a.o' is not readable: No such file or directory\n"}},
      {"NestedWithLongNames",
       [](const auto& add) {
         ArBuilder liby = nested_archive();
         add("d/sub/liby.a", liby.build());
         add("d/first_thin_member_with_a_long_name.o", elf32_msb_rel());
         add("d/libt.a", ArBuilder::thin()
                             .name_table("first_thin_member_with_a_long_name.o/\nsub/liby.a/\n")
                             .header("/0", "52")
                             .header("/38:" + header_of(liby, 2), "64")
                             .header("/38:" + header_of(liby, 3), "11")
                             .header("/38:" + header_of(liby, 4), "70")
                             .build());
         return "d/libt.a";
       },
       {{"d/libt.a[first_thin_member_with_a_long_name.o]", elf32_msb_rel()},
        {"d/libt.a[d/sub/liby.a(a_long_nested_member_name.o)]", elf64_msb_core()},
        {"d/libt.a[d/sub/liby.a(another_long_nested_name.o)]", elf32_lsb_i386()}},
       {"d/libt.a[d/sub/liby.a(notes.txt)]: Failed to read ELF header\n"}},
  };
}

class ShowArchive : public artest::ArchiveRun, public testing::WithParamInterface<archive_case> {};

TEST_P(ShowArchive, ShowsEveryMemberAsReadelfReadsIt) {
  if (access(harness::readelf_path, X_OK) != 0) GTEST_SKIP() << "needs readelf";
  const archive_case& c = GetParam();
  std::string operand = c.build([&](const std::string& name, const bytes& content) { add(name, content); });

  // readelf reads each member from a file of its own bytes.
  std::string expected;
  harness::ScratchDir members;
  for (const auto& [display, content] : c.shown) {
    std::vector<harness::readelf_header> h = harness::readelf_headers(members.write("member", content));
    ASSERT_EQ(h.size(), 1u) << display;
    expected += display + ": " + h[0].text + "\n";
  }

  harness::run_result r = run({"--show", operand});
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, artest::diags(c.errors));
  EXPECT_EQ(r.status, c.errors.empty() ? 0 : 1);
  expect_files(false);

  // An edit of the same files (whose members all meet its request) says
  // the same, and so ends where --show does.
  harness::run_result edit = run({"--output-osabi", "FreeBSD", operand});
  EXPECT_EQ(edit.err, r.err);
  EXPECT_EQ(edit.status, r.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShowArchive, testing::ValuesIn(archive_cases()),
                         [](const auto& info) { return info.param.what; });

// The system's static C library, made by its archiver: readelf -h names
// every member and reads its header; --show gives the same lines.
class ShowRealArchive : public artest::ArchiveRun {};

TEST_F(ShowRealArchive, SystemStaticLibraryAsReadelfReadsIt) {
  const std::filesystem::path libc = "/usr/lib/x86_64-linux-gnu/libc.a";
  if (!std::filesystem::exists(libc) || access(harness::readelf_path, X_OK) != 0)
    GTEST_SKIP() << "needs " << libc << " (package libc6-dev) and readelf";
  add("libc.a", harness::read_file(libc));
  std::string expected;
  for (const harness::readelf_header& h : harness::readelf_headers("libc.a", dir.path()))
    expected += h.file + ": " + h.text + "\n";
  ASSERT_GT(std::count(expected.begin(), expected.end(), '\n'), 1000);

  harness::run_result r = run({"--show", "libc.a"});
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  expect_files(false);
}

}  // namespace
