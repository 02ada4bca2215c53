// Bytes of the pass that the file system cannot give or take: a value in a
// hole of a sparse file on a full file system, or across the boundary into
// one, and a file cut short after its size was taken. Each is a message naming the file and status 1 for
// that file alone; the next operand is edited as usual.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "note_builder.h"

namespace {

namespace fs = std::filesystem;
using harness::bytes;
using harness::changed_offsets;
using notes::Built;
using notes::NoteSegment;

constexpr std::size_t page = 4096;

// A 64-bit shared object whose feature value, 0, is the first byte of its
// second page: a build-id-like note fills the first page up to it.
Built value_at_page_two() {
  auto build = [](std::size_t filler) {
    NoteSegment s(8, false, 8);
    s.note(std::string("GNU", 4), notes::nt_gnu_build_id, bytes(filler, 0x42));
    s.begin_properties().x86_features(0).end_properties();
    return notes::NoteFile(harness::ElfBuilder().type(3)).add(s).build();
  };
  Built b = build(page - build(0).feature_values.at(0));
  EXPECT_EQ(b.feature_values.at(0), page);
  return b;
}

// The first page of `b`, in a file of two pages whose second is a hole.
bytes sparse_copy(const Built& b, const fs::path& p) {
  bytes first(b.file.begin(), b.file.begin() + page);
  harness::write_file(p, first);
  fs::resize_file(p, 2 * page);
  first.resize(2 * page, 0);
  return first;
}

// The operand behind the failing one: its value, shstk, gains ibt.
Built later_object() {
  NoteSegment s(8, false, 8);
  s.begin_properties().x86_features(notes::shstk).end_properties();
  return notes::NoteFile(harness::ElfBuilder().type(3)).add(s).build();
}

void expect_later_edited(const Built& later, const fs::path& p) {
  EXPECT_EQ(changed_offsets(later.file, harness::read_file(p)), harness::offsets({later.feature_values.at(0)}));
}

// ---- A full file system ----------------------------------------------------

TEST(FullFileSystem, ValueInAHoleIsAFailedUpdateAndTheNextOperandIsEdited) {
  harness::ScratchDir dir;
  harness::TmpfsMount tmpfs(dir / "fs", "size=1m");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.why();

  fs::path root = dir / "fs";
  bytes sparse = sparse_copy(value_at_page_two(), root / "sparse");
  Built later = later_object();
  harness::write_file(root / "later", later.file);
  harness::fill_file_system(root / "filler");
  ASSERT_EQ(harness::free_blocks(root), 0u);

  harness::run_result r = harness::run_tool({"--enable-x86-feature", "ibt", "sparse", "later"}, {.cwd = root});

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, harness::diag("sparse: Failed to update x86 feature property: No space left on device\n"));
  EXPECT_EQ(changed_offsets(sparse, harness::read_file(root / "sparse")), std::vector<std::size_t>{});
  expect_later_edited(later, root / "later");
}

// A 64-bit shared object whose feature value, 0, lies at 4094: its first
// two bytes end the first page, its last two begin the second. With p_align
// 1 nothing pads the notes, so a build-id-like note can put it there.
Built value_across_pages() {
  auto build = [](std::size_t filler) {
    NoteSegment s(1, false, 8);
    s.note(std::string("GNU", 4), notes::nt_gnu_build_id, bytes(filler, 0x42));
    s.begin_properties().x86_features(0).end_properties();
    return notes::NoteFile(harness::ElfBuilder().type(3)).add(s).build();
  };
  Built b = build(page - 2 - build(0).feature_values.at(0));
  EXPECT_EQ(b.feature_values.at(0), page - 2);
  return b;
}

// The value's write could land in the first page and fail in the hole: the
// first byte would change while the message says the value stayed. The
// write changes all four bytes or none.
TEST(FullFileSystem, ValueAcrossAPageBoundaryIntoAHoleChangesNoByte) {
  harness::ScratchDir dir;
  harness::TmpfsMount tmpfs(dir / "fs", "size=1m");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.why();

  fs::path root = dir / "fs";
  bytes sparse = sparse_copy(value_across_pages(), root / "sparse");
  harness::fill_file_system(root / "filler");
  ASSERT_EQ(harness::free_blocks(root), 0u);

  harness::run_result r = harness::run_tool({"--enable-x86-feature", "ibt", "sparse"}, {.cwd = root});

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, harness::diag("sparse: Failed to update x86 feature property: No space left on device\n"));
  EXPECT_EQ(changed_offsets(sparse, harness::read_file(root / "sparse")), std::vector<std::size_t>{});
}

// ---- A file cut short after its size was taken -----------------------------

// The fault library makes every file's status report a page more than the
// file holds, as if the page had been cut off right after the status was
// taken. `cut` lost the page that holds what the walk needs next.
struct CutCase {
  const char* name;
  bytes (*cut)();
  std::string message;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

const CutCase cut_cases[] = {
    {"ValueIsGone",
     [] {
       Built b = value_at_page_two();
       return bytes(b.file.begin(), b.file.begin() + page);
     },
     "cut: Invalid PT_NOTE segment\n"},
    {"ProgramHeaderTableIsGone",
     [] { return harness::ElfBuilder().type(3).phoff(page).phnum(1).size(page).build(); },
     "cut: Program header table runs past the end of the file\n"},
};

class CutShort : public testing::TestWithParam<CutCase> {};

TEST_P(CutShort, IsReportedAndTheNextOperandIsEdited) {
  SKIP_WHEN_SANITIZED();
  const CutCase& c = GetParam();
  harness::ScratchDir dir;
  bytes cut = c.cut();
  dir.write("cut", cut);
  Built later = later_object();
  dir.write("later", later.file);

  harness::run_result r =
      harness::run_tool({"--enable-x86-feature", "ibt", "cut", "later"},
                        {.cwd = dir.path(),
                         .env = {"HDRMEND_FAULT=fstat", "HDRMEND_FAULT_STAT_EXTRA=" + std::to_string(page)},
                         .preload = {harness::fault_library_path()}});

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, harness::diag(c.message));
  EXPECT_EQ(changed_offsets(cut, harness::read_file(dir / "cut")), std::vector<std::size_t>{});
  expect_later_edited(later, dir / "later");
}

INSTANTIATE_TEST_SUITE_P(Files, CutShort, testing::ValuesIn(cut_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
