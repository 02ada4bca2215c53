// The member walk of ordinary archives built byte by byte: padding, members
// that are no objects or too short for their header, broken and cut-off
// headers, and sizes that would carry the next header past any offset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ar_builder.h"
#include "archive_run.h"

namespace {

using artest::ArBuilder;
using artest::elf32_member;
using artest::elf_member;

// Each row pairs an archive with the members a run must edit and the error lines and exit status
// it must give. The rows feed one parameterized test, which turns the member indices into file
// offsets, runs the tool once on the archive and compares output and files. A row can expect edits
// and a failure together, since edits made before the walk ends stay in place.
struct walk_case {
  std::string what;
  ArBuilder archive;
  // Counted from zero in the order the members were added; when empty, the archive must stay
  // unchanged.
  std::vector<std::size_t> edited;  // indices of the members whose header is set
  std::vector<std::string> errors;
  int status;
};


std::vector<walk_case> walk_cases() {
  std::vector<walk_case> cases;
  auto add = [&](std::string what, ArBuilder a, std::vector<std::size_t> edited, std::vector<std::string> errors,
                 int status) { cases.push_back({std::move(what), std::move(a), std::move(edited), std::move(errors), status}); };

  // Headers start at even offsets, so 65 bytes of data take 66 and 67 take 68. A walk that ignored
  // the padding would look for b.o's header one byte early.
  add("odd_sized_members_are_padded",
      ArBuilder::ordinary().member("a.o/", elf_member(65)).member("b.o/", elf_member(64)).member("c.o/", elf_member(67)),
      {0, 1, 2}, {}, 0);
  add("member_that_is_no_object_does_not_end_walk",
      ArBuilder::ordinary().member("a.o/", elf_member()).member("t.txt/", "some text\n").member("c.o/", elf_member()),
      {0, 2}, {"libx.a(t.txt): Failed to read ELF header\n"}, 1);
  add("rejected_object_does_not_end_walk",
      ArBuilder::ordinary().member("v0.o/", harness::ElfBuilder().ei_version(0).build()).member("b.o/", elf_member()),
      {1}, {"libx.a(v0.o): Unsupported EI_VERSION: 0 is not 1\n"}, 1);
  // A header must end in a backquote and a newline. Here b.o's data is a good object, but it is
  // not edited because its header is refused, and c.o is never reached.
  add("bad_terminator_ends_walk",
      ArBuilder::ordinary().member("a.o/", elf_member()).member("b.o/", elf_member(), "", "`x").member("c.o/", elf_member()),
      {0}, {"libx.a: did not find a valid archive header\n"}, 1);
  add("header_cut_short_ends_walk", ArBuilder::ordinary().member("a.o/", elf_member()).raw("b.o/            0      "),
      {0}, {"libx.a: failed to read archive header\n"}, 1);
  // The file ends exactly where a third header would begin, which is a normal end. The case before
  // it has a few bytes there, fewer than a 60-byte header, and fails.
  add("cut_at_header_boundary_ends_normally",
      ArBuilder::ordinary().member("a.o/", elf_member()).member("b.o/", elf_member()), {0, 1}, {}, 0);
  // The size field promises 64 bytes but 20 follow, so two errors are due: one for the member, one
  // for the next header lying past the end of the file.
  add("member_data_cut_short", ArBuilder::ordinary().member("a.o/", elf_member()).member("b.o/", artest::elf_prefix(20), "64"),
      {0}, {"libx.a(b.o): Failed to read ELF header\n", "libx.a: failed to seek to next archive header\n"}, 1);
  // EI_OSABI, at byte 7, does lie within these 20 bytes, yet the member must be refused: reading a
  // full 64-byte header would take in bytes of next.o.
  add("member_shorter_than_its_header_leaves_neighbour",
      ArBuilder::ordinary().member("short.o/", artest::elf_prefix(20)).member("next.o/", elf_member()), {1},
      {"libx.a(short.o): Failed to read ELF header\n"}, 1);
  add("member_one_byte_short_of_its_header",
      ArBuilder::ordinary().member("short.o/", artest::elf_prefix(63)).member("next.o/", elf_member()), {1},
      {"libx.a(short.o): Failed to read ELF header\n"}, 1);
  // The smallest members that can be edited: an ELF32 header is 52 bytes and an ELF64 header 64,
  // so the limit depends on the class.
  add("member_of_exactly_its_header", ArBuilder::ordinary().member("a32.o/", elf32_member(52)).member("a64.o/", elf_member(64)),
      {0, 1}, {}, 0);
  add("member_shorter_than_ident", ArBuilder::ordinary().member("tiny.o/", artest::elf_prefix(15)).member("next.o/", elf_member()),
      {1}, {"libx.a(tiny.o): Failed to read ELF header\n"}, 1);
  add("size_beyond_file_end_ends_walk", ArBuilder::ordinary().member("a.o/", elf_member(), "9999999999"), {0},
      {"libx.a: failed to seek to next archive header\n"}, 1);
  // The member whose size is wrong is still edited; the ones after it are
  // out of reach, and the archive fails.
  add("size_beyond_file_end_in_the_middle_ends_walk",
      ArBuilder::ordinary().member("a.o/", elf_member()).member("b.o/", elf_member(), "99999").member("c.o/", elf_member()),
      {0, 1}, {"libx.a: failed to seek to next archive header\n"}, 1);
  add("index_beyond_file_end_ends_walk",
      ArBuilder::ordinary().member("/", std::string(4, '\0'), "99999").member("a.o/", elf_member()), {},
      {"libx.a: failed to seek to next archive header\n"}, 1);
  // Read as an unsigned number, -1 is the largest value there is. Rounded up to even it wraps to
  // 0, which would put the next header at the start of a.o's own data.
  add("size_past_largest_offset_ends_walk",
      ArBuilder::ordinary().member("a.o/", elf_member(), "-1").member("b.o/", elf_member()), {0},
      {"libx.a: failed to seek to next archive header\n"}, 1);
  // Rounded up to even, -61 becomes -60, and the data starts 60 bytes after its header. A wrapped
  // sum would lead back to a.o's header and the walk would never end.
  add("size_that_would_wrap_onto_its_own_header",
      ArBuilder::ordinary().member("a.o/", elf_member(), "-61").member("b.o/", elf_member()), {0},
      {"libx.a: failed to seek to next archive header\n"}, 1);
  return cases;
}

void PrintTo(const walk_case& c, std::ostream* os) { *os << c.what; }

class WalkOrdinary : public artest::ArchiveRun, public testing::WithParamInterface<walk_case> {};

TEST_P(WalkOrdinary, EditsMembersInPlace) {
  const walk_case& c = GetParam();
  std::vector<std::size_t> changed;
  // EI_OSABI is byte 7 of the ELF header: for data that starts at offset 68, only byte 75 may
  // change.
  for (std::size_t i : c.edited) changed.push_back(c.archive.data_offset(i) + 7);
  add("libx.a", c.archive.build(), changed);
  expect_result(run_osabi("libx.a"), c.errors, c.status);
  expect_files();
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique,
// which binds the text in each row.
INSTANTIATE_TEST_SUITE_P(Members, WalkOrdinary, testing::ValuesIn(walk_cases()),
                         [](const testing::TestParamInfo<walk_case>& info) { return info.param.what; });

using WalkArchive = artest::ArchiveRun;

// Some archivers leave out the padding byte behind an odd-sized last
// member: the next header would lie one byte past the end, and that is the
// archive's normal end. One byte missing from anything else is damage.
TEST_F(WalkArchive, MissingPaddingByteOfTheLastMemberEndsNormally) {
  // In all three cases the next header would lie one byte past the end of the file. Only the
  // parity of the last size tells them apart: 65 and the 15-byte name table lose padding, while 66
  // loses data. That b.o is still edited, as its 64-byte header is whole.
  struct {
    const char* what;
    ArBuilder archive;
    std::vector<std::size_t> edited;
    std::vector<std::string> errors;
    int status;
  } cases[] = {
      {"odd-sized last member", ArBuilder::ordinary().member("a.o/", elf_member()).member("b.o/", elf_member(65)),
       {0, 1}, {}, 0},
      {"odd-sized name table alone", ArBuilder::ordinary().name_table("long_name_1.o/\n"), {}, {}, 0},
      {"even-sized last member one byte short",
       ArBuilder::ordinary().member("a.o/", elf_member()).member("b.o/", elf_member(66)), {0, 1},
       {"libx.a: failed to seek to next archive header\n"}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture and one file name, so the previous case's expectation for libx.a
    // must go first.
    files.clear();
    harness::bytes content = c.archive.build();
    content.pop_back();  // the padding byte, or the last data byte
    std::vector<std::size_t> changed;
    for (std::size_t i : c.edited) changed.push_back(c.archive.data_offset(i) + 7);
    add("libx.a", content, changed);
    expect_result(run_osabi("libx.a"), c.errors, c.status);
    expect_files();
  }
}

// The text member forces an error line, which must keep the leading dot and the doubled slash of
// the operand.
TEST_F(WalkArchive, ArchiveNamedAsTyped) {
  ArBuilder a = ArBuilder::ordinary().member("t.txt/", "text");
  add("lib/libx.a", a.build());
  expect_result(run({"--output-osabi", "FreeBSD", "./lib//libx.a"}), {"./lib//libx.a(t.txt): Failed to read ELF header\n"},
                1);
  expect_files();
}

TEST_F(WalkArchive, EditsEveryRequestedField) {
  ArBuilder a = ArBuilder::ordinary().member("a.o/", harness::ElfBuilder().big_endian().machine(21).type(1).build());
  std::size_t at = a.data_offset(0);
  // In a big-endian object the low byte of a 16-bit field comes second. Type 1 to 3 changes byte
  // 17 and machine 21 to 62 changes byte 19; the high bytes, 16 and 18, stay 0.
  add("libx.a", a.build(), {at + 7, at + 8, at + 17, at + 19});
  harness::run_result r =
      run({"--output-mach", "x86_64", "--output-type", "dyn", "--output-osabi", "FreeBSD", "--output-abiversion", "9", "libx.a"});
  expect_result(r, {}, 0);
  harness::bytes after = harness::read_file(dir / "libx.a");
  EXPECT_EQ(harness::get(after, at + 16, 2, true), 3u);
  EXPECT_EQ(harness::get(after, at + 18, 2, true), 62u);
  // This 9 is the ELF value for FreeBSD; the one below is the ABI version given on the command
  // line.
  EXPECT_EQ(after[at + 7], 9);
  EXPECT_EQ(after[at + 8], 9);
  expect_files(false);
}

}  // namespace
