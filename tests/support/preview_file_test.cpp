// Files opened for preview: a write lands in the run's pending writes, not
// in the file, and every later read of the same file, through this object
// or another opened by another name, sees the bytes as the write left them.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "harness.h"
#include "support/support.h"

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
  harness::ScratchDir dir;
  bytes content = pattern(9000);
  std::string path = dir.write("obj", content).string();
  std::filesystem::create_hard_link(path, dir / "link");

  file first(path.c_str(), file::access::preview);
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
  file second((dir / "link").c_str(), file::access::preview);
  for (file* f : {&first, &second}) {
    EXPECT_EQ(read(*f, 0, 64), bytes(expected.begin(), expected.begin() + 64));  // a small read
    EXPECT_EQ(read(*f, 0, 9000), expected);                                      // a large one
    EXPECT_EQ(read(*f, 6, 1), bytes{0xbb});
    EXPECT_EQ(read(*f, 8001, 4000), bytes(expected.begin() + 8001, expected.end()));  // past the end
  }
  // A file opened only for reading sees the file as it is.
  file plain(path.c_str(), file::access::read_only);
  EXPECT_EQ(read(plain, 0, 9000), content);
  EXPECT_EQ(harness::read_file(path), content);
}

TEST(PreviewFile, AWriteTheEditCouldNotMakeFailsAsItWould) {
  harness::ScratchDir dir;
  std::string path = dir.write("obj", pattern(100)).string();
  file f(path.c_str(), file::access::preview);
  const bytes value = {1, 2, 3, 4};
  errno = 0;
  EXPECT_FALSE(f.write_at(largest_file_offset - 1, value));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(f.written());
}

}  // namespace
