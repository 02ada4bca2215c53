// Positioned streams: the same reads, writes and seeks give the same results
// and leave the same bytes as on a stream from fopen, and seeks fail where
// lseek fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "harness.h"
#include "support/support.h"

using harness::bytes;
using harness::ScratchDir;

namespace {

// Since 7 is odd, the values repeat only after 256 bytes: 3, 10, 17 and so on, with b[37] wrapping
// from 262 to 6. A read that starts at the wrong place by fewer than 256 bytes therefore shows as
// a mismatch.
bytes pattern(std::size_t size) {
  bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
  return b;
}

// A sequence of stream operations, and what each returned, as text.
using script = std::function<std::string(std::FILE*)>;

// The text keeps the bytes themselves, zeros included, beside the count and both stream flags, so
// a short read that sets other flags on one stream also fails the comparison.
std::string read_n(std::FILE* f, std::size_t n) {
  std::string got(n, '\0');
  std::size_t count = std::fread(got.data(), 1, n, f);
  got.resize(count);
  return "read " + std::to_string(count) + ":" + got + (std::ferror(f) ? " error" : "") +
         (std::feof(f) ? " eof" : "") + "\n";
}

// The position is logged along with the result, so two streams that both refuse a seek must still
// agree on where they stand.
std::string seek_by(std::FILE* f, off_t distance) {
  return "seek " + std::to_string(fseeko(f, distance, SEEK_CUR)) + " tell " + std::to_string(ftello(f)) + "\n";
}

// C wants a flush or a seek between a write and a read that follows it on an update stream;
// write_past_the_end reads after its write without seeking.
std::string write_text(std::FILE* f, const std::string& text) {
  return "write " + std::to_string(std::fwrite(text.data(), 1, text.size(), f)) + " flush " +
         std::to_string(std::fflush(f)) + "\n";
}

// The script runs once on each of two streams, so it must keep no state between runs. The name
// becomes part of the test's name: letters, digits and underscores only, and no duplicates.
struct stream_case {
  const char* what;
  script run;
};

// The scripts run on 4096 bytes through a buffer of 124, which is one read of 60 plus one of 64.
// From 4000 only 96 bytes are left for a read of 200; a write at 5000 leaves a gap of 904 bytes
// after the old end; and 10 - 11 would be position -1.
const stream_case cases[] = {
    {"read_seek_back_write", [](std::FILE* f) {
       return read_n(f, 124) + seek_by(f, -64) + write_text(f, std::string(64, 'W')) + seek_by(f, 1000) +
              read_n(f, 60);
     }},
    {"member_by_member", [](std::FILE* f) {
       std::string log = seek_by(f, 8);
       // Each round moves on by 60 + 64 - 64 + 4 + 300 = 364 bytes, so the rounds start at 8, 372,
       // 736, 1100 and 1464, at changing places relative to the buffer.
       for (int member = 0; member < 5; ++member)
         log += read_n(f, 60) + read_n(f, 64) + seek_by(f, -64) + write_text(f, "HDR" + std::to_string(member)) +
                seek_by(f, 300);
       return log;
     }},
    {"pushback_then_read", [](std::FILE* f) {
       std::string log = read_n(f, 8);
       // Pushed-back bytes come out last in, first out, so pushing from H down to A makes the next
       // read start with ABCDEFGH. That read of 16 takes these 8 and then file bytes 8 to 15.
       for (int i = 7; i >= 0; --i) std::ungetc(static_cast<unsigned char>("ABCDEFGH"[i]), f);
       return log + read_n(f, 16) + seek_by(f, -16) + write_text(f, "0123456789abcdef");
     }},
    {"read_past_the_end", [](std::FILE* f) { return seek_by(f, 4000) + read_n(f, 200) + read_n(f, 10); }},
    {"write_past_the_end", [](std::FILE* f) { return seek_by(f, 5000) + write_text(f, "tail") + read_n(f, 4); }},
    {"seek_before_the_start", [](std::FILE* f) { return seek_by(f, 10) + seek_by(f, -11) + read_n(f, 4); }},
};

class SameAsFopen : public testing::TestWithParam<stream_case> {};

TEST_P(SameAsFopen, GivesTheSameResultsAndBytes) {
  ScratchDir dir;
  const bytes content = pattern(4096);
  dir.write("plain", content);
  dir.write("positioned", content);

  std::FILE* plain = std::fopen((dir / "plain").c_str(), "r+b");
  ASSERT_NE(plain, nullptr);
  char plain_buffer[124];
  // setvbuf has to come before any other operation on the stream, and the array must outlive
  // fclose. The size equals the one given to open_positioned.
  std::setvbuf(plain, plain_buffer, _IOFBF, sizeof plain_buffer);
  std::FILE* positioned = open_positioned((dir / "positioned").c_str(), "r+b", 124);
  ASSERT_NE(positioned, nullptr);

  EXPECT_EQ(GetParam().run(positioned), GetParam().run(plain));
  // Both streams are closed before the files are compared, because closing writes out what is
  // still buffered.
  EXPECT_EQ(std::fclose(positioned), 0);
  EXPECT_EQ(std::fclose(plain), 0);
  EXPECT_EQ(harness::read_file(dir / "positioned"), harness::read_file(dir / "plain"));
}

INSTANTIATE_TEST_SUITE_P(Streams, SameAsFopen, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<stream_case>& info) { return info.param.what; });

