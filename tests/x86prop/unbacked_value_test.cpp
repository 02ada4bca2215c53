// Bytes of the pass that the file system cannot give or take: a value in a
// hole of a sparse file on a full file system, and a file cut short after
// its size was taken. Each is a message naming the file and status 1 for
// that file alone; the next operand is edited as usual.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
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
    NoteSegment s(8, false);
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
  NoteSegment s(8, false);
  s.begin_properties().x86_features(notes::shstk).end_properties();
  return notes::NoteFile(harness::ElfBuilder().type(3)).add(s).build();
}

void expect_later_edited(const Built& later, const fs::path& p) {
  EXPECT_EQ(changed_offsets(later.file, harness::read_file(p)), harness::offsets({later.feature_values.at(0)}));
}

// ---- A full file system ----------------------------------------------------

// A tmpfs mounted for one test, in the test's own mount namespace, and
// unmounted when the object goes.
class TmpfsMount {
 public:
  TmpfsMount(const fs::path& where, const char* options) : where_(where) {
    fs::create_directory(where_);
    mounted_ = mount("hdrmend-test", where_.c_str(), "tmpfs", 0, options) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~TmpfsMount() {
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string why_;
};

// Writes pages of a new file until the file system has no block left.
void fill(const fs::path& p) {
  std::ofstream out(p, std::ios::binary);
  const std::string chunk(page, 'f');
  while (out.write(chunk.data(), chunk.size()) && out.flush()) {
  }
}

std::uint64_t free_blocks(const fs::path& p) {
  struct statvfs st;
  return statvfs(p.c_str(), &st) == 0 ? st.f_bavail : ~std::uint64_t{0};
}

TEST(FullFileSystem, ValueInAHoleIsAFailedUpdateAndTheNextOperandIsEdited) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  // The mount stays inside this test's process and the tool it runs.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
  harness::ScratchDir dir;
  TmpfsMount tmpfs(dir / "fs", "size=1m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << tmpfs.why();

  fs::path root = dir / "fs";
  bytes sparse = sparse_copy(value_at_page_two(), root / "sparse");
  Built later = later_object();
  harness::write_file(root / "later", later.file);
  fill(root / "filler");
  ASSERT_EQ(free_blocks(root), 0u);

  harness::run_result r = harness::run_tool({"--enable-x86-feature", "ibt", "sparse", "later"}, {.cwd = root});

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, harness::diag("sparse: Failed to update x86 feature property: No space left on device\n"));
  EXPECT_EQ(changed_offsets(sparse, harness::read_file(root / "sparse")), std::vector<std::size_t>{});
  expect_later_edited(later, root / "later");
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
