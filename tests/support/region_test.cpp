// The window the notes are read through: every request gets the bytes at
// its offset, across refills, and bytes the file no longer has are missing,
// not made up.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"
#include "support/support.h"

using namespace hdrmend;


namespace {

using harness::bytes;

bytes pattern(std::size_t size) {
  bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(i * 7 + i / 251);
  return b;
}

TEST(FileRegion, EveryRequestGetsItsBytesAcrossRefills) {
  run_context run;
  harness::ScratchDir dir;
  bytes content = pattern(3 * file_region::window_size + 100);
  std::string path = dir.write("obj", content).string();
  file f(run, path.c_str(), file::access::read_only);
  ASSERT_TRUE(f.is_open());
  // The region starts off the file's start and ends before its end.
  const std::uint64_t start = 33, size = content.size() - 33 - 17;
  file_region region(f, start, size);

  for (std::size_t length : {1, 4, 8, 12}) {
    for (std::uint64_t offset = 0; offset + length <= size; offset += 5) {
      unsigned char got[12] = {};
      ASSERT_TRUE(region.read(offset, std::span(got, length))) << offset;
      ASSERT_TRUE(std::equal(got, got + length, content.begin() + static_cast<long>(start + offset))) << offset;
    }
  }
  unsigned char last[12];
  EXPECT_TRUE(region.fits(size - 12, 12));
  EXPECT_FALSE(region.fits(size - 11, 12));
  ASSERT_TRUE(region.read(size - 12, last));
  EXPECT_TRUE(std::equal(last, last + 12, content.begin() + static_cast<long>(start + size - 12)));
}

TEST(FileRegion, BytesCutOffAfterTheSizeWasTakenAreMissing) {
  run_context run;
  harness::ScratchDir dir;
  bytes content = pattern(2 * file_region::window_size);
  std::string path = dir.write("obj", content).string();
  file f(run, path.c_str(), file::access::read_only);
  ASSERT_TRUE(f.is_open());
  file_region region(f, 0, content.size());
  std::filesystem::resize_file(path, file_region::window_size + 2);

  unsigned char got[4];
  EXPECT_TRUE(region.read(file_region::window_size - 2, got));
  // Missing, not failed: no read failed, so there is no errno to report.
  EXPECT_FALSE(region.read(file_region::window_size, got));
  EXPECT_EQ(region.error_number(), 0);
  EXPECT_FALSE(region.read(content.size() - 4, got));
  EXPECT_EQ(region.error_number(), 0);
}

// Reading up to a terminator: each call gives the window's bytes from the
// offset on, never one outside the region, and walking the returned spans
// covers the region exactly.
TEST(FileRegion, BytesFromCoverTheRegionWindowByWindow) {
  run_context run;
  harness::ScratchDir dir;
  bytes content = pattern(2 * file_region::window_size + 300);
  std::string path = dir.write("obj", content).string();
  file f(run, path.c_str(), file::access::read_only);
  ASSERT_TRUE(f.is_open());
  const std::uint64_t start = 10, size = content.size() - 10 - 20;
  file_region region(f, start, size);

  for (std::uint64_t first : {std::uint64_t{0}, std::uint64_t{4000}, size - 1}) {
    bytes seen;
    for (std::uint64_t at = first; at < size;) {
      std::span<const unsigned char> chunk = region.bytes_from(at);
      ASSERT_FALSE(chunk.empty()) << at;
      ASSERT_LE(chunk.size(), file_region::window_size);
      seen.insert(seen.end(), chunk.begin(), chunk.end());
      at += chunk.size();
    }
    EXPECT_EQ(seen, bytes(content.begin() + static_cast<long>(start + first),
                          content.begin() + static_cast<long>(start + size)))
        << first;
  }
  EXPECT_TRUE(region.bytes_from(size).empty());
  // Asked again inside the window, it is not read again.
  std::span<const unsigned char> whole = region.bytes_from(100);
  std::span<const unsigned char> later = region.bytes_from(150);
  EXPECT_EQ(later.data(), whole.data() + 50);
}

}  // namespace
