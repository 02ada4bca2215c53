// Thin archives built byte by byte: members in files of their own beside
// the archive, and members that lie inside nested archives, which are edited
// there only when the nested archive and the member's header in it are
// found.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ar_builder.h"
#include "archive_run.h"

namespace {

using artest::ArBuilder;
using artest::elf_member;
using harness::bytes;

class ThinWalk : public artest::ArchiveRun {
 protected:
  // Writes the thin archive; nothing in it may change.
  void add_thin(const std::string& name, const ArBuilder& a) { add(name, a.build()); }
};

TEST_F(ThinWalk, EditsMemberFilesBesideTheArchive) {
  add_object("dir/obj/foo.o");
  add_object("dir/bar.o", 65);
  add_object("dir/baz.o");
  add("dir/notes.txt", harness::bytes{'h', 'i', '\n'});
  std::string absolute = (dir / "abs.o").string();
  add_object("abs.o");
  add_thin("dir/libt.a", ArBuilder::thin()
                             .symbol_index(false)
                             .name_table("obj/foo.o/\nbar.o/\n" + absolute + "/\n")
                             .header("/0", "64")
                             .header("/11", "65")
                             .header("baz.o/", "64")
                             .header("notes.txt/", "3")
                             .header("/18", "64"));
  expect_result(run_osabi("dir/libt.a"), {"dir/libt.a[notes.txt]: Failed to read ELF header\n"}, 1);
  expect_files();
}

TEST_F(ThinWalk, PositionZeroIsNoNestedMember) {
  add_object("c.o");
  add_thin("libt.a", ArBuilder::thin().name_table("c.o/\nxyz").header("/0:0", "64"));
  expect_result(run_osabi("libt.a"), {}, 0);
  expect_files();
}

TEST_F(ThinWalk, OrdinaryArchiveMagicIsNeededForInlineData) {
  // In a thin archive the headers follow one another directly: data behind
  // a header would be read as the next header.
  add_object("a.o");
  add_thin("libt.a", ArBuilder::thin().member("a.o/", elf_member()));
  expect_result(run_osabi("libt.a"), {"libt.a: did not find a valid archive header\n"}, 1);
  expect_files();
}

struct unusable_member {
  std::string what;
  std::string name_field;
  bool make_directory;
  std::vector<std::string> errors;
};

void PrintTo(const unusable_member& c, std::ostream* os) { *os << c.what; }

class ThinMemberFile : public ThinWalk, public testing::WithParamInterface<unusable_member> {};

TEST_P(ThinMemberFile, EndsTheWalk) {
  const unusable_member& c = GetParam();
  if (c.make_directory) std::filesystem::create_directories(dir / "dir/sub.o");
  add("dir/after.o", elf_member());  // not reached: unchanged
  add_thin("dir/libt.a", ArBuilder::thin().header(c.name_field, "64").header("after.o/", "64"));
  expect_result(run_osabi("dir/libt.a"), c.errors, 1);
  expect_files();
}

INSTANTIATE_TEST_SUITE_P(
    Members, ThinMemberFile,
    testing::Values(unusable_member{"missing", "missing.o/", false, {"Input file 'dir/missing.o' is not readable: No such file or directory\n"}},
                    unusable_member{"directory", "sub.o/", true, {"Input file 'dir/sub.o' is not readable: Is a directory\n"}}),
    [](const testing::TestParamInfo<unusable_member>& info) { return info.param.what; });

// A member path that opens but names no regular file is never read: only
// that member fails, and the walk goes on.
struct special_member {
  std::string what;
  void (*make)(const std::filesystem::path& path);
};

void PrintTo(const special_member& c, std::ostream* os) { *os << c.what; }

class SpecialMemberFile : public ThinWalk, public testing::WithParamInterface<special_member> {};

TEST_P(SpecialMemberFile, FailsOnlyThatMember) {
  GetParam().make(dir / "dir/special.o");
  add_object("dir/after.o");
  add_thin("dir/libt.a", ArBuilder::thin().header("special.o/", "64").header("after.o/", "64"));
  expect_result(run_osabi("dir/libt.a"), {"'dir/special.o' is not an ordinary file\n"}, 1);
  expect_files();
}

INSTANTIATE_TEST_SUITE_P(
    Members, SpecialMemberFile,
    testing::Values(special_member{"fifo",
                                   [](const std::filesystem::path& p) {
                                     std::filesystem::create_directories(p.parent_path());
                                     ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
                                   }},
                    special_member{"device",
                                   [](const std::filesystem::path& p) {
                                     std::filesystem::create_directories(p.parent_path());
                                     std::filesystem::create_symlink("/dev/null", p);
                                   }}),
    [](const testing::TestParamInfo<special_member>& info) { return info.param.what; });

TEST_F(ThinWalk, FailedCloseOfMemberFileIsAFailedUpdate) {
  SKIP_WHEN_SANITIZED();
  add_object("a.o");
  add_object("b.o");
  add_thin("libt.a", ArBuilder::thin().header("a.o/", "64").header("b.o/", "64"));
  harness::run_options options;
  options.cwd = dir.path();
  options.preload = {harness::fault_library_path()};
  options.env = {"HDRMEND_FAULT=close"};
  harness::run_result r = harness::run_tool({"--output-osabi", "FreeBSD", "libt.a"}, options);
  // The thin archive itself was not written, so its own close is no failed
  // update.
  expect_result(r,
                {"libt.a[a.o]: Failed to update ELF header: Input/output error\n",
                 "libt.a[b.o]: Failed to update ELF header: Input/output error\n"},
                1);
  expect_files();
}

// A nested archive sub/liby.a and a thin archive that refers to its members
// by "/<entry>:<header position>".
class NestedWalk : public ThinWalk {
 protected:
  NestedWalk()
      : liby(ArBuilder::ordinary()
                 .symbol_index(false)
                 .member("a.o/", elf_member())
                 .member("bar.o/", elf_member(66))
                 .member("notes.txt/", "plain text\n")
                 .member("short.o/", artest::elf_prefix(40))
                 .member("after.o/", elf_member())) {}