TEST(PositionedStream, SeeksFailWhereLseekFails) {
  ScratchDir dir;
  dir.write("f", pattern(100));
  int fd = open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::FILE* f = open_positioned((dir / "f").c_str(), "rb", 64);
  ASSERT_NE(f, nullptr);
  const off_t largest = std::numeric_limits<off_t>::max();
  // How far a seek may go depends on the file system, so lseek on a separate descriptor decides
  // what is expected for each target.
  for (off_t target : {off_t{50}, off_t{100}, off_t{1} << 40, off_t{1} << 50, off_t{1} << 62, largest}) {
    bool system_takes_it = lseek(fd, target, SEEK_SET) == target;
    // Going back to 0 first makes the relative seek land exactly on the target, whatever the
    // previous round left.
    ASSERT_EQ(fseeko(f, 0 - ftello(f), SEEK_CUR), 0);
    EXPECT_EQ(fseeko(f, target, SEEK_CUR) == 0, system_takes_it) << "target " << target;
    if (system_takes_it) {
      EXPECT_EQ(ftello(f), target);
    }
  }
  // If the last target was taken, the stream stands at the largest offset and the sum overflows;
  // if it was refused, the stream is still at 0 and the same seek is refused again.
  EXPECT_NE(fseeko(f, largest, SEEK_CUR), 0) << "a position that wraps around";
  std::fclose(f);
  close(fd);
}

TEST(PositionedStream, BlockReadTakesBufferedBytesThenReadsTheRestAtOnce) {
  ScratchDir dir;
  const bytes content = pattern(20000);
  dir.write("f", content);
  std::FILE* f = open_positioned((dir / "f").c_str(), "rb", 124);
  ASSERT_NE(f, nullptr);
  unsigned char head[10];
  ASSERT_EQ(std::fread(head, 1, sizeof head, f), sizeof head);  // the buffer now holds 114 more bytes

  std::vector<unsigned char> block(15000);
  // The 114 buffered bytes come first, leaving 14886 to read from the file, far more than the
  // buffer holds. The position must end at 10 + 15000 = 15010.
  ASSERT_EQ(read_block(block.data(), block.size(), f), block.size());
  EXPECT_TRUE(std::equal(block.begin(), block.end(), content.begin() + 10));
  EXPECT_EQ(ftello(f), 15010);
  // An ordinary read after the block must go on from the new position, not from bytes buffered
  // before it.
  int next = std::getc(f);
  EXPECT_EQ(next, content[15010]);

  // Short at the end of the file, and the stream stands there.
  ASSERT_EQ(fseeko(f, 19990 - ftello(f), SEEK_CUR), 0);
  EXPECT_EQ(read_block(block.data(), 100, f), 10u);
  EXPECT_TRUE(std::equal(block.begin(), block.begin() + 10, content.begin() + 19990));
  EXPECT_EQ(ftello(f), 20000);
  std::fclose(f);
}

TEST(PositionedStream, BlockReadOnAnOrdinaryStreamIsAnFread) {
  ScratchDir dir;
  const bytes content = pattern(3000);
  dir.write("f", content);
  std::FILE* f = std::fopen((dir / "f").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<unsigned char> block(2000);
  // The same call must also work on a stream that open_positioned did not make, and leave its
  // position just after the block.
  ASSERT_EQ(read_block(block.data(), block.size(), f), block.size());
  EXPECT_TRUE(std::equal(block.begin(), block.end(), content.begin()));
  EXPECT_EQ(ftello(f), 2000);
  std::fclose(f);
}

TEST(PositionedStream, DescriptorIsTheFilesOwn) {
  ScratchDir dir;
  dir.write("a", pattern(10));
  dir.write("b", pattern(20));
  std::FILE* a = open_positioned((dir / "a").c_str(), "r+b", 64);
  std::FILE* b = std::fopen((dir / "b").c_str(), "rb");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  struct stat by_path, by_stream;
  for (auto [stream, name] : {std::pair{a, "a"}, std::pair{b, "b"}}) {
    ASSERT_EQ(stat((dir / name).c_str(), &by_path), 0);
    ASSERT_EQ(fstat(stream_descriptor(stream), &by_stream), 0) << name;
    // Two files that exist together in one directory have different inode numbers, so a match
    // shows which file the descriptor belongs to.
    EXPECT_EQ(by_stream.st_ino, by_path.st_ino) << name;
  }
  std::fclose(a);
  std::fclose(b);
}

TEST(PositionedStream, OpenFailuresSetErrno) {
  ScratchDir dir;
  dir.write("f", pattern(10));
  // errno is cleared before each attempt, so a value left by an earlier call cannot pass for this
  // one's.
  errno = 0;
  EXPECT_EQ(open_positioned((dir / "missing").c_str(), "r+b", 64), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(open_positioned((dir / "f").c_str(), "w", 64), nullptr);
  EXPECT_EQ(errno, EINVAL);
  chmod((dir / "f").c_str(), 0444);
  // A privileged user may open the file for writing despite mode 0444, so the refusal is expected
  // only without privilege.
  if (geteuid() != 0) {
    errno = 0;
    EXPECT_EQ(open_positioned((dir / "f").c_str(), "r+b", 64), nullptr);
    EXPECT_EQ(errno, EACCES);
  }
}

TEST(PositionedStream, ReadOnlyStreamRefusesWrites) {
  ScratchDir dir;
  dir.write("f", pattern(10));
  std::FILE* f = open_positioned((dir / "f").c_str(), "rb", 64);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fwrite("x", 1, 1, f), 0u);
  std::fclose(f);
  // The file is read after fclose, so a byte held back in the buffer would have reached it by
  // then.
  EXPECT_EQ(harness::read_file(dir / "f"), pattern(10));
}

}  // namespace
