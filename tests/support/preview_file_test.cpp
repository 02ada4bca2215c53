// Files opened for preview: a write lands in the run's pending writes, not
// in the file, and every later read of the same file, through this object
// or another opened by another name, sees the bytes as the write left them.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>

#include "harness.h"
#include "support/support.h"

using namespace hdrmend;


namespace {

using harness::bytes;

bytes pattern(std::size_t size) {
  bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(i * 13 + 1);
  return b;
}

bytes read(file& f, std::uint64_t offset, std::size_t length) {
  bytes got(length);
  file::read_result r = f.read_at(offset, got);
  got.resize(r.got);
  return got;
}

TEST(PreviewFile, WritesStayPendingAndEveryReadOfTheFileSeesThem) {
  run_context run;
  harness::ScratchDir dir;
  bytes content = pattern(9000);
  std::string path = dir.write("obj", content).string();
  std::filesystem::create_hard_link(path, dir / "link");

  file first(run, path.c_str(), file::access::preview);
  ASSERT_TRUE(first.is_open());
  // Read ahead first, so that a stale block would show.
  EXPECT_EQ(read(first, 0, 8), bytes(content.begin(), content.begin() + 8));
  const bytes value = {0xaa, 0xbb, 0xcc};
  ASSERT_TRUE(first.write_at(5, value));
  ASSERT_TRUE(first.write_at(8000, value));
  EXPECT_TRUE(first.written());

  bytes expected = content;
  std::copy(value.begin(), value.end(), expected.begin() + 5);
  std::copy(value.begin(), value.end(), expected.begin() + 8000);
  file second(run, (dir / "link").c_str(), file::access::preview);
  for (file* f : {&first, &second}) {
    EXPECT_EQ(read(*f, 0, 64), bytes(expected.begin(), expected.begin() + 64));  // a small read
    EXPECT_EQ(read(*f, 0, 9000), expected);                                      // a large one
    EXPECT_EQ(read(*f, 6, 1), bytes{0xbb});
    EXPECT_EQ(read(*f, 8001, 4000), bytes(expected.begin() + 8001, expected.end()));  // past the end
  }
  // A file opened only for reading sees the file as it is.
  file plain(run, path.c_str(), file::access::read_only);
  EXPECT_EQ(read(plain, 0, 9000), content);
  EXPECT_EQ(harness::read_file(path), content);
}

// The pending writes are the run's: they outlive the object that made them
// for the rest of the run, which a later object open on the file sees,
// and go with the run. Another run, such as the next input of a fuzz
// target, finds the file as it is.
TEST(PreviewFile, PendingWritesLastAsLongAsTheirRun) {
  harness::ScratchDir dir;
  bytes content = pattern(100);
  std::string path = dir.write("obj", content).string();
  const bytes value = {0xaa, 0xbb};
  bytes expected = content;
  std::copy(value.begin(), value.end(), expected.begin() + 10);
  {
    run_context run;
    {
      file writer(run, path.c_str(), file::access::preview);
      ASSERT_TRUE(writer.write_at(10, value));
    }
    file later(run, path.c_str(), file::access::preview);
    EXPECT_EQ(read(later, 0, 100), expected);
    run_context other;
    file elsewhere(other, path.c_str(), file::access::preview);
    EXPECT_EQ(read(elsewhere, 0, 100), content);
  }
  run_context next;
  file again(next, path.c_str(), file::access::preview);
  EXPECT_EQ(read(again, 0, 100), content);
  EXPECT_EQ(harness::read_file(path), content);
}

TEST(PreviewFile, AWriteTheEditCouldNotMakeFailsAsItWould) {
  run_context run;
  harness::ScratchDir dir;
  std::string path = dir.write("obj", pattern(100)).string();
  file f(run, path.c_str(), file::access::preview);
  const bytes value = {1, 2, 3, 4};
  errno = 0;
  EXPECT_FALSE(f.write_at(largest_file_offset - 1, value));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(f.written());
}

// A preview's write is seen by a region of another object open on the file
// for preview, whose window held the bytes before the write.
TEST(PreviewFile, AWriteIsSeenByTheRegionOfAnotherObject) {
  run_context run;
  harness::ScratchDir dir;
  bytes content = pattern(600);
  std::string path = dir.write("obj", content).string();
  file reader(run, path.c_str(), file::access::preview);
  file writer(run, path.c_str(), file::access::preview);
  file_region region(reader, 100, 400);
  unsigned char got[3];
  ASSERT_TRUE(region.read(0, got));
  const bytes value = {0xaa, 0xbb, 0xcc};
  ASSERT_TRUE(writer.write_at(300, value));
  ASSERT_TRUE(region.read(200, got));
  EXPECT_EQ(bytes(got, got + 3), value);
  EXPECT_EQ(harness::read_file(path), content);
}

// Pending writes against the plainest model of them, a byte per offset:
// writes that overlap, touch, cover and cross slices, in any order, and
// reads of any part of the file, leave the same bytes.
TEST(PendingWrites, HoldWhatAByteByByteRecordHolds) {
  constexpr std::uint64_t span = 3 * file::pending_writes::slice_size + 50, base = 7 * 1024 - 10;
  std::mt19937 random(20240611);
  auto uniform = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
  };
  file::pending_writes pending;
  std::map<std::uint64_t, unsigned char> model;
  EXPECT_TRUE(pending.empty());
  for (int step = 0; step < 3000; ++step) {
    std::uint64_t length = step % 97 == 0 ? uniform(1, 2500) : uniform(1, 12);
    std::uint64_t offset = base + uniform(0, span - 1);
    bytes value(static_cast<std::size_t>(length));
    for (unsigned char& b : value) b = static_cast<unsigned char>(uniform(0, 255));
    pending.write(offset, value);
    for (std::size_t i = 0; i < value.size(); ++i) model[offset + i] = value[i];

    std::uint64_t from = base - 20 + uniform(0, span + 2600), size = uniform(0, 1200);
    bytes got(static_cast<std::size_t>(size), 0x5a), expected = got;
    pending.apply(from, got);
    for (auto at = model.lower_bound(from); at != model.end() && at->first < from + size; ++at)
      expected[static_cast<std::size_t>(at->first - from)] = at->second;
    ASSERT_EQ(got, expected) << "step " << step << ": " << size << " bytes at " << from;
  }
  EXPECT_FALSE(pending.empty());
  bytes whole(span + 2600, 0x5a), expected = whole;
  pending.apply(base, whole);
  for (auto& [offset, value] : model) expected[static_cast<std::size_t>(offset - base)] = value;
  EXPECT_EQ(whole, expected);
}

// Bytes far beyond a file's first slices, up to the largest offset a file
// can have, are kept as well.
TEST(PendingWrites, KeepBytesAtTheLargestOffsets) {
  file::pending_writes pending;
  const bytes value = {1, 2, 3, 4};
  pending.write(largest_file_offset - 4, value);
  pending.write(0, value);
  bytes got(6, 0);
  pending.apply(largest_file_offset - 6, got);
  EXPECT_EQ(got, (bytes{0, 0, 1, 2, 3, 4}));
  got.assign(6, 0);
  pending.apply(1, got);
  EXPECT_EQ(got, (bytes{2, 3, 4, 0, 0, 0}));
}

}  // namespace