  std::string at(std::size_t member) const { return std::to_string(liby.data_offset(member) - 60); }
  std::size_t osabi_of(std::size_t member) const { return liby.data_offset(member) + 7; }

  ArBuilder liby;
};

TEST_F(NestedWalk, EditsMembersInsideTheNestedArchive) {
  ArBuilder libz = ArBuilder::ordinary().member("z.o/", elf_member());
  add("d/sub/liby.a", liby.build(), {osabi_of(1), osabi_of(2), osabi_of(5)});
  add("d/sub/libz.a", libz.build(), {libz.data_offset(0) + 7});
  add_object("d/c.o");
  add_thin("d/libt.a", ArBuilder::thin()
                           .name_table("sub/liby.a/\nsub/libz.a/\nc.o/\n")
                           .header("/0:" + at(1), "64")
                           .header("/0:" + at(2), "66")
                           .header("/12:" + std::to_string(libz.data_offset(0) - 60), "64")
                           .header("/0:" + at(3), "11")
                           .header("/24", "64")
                           .header("/0:" + at(4), "40")
                           .header("/0:" + at(5), "64"));
  expect_result(run_osabi("d/libt.a"),
                {"d/libt.a[d/sub/liby.a(notes.txt)]: Failed to read ELF header\n",
                 "d/libt.a[d/sub/liby.a(short.o)]: Failed to read ELF header\n"},
                1);
  expect_files();
}

TEST_F(NestedWalk, EmptyEntryIsNoName) {
  add("sub/liby.a", liby.build());
  add_thin("libt.a", ArBuilder::thin().name_table("sub/liby.a/\n\nxyz").header("/12:" + at(1), "64"));
  expect_result(run_osabi("libt.a"), {"Invalid Thin archive member name\n", "libt.a: bad archive file name\n"}, 1);
  expect_files();
}

// A nested member whose archive or header cannot be used is not edited
// anywhere, and the walk ends.
struct unusable_nested {
  std::string what;
  std::string entry;     // the nested archive as the long-name table names it
  std::string position;  // empty: the header of liby's member 1
  std::vector<std::string> errors;
};

void PrintTo(const unusable_nested& c, std::ostream* os) { *os << c.what; }

class UnusableNested : public NestedWalk, public testing::WithParamInterface<unusable_nested> {};

TEST_P(UnusableNested, EndsTheWalk) {
  const unusable_nested& c = GetParam();
  add("sub/liby.a", liby.build());
  add("sub/bad.a", ArBuilder::ordinary().name_table("x.o\n").member("/0", elf_member()).build());
  std::filesystem::create_directories(dir / "sub/dir.a");
  ASSERT_EQ(mkfifo((dir / "sub/fifo.a").c_str(), 0644), 0);
  add("after.o", elf_member());
  std::string position = c.position.empty() ? at(1) : c.position;
  add_thin("libt.a", ArBuilder::thin()
                         .name_table(c.entry + "/\nafter.o/\n")
                         .header("/0:" + position, "64")
                         .header("/" + std::to_string(c.entry.size() + 2), "64"));
  expect_result(run_osabi("libt.a"), c.errors, 1);
  expect_files();
}

INSTANTIATE_TEST_SUITE_P(
    Members, UnusableNested,
    testing::Values(
        unusable_nested{"archive_missing", "sub/missing.a", "",
                        {"Input file 'sub/missing.a' is not readable: No such file or directory\n",
                         "libt.a[<corrupt>(sub/missing.a)]: failed to seek to archive member\n"}},
        unusable_nested{"archive_is_a_directory", "sub/dir.a", "",
                        {"Input file 'sub/dir.a' is not readable: Is a directory\n",
                         "libt.a[<corrupt>(sub/dir.a)]: failed to seek to archive member\n"}},
        unusable_nested{"archive_is_a_fifo", "sub/fifo.a", "",
                        {"'sub/fifo.a' is not an ordinary file\n",
                         "libt.a[<corrupt>(sub/fifo.a)]: failed to seek to archive member\n"}},
        unusable_nested{"archive_unreadable", "sub/bad.a", "",
                        {"sub/bad.a: long name table is too small, (size = 4)\n",
                         "sub/bad.a: failed to seek to archive member\n"}},
        unusable_nested{"position_not_at_a_header", "sub/liby.a", "70",
                        {"sub/liby.a: did not find a valid archive header\n",
                         "sub/liby.a: failed to seek to archive member\n"}},
        unusable_nested{"position_beyond_the_archive", "sub/liby.a", "100000",
                        {"sub/liby.a: failed to read archive header\n",
                         "sub/liby.a: failed to seek to archive member\n"}},
        unusable_nested{"position_past_any_offset", "sub/liby.a", "99999999999999999999",
                        {"sub/liby.a: failed to seek to next file name\n",
                         "sub/liby.a: failed to seek to archive member\n"}}),
    [](const testing::TestParamInfo<unusable_nested>& info) { return info.param.what; });

TEST_F(NestedWalk, FailedCloseOfNestedArchiveIsAFailedUpdate) {
  SKIP_WHEN_SANITIZED();
  ArBuilder libz = ArBuilder::ordinary().member("z.o/", elf_member());
  add("sub/liby.a", liby.build(), {osabi_of(1)});
  add("sub/libz.a", libz.build(), {libz.data_offset(0) + 7});
  add_thin("libt.a", ArBuilder::thin()
                         .name_table("sub/liby.a/\nsub/libz.a/\n")
                         .header("/0:" + at(1), "64")
                         .header("/12:" + std::to_string(libz.data_offset(0) - 60), "64"));
  harness::run_options options;
  options.cwd = dir.path();
  options.preload = {harness::fault_library_path()};
  options.env = {"HDRMEND_FAULT=close"};
  harness::run_result r = harness::run_tool({"--output-osabi", "FreeBSD", "libt.a"}, options);
  expect_result(r,
                {"sub/liby.a: Failed to update ELF header: Input/output error\n",
                 "sub/libz.a: Failed to update ELF header: Input/output error\n"},
                1);
  expect_files();
}

// A thin archive that a directory walk finds opens its members as the same
// archive named on the command line does, and the walk names them as a
// named operand's are: a member beside the archive, one in a directory
// below it, one inside a nested archive, ones that climb out of the walked
// tree with ".." and one by an absolute name, which lead where they say. A
// member that cannot be opened is reported by the path made of the
// archive's. Every file changes at the same bytes either way; the walk
// meets the members beside the archive and the nested archive on its own
// as well, which changes nothing more, but reports the nested archive's
// text member again under its own name.
TEST_F(ThinWalk, FoundByADirectoryWalkOpensWhatTheNamedArchiveOpens) {
  ArBuilder liby = ArBuilder::ordinary().member("a.o/", elf_member()).member("notes.txt/", "plain text\n");
  for (const std::string root : {"named", "walked"}) {
    const std::string lib = root + "/t/lib/";
    add_object(lib + "m.o");
    add_object(lib + "sub/s.o");
    add(lib + "sub/liby.a", liby.build(), {liby.data_offset(0) + 7});
    add_object(root + "/t/up.o");
    add_object(root + "/out.o");
    add_object(root + "-abs.o");
    std::string absolute = (dir / (root + "-abs.o")).string();
    add_thin(lib + "libt.a", ArBuilder::thin()
                                 .name_table("sub/s.o/\nsub/liby.a/\n../up.o/\n../../out.o/\n" + absolute + "/\n")
                                 .header("m.o/", "64")
                                 .header("/0", "64")
                                 .header("/9:" + std::to_string(liby.data_offset(0) - 60), "64")
                                 .header("/9:" + std::to_string(liby.data_offset(1) - 60), "11")
                                 .header("/21", "64")
                                 .header("/30", "64")
                                 .header("/43", "64"));
    add_thin(lib + "libg.a", ArBuilder::thin().name_table("sub/gone.o/\n").header("/0", "64"));
  }
  const std::string line = ": ELF64 LSB, machine x86_64, type exec, osabi none, abiversion 0\n";
  const std::string thin = "walked/t/lib/libt.a";
  harness::run_result shown = run({"--show", "-r", "walked/t"});
  EXPECT_EQ(shown.out, thin + "[m.o]" + line + thin + "[sub/s.o]" + line + thin + "[walked/t/lib/sub/liby.a(a.o)]" +
                           line + thin + "[../up.o]" + line + thin + "[../../out.o]" + line + thin + "[" +
                           (dir / "walked-abs.o").string() + "]" + line + "walked/t/lib/m.o" + line +
                           "walked/t/lib/sub/liby.a(a.o)" + line + "walked/t/lib/sub/s.o" + line + "walked/t/up.o" +
                           line);
  EXPECT_EQ(shown.err, artest::diags({"Input file 'walked/t/lib/sub/gone.o' is not readable: No such file or directory\n",
                                      "walked/t/lib/libt.a[walked/t/lib/sub/liby.a(notes.txt)]: Failed to read ELF header\n",
                                      "walked/t/lib/sub/liby.a(notes.txt): Failed to read ELF header\n"}));
  EXPECT_EQ(shown.status, 1);
  expect_result(run_osabi("named/t/lib/libg.a"),
                {"Input file 'named/t/lib/sub/gone.o' is not readable: No such file or directory\n"}, 1);
  expect_result(run_osabi("named/t/lib/libt.a"),
                {"named/t/lib/libt.a[named/t/lib/sub/liby.a(notes.txt)]: Failed to read ELF header\n"}, 1);
  expect_result(run({"--output-osabi", "FreeBSD", "-r", "walked/t"}),
                {"Input file 'walked/t/lib/sub/gone.o' is not readable: No such file or directory\n",
                 "walked/t/lib/libt.a[walked/t/lib/sub/liby.a(notes.txt)]: Failed to read ELF header\n",
                 "walked/t/lib/sub/liby.a(notes.txt): Failed to read ELF header\n"},
                1);
  expect_files();
}

// A thin archive can name itself as a nested archive: a member's data then
// lies in the archive itself, which the walk has open twice, as the operand
// and as the nested archive. What the edit of that member writes through
// the one descriptor is what the walk reads next through the other, and
// the member named there is the one edited, previewed and shown.
struct self_naming_case {
  std::string what;
  std::vector<std::string> edit;  // the edit's options
  bytes archive;                  // t.a
  std::size_t archive_changed;    // the one offset of t.a the edit changes
  std::string stale_member;       // the member the archive named before the edit: left alone
  std::string member;             // the member it names after it: edited at `member_changed`
  bytes member_content;
  std::size_t member_changed;
  std::string lines;  // what the preview shows, and --show after the edit
};

void PrintTo(const self_naming_case& c, std::ostream* os) { *os << c.what; }

// The edit changes a byte of the long-name table, which the walk reads
// through a window of its own: the nested member lies inside the table, and
// its EI_ABIVERSION (byte 8) and EI_PAD[0] (byte 9) are the entry "a\n" the
// next member names, "b\n" after the edit.
self_naming_case name_in_the_long_name_table() {
  bytes elf = harness::ElfBuilder().abiversion('a').build();
  elf[9] = '\n';
  std::string table = "t.a/\n\n" + ar_writer::header("x.o/", 64) + std::string(elf.begin(), elf.end());
  std::size_t nested_header = 6, name_entry = nested_header + 60 + 8;
  ArBuilder thin = ArBuilder::thin().name_table(table);
  std::size_t position = thin.data_offset(0) + nested_header;
  thin.header("/0:" + std::to_string(position), "64").header("/" + std::to_string(name_entry), "64");
  return {"NameInTheLongNameTable",
          {"--output-abiversion", "98"},
          thin.build(),
          position + 60 + 8,
          "a",
          "b",
          elf_member(),
          8,
          "t.a[t.a(x.o)]: ELF64 LSB, machine x86_64, type exec, osabi none, abiversion 98\n"
          "t.a[b]: ELF64 LSB, machine x86_64, type exec, osabi none, abiversion 98\n"};
}

// The edit changes a byte of the next member header, which the walk has in
// the block it read ahead with the header before it: that header is also
// the nested member's header, and its data, a 52-byte ELF32 header, is the
// next member header's first 52 bytes. The name field is the object's
// e_ident up to its first NUL: EI_OSABI (byte 7) joins it when the edit
// sets it. The long-name table is longer than the block read ahead, so
// that reading its entry does not move the block.
self_naming_case name_in_the_header_read_ahead() {
  bytes elf = harness::ElfBuilder().elf32().machine(3).build();
  std::fill(elf.begin() + 48, elf.end(), ' ');  // e_shnum, e_shstrndx: the size field's first bytes
  std::string next_header = std::string(elf.begin(), elf.end()) + "      `\n";
  ArBuilder thin = ArBuilder::thin().name_table("t.a/\n" + std::string(123, '\n'));
  std::size_t position = thin.size();
  thin.header("/0:" + std::to_string(position), "52").raw(next_header);
  return {"NameInTheHeaderReadAhead",
          {"--output-osabi", "FreeBSD"},
          thin.build(),
          position + 60 + 7,
          "\x7f" "ELF\x01\x01\x01",
          "\x7f" "ELF\x01\x01\x01\x09",
          harness::ElfBuilder().elf32().machine(3).build(),
          7,
          "t.a[t.a(t.a)]: ELF32 LSB, machine i386, type exec, osabi FreeBSD, abiversion 0\n"
          "t.a[\\177ELF\\001\\001\\001\\t]: ELF32 LSB, machine i386, type exec, osabi FreeBSD, abiversion 0\n"};
}

class SelfNamingThin : public ThinWalk, public testing::WithParamInterface<self_naming_case> {};

TEST_P(SelfNamingThin, TheEditPreviewAndShowSeeWhatTheEditWrote) {
  const self_naming_case& c = GetParam();
  add("t.a", c.archive);
  add(c.stale_member, c.member_content);
  add(c.member, c.member_content);
  std::vector<std::string> args = c.edit;
  args.push_back("t.a");

  std::vector<std::string> preview = args;
  preview.insert(preview.begin(), "--show");
  harness::run_result shown = run(preview);
  EXPECT_EQ(shown.err, "");
  EXPECT_EQ(shown.out, c.lines);
  EXPECT_EQ(shown.status, 0);
  expect_files();

  files[0].changed = {c.archive_changed};
  files[2].changed = {c.member_changed};
  harness::run_result edited = run(args);
  expect_result(edited, {}, 0);
  expect_files(false);

  shown = run({"--show", "t.a"});
  EXPECT_EQ(shown.err, "");
  EXPECT_EQ(shown.out, c.lines);
  EXPECT_EQ(shown.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Blocks, SelfNamingThin,
                         testing::Values(name_in_the_long_name_table(), name_in_the_header_read_ahead()),
                         [](const auto& info) { return info.param.what; });

// With no descriptor left, the file a thin archive names cannot be opened,
// and the message says so with the system's reason. The tool runs under
// prlimit with the smallest descriptor limit that lets it open one file
// after its start-up (found by trying an object operand): the thin archive
// opens, the nested archive or member file it names does not (EMFILE).
struct unopenable_file {
  std::string what;
  std::string name_field;  // of the thin archive's one header; empty: liby.a's member 1
  std::vector<std::string> errors;
};

void PrintTo(const unopenable_file& c, std::ostream* os) { *os << c.what; }

class NoDescriptorLeft : public NestedWalk, public testing::WithParamInterface<unopenable_file> {
 protected:
  harness::run_result run_limited(int descriptors, const std::vector<std::string>& args) {
    std::vector<std::string> argv{prlimit, "--nofile=" + std::to_string(descriptors), harness::tool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    harness::run_options options;
    options.cwd = dir.path();
    return harness::run_program(argv, options);
  }

  const std::string prlimit = "/usr/bin/prlimit";
};

TEST_P(NoDescriptorLeft, SaysWhyTheFileCannotBeOpened) {
  const unopenable_file& c = GetParam();
  if (access(prlimit.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << prlimit;
  add("probe.o", elf_member());
  add("sub/liby.a", liby.build());
  add("a.o", elf_member());
  std::string name_field = c.name_field.empty() ? "/0:" + at(1) : c.name_field;
  add_thin("libt.a", ArBuilder::thin().name_table("sub/liby.a/\n").header(name_field, "64"));

  int limit = 3;
  while (limit < 64 && run_limited(limit, {"--show", "probe.o"}).status != 0) ++limit;
  ASSERT_LT(limit, 64) << "the tool does not start under any descriptor limit";
  harness::run_result r = run_limited(limit, {"--output-osabi", "FreeBSD", "libt.a"});
  expect_result(r, c.errors, 1);
  expect_files();
  // One more descriptor, and the same run edits the file.
  harness::run_result more = run_limited(limit + 1, {"--output-osabi", "FreeBSD", "libt.a"});
  EXPECT_EQ(more.err, "");
  EXPECT_EQ(more.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, NoDescriptorLeft,
    testing::Values(unopenable_file{"nested_archive", "",
                                    {"Input file 'sub/liby.a' is not readable: Too many open files\n"}},
                    unopenable_file{"member_file", "a.o/", {"Input file 'a.o' is not readable: Too many open files\n"}}),
    [](const testing::TestParamInfo<unopenable_file>& info) { return info.param.what; });

}  // namespace
