// The walk reads nothing outside the file. Every table of files that the
// other tests run through the tool is walked here in-process, over a copy
// of the file that ends right where an inaccessible page begins: a single
// byte read or written past the end of the file ends the test program.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "elf/elf.h"
#include "note_builder.h"
#include "x86prop/feature_property.h"

namespace {

using harness::bytes;
using harness::get;
using notes::Layout;

// A copy of a file whose last byte is followed by a page that can be
// neither read nor written.
class GuardedCopy {
 public:
  explicit GuardedCopy(const bytes& file) {
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t pages = (file.size() + page - 1) / page;
    length_ = (pages + 1) * page;
    void* base = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<unsigned char*>(base);
    if (mprotect(base_ + pages * page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    data_ = base_ + pages * page - file.size();
    std::memcpy(data_, file.data(), file.size());
    size_ = file.size();
  }
  ~GuardedCopy() { munmap(base_, length_); }
  GuardedCopy(const GuardedCopy&) = delete;
  GuardedCopy& operator=(const GuardedCopy&) = delete;

  mutable_byte_view view() const { return mutable_byte_view(data_, size_); }
  bytes content() const { return bytes(data_, data_ + size_); }

 private:
  unsigned char* base_ = nullptr;
  unsigned char* data_ = nullptr;
  std::size_t length_ = 0, size_ = 0;
};

// The header image edit_object would leave for this file.
header_image header_of(const bytes& f) {
  header_image h;
  std::memcpy(h.e_ident, f.data(), sizeof h.e_ident);
  bool big = f[ei_data] == elfdata2msb;
  h.read_uint = big ? read_uint_be : read_uint_le;
  h.write_uint = big ? write_uint_be : write_uint_le;
  h.e_type = static_cast<std::uint16_t>(get(f, 16, 2, big));
  h.e_machine = static_cast<std::uint16_t>(get(f, 18, 2, big));
  h.e_phoff = h.is_64() ? get(f, 32, 8, big) : get(f, 28, 4, big);
  h.e_phnum = static_cast<std::uint32_t>(h.is_64() ? get(f, 56, 2, big) : get(f, 44, 2, big));
  return h;
}

struct Table {
  const char* name;
  std::vector<notes::FileCase> (*cases)();
  int status;
  bool changes;
};

constexpr Table tables[] = {
    {"Found", notes::found_cases, 0, true},
    {"Quiet", notes::quiet_cases, 0, false},
    {"InvalidSegment", notes::invalid_segment_cases, 1, false},
    {"TablePastTheEnd", notes::table_past_end_cases, 1, false},
};

class GuardedWalk : public testing::TestWithParam<Layout> {};

// One test per layout walks every file of every table, so that the
// hundreds of small walks cost one process.
TEST_P(GuardedWalk, StaysInsideTheFile) {
  const Layout& l = GetParam();
  for (const Table& t : tables) {
    for (const notes::FileCase& c : t.cases()) {
      SCOPED_TRACE(std::string(t.name) + "_" + c.name);
      notes::Built b = c.build(l);
      GuardedCopy copy(b.file);

      testing::internal::CaptureStderr();
      int status = update_feature_property("obj", copy.view(), header_of(b.file), {notes::ibt, 0});
      std::string err = testing::internal::GetCapturedStderr();

      EXPECT_EQ(status, t.status) << err;
      bytes expected = t.changes ? notes::with_value(b.file, b.feature_values.at(0), notes::ibt | notes::shstk,
                                                     l.big_endian)
                                 : b.file;
      EXPECT_EQ(copy.content(), expected);
    }
  }
}

// Only a segment that ends the file can run into the guard page.
INSTANTIATE_TEST_SUITE_P(Layouts, GuardedWalk, testing::ValuesIn(std::span(notes::layouts).subspan(4)),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
