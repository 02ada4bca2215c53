// The file calls seam: every open, read, write and close of a file object
// goes through the table in use, which a test may replace; the tool's own
// table is the system's.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "support/support.h"

using namespace hdrmend;


namespace {

std::vector<std::string> g_calls;
bool g_fail_writes = false;
int g_statuses_before_failure = -1;  // -1: none fails

int logged_open(const char* path, int flags) {
  g_calls.push_back((flags & O_ACCMODE) == O_RDWR ? "open update" : "open read");
  return system_file_calls.open(path, flags);
}
int logged_openat(int directory, const char* name, int flags) {
  g_calls.push_back(std::string((flags & O_ACCMODE) == O_RDWR ? "openat update " : "openat read ") + name);
  return system_file_calls.openat(directory, name, flags);
}
int logged_close(int fd) {
  g_calls.push_back("close");
  return system_file_calls.close(fd);
}
ssize_t logged_pread(int fd, void* into, std::size_t size, off_t offset) {
  g_calls.push_back("pread " + std::to_string(offset));
  return system_file_calls.pread(fd, into, size, offset);
}
ssize_t logged_pwrite(int fd, const void* bytes, std::size_t size, off_t offset) {
  g_calls.push_back("pwrite " + std::to_string(size) + " at " + std::to_string(offset));
  if (g_fail_writes) {
    errno = ENOSPC;
    return -1;
  }
  return system_file_calls.pwrite(fd, bytes, size, offset);
}

int logged_fstat(int fd, struct stat* st) {
  g_calls.push_back("fstat");
  if (g_statuses_before_failure == 0) {
    errno = EIO;
    return -1;
  }
  if (g_statuses_before_failure > 0) --g_statuses_before_failure;
  return system_file_calls.fstat(fd, st);
}

file_calls logging_calls() {
  g_calls.clear();
  g_fail_writes = false;
  g_statuses_before_failure = -1;
  file_calls logging = system_file_calls;
  logging.open = logged_open;
  logging.openat = logged_openat;
  logging.close = logged_close;
  logging.pread = logged_pread;
  logging.pwrite = logged_pwrite;
  return logging;
}

// A run of one test whose files go through the logging table; a test may
// change an entry of the table while the run lasts.
class FileCalls : public testing::Test {
 protected:
  file_calls logging = logging_calls();
  run_context run{logging};
  harness::ScratchDir dir;
};

TEST(FileCallsDefault, ARunUsesTheSystemCallsUnlessGivenATable) {
  run_context run;
  EXPECT_EQ(&run.calls(), &system_file_calls);
  file_calls other = system_file_calls;
  run_context watched(other);
  EXPECT_EQ(&watched.calls(), &other);
}

TEST_F(FileCalls, EveryCallOfAFileGoesThroughTheTable) {
  std::string path = dir.write("f", std::string(100, 'x')).string();
  {
    file f(run, path.c_str(), file::access::update);
    ASSERT_TRUE(f.is_open());
    unsigned char buffer[4];
    EXPECT_EQ(f.read_at(10, buffer).got, 4u);
    const unsigned char value[] = {1, 2, 3};
    EXPECT_TRUE(f.write_at(20, value));
    EXPECT_TRUE(f.close());
  }
  EXPECT_EQ(g_calls, (std::vector<std::string>{"open update", "pread 10", "pwrite 3 at 20", "close"}));
  harness::bytes after = harness::read_file(path);
  EXPECT_EQ(harness::changed_offsets(harness::bytes(100, 'x'), after), harness::offset_range(20, 3));
}

// A file opened by its name in an open directory goes through the table
// as well, and a symbolic link there is not followed.
TEST_F(FileCalls, AFileOpenedInADirectoryGoesThroughTheTableAndFollowsNoLink) {
  dir.write("d/f", std::string(100, 'x'));
  std::filesystem::create_symlink("f", dir / "d/link");
  int directory = open((dir / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  {
    file f(run, directory, "f", file::access::update);
    ASSERT_TRUE(f.is_open());
    unsigned char buffer[4];
    EXPECT_EQ(f.read_at(10, buffer).got, 4u);
    file link(run, directory, "link", file::access::read_only);
    EXPECT_FALSE(link.is_open());
    EXPECT_EQ(errno, ELOOP);
  }
  close(directory);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"openat update f", "pread 10", "openat read link", "close"}));
}

// A path of several parts opened in an open directory when links are to
// be followed: it starts there whatever the names above the directory
// now lead to, and links in it, the last part's too, are followed.
TEST_F(FileCalls, APathOpenedInADirectoryFollowsItsLinksWhenAsked) {
  dir.write("d/sub/f", std::string(100, 'x'));
  std::filesystem::create_symlink("sub", dir / "d/via");
  std::filesystem::create_symlink("f", dir / "d/sub/link");
  int directory = open((dir / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  std::filesystem::rename(dir / "d", dir / "moved");
  {
    file f(run, directory, "via/link", file::access::update, true);
    ASSERT_TRUE(f.is_open());
    const unsigned char value[] = {1};
    EXPECT_TRUE(f.write_at(20, value));
    EXPECT_TRUE(f.close());
  }
  close(directory);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"openat update via/link", "pwrite 1 at 20", "close"}));
  EXPECT_EQ(harness::changed_offsets(harness::bytes(100, 'x'), harness::read_file(dir / "moved/sub/f")),
            harness::offset_range(20, 1));
}

TEST_F(FileCalls, AFailingWriteIsReportedWithItsErrno) {
  std::string path = dir.write("f", std::string(64, 'x')).string();
  file f(run, path.c_str(), file::access::update);
  g_fail_writes = true;
  const unsigned char value[] = {1};
  errno = 0;
  EXPECT_FALSE(f.write_at(0, value));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(f.written());
}

TEST_F(FileCalls, ClosingWhenTheObjectGoesUsesTheTable) {
  std::string path = dir.write("f", "abc").string();
  { file f(run, path.c_str(), file::access::read_only); }
  EXPECT_EQ(g_calls, (std::vector<std::string>{"open read", "close"}));
}

std::string text(std::span<const unsigned char> b) { return std::string(b.begin(), b.end()); }
std::span<const unsigned char> as_bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Two objects open on one file by two names, as a thin archive that names
// itself has it: a write through the one empties what the other read ahead
// of the bytes written, and only that, so that a read through the other
// sees the write and the block read ahead still saves its read elsewhere.
TEST_F(FileCalls, AWriteThroughOneObjectIsSeenByReadsThroughAnother) {
  std::string path = dir.write("f", std::string(300, 'x')).string();
  std::filesystem::create_hard_link(path, dir / "link");
  file reader(run, path.c_str(), file::access::read_only);
  file writer(run, (dir / "link").c_str(), file::access::update);
  struct stat st;
  ASSERT_TRUE(reader.status(st));
  ASSERT_TRUE(writer.status(st));
  unsigned char got[4];
  ASSERT_EQ(reader.read_at(0, got).got, 4u);
  EXPECT_TRUE(writer.write_at(200, as_bytes("far")));
  ASSERT_EQ(reader.read_at(10, got).got, 4u);
  EXPECT_EQ(text(got), "xxxx");
  EXPECT_TRUE(writer.write_at(12, as_bytes("near")));
  ASSERT_EQ(reader.read_at(10, got).got, 4u);
  EXPECT_EQ(text(got), "xxne");
  EXPECT_EQ(g_calls, (std::vector<std::string>{"open read", "open update", "pread 0", "pwrite 3 at 200",
                                               "pwrite 4 at 12", "pread 10"}));
}

// A region's window is held the same way: a write through another object
// into the bytes it holds refills it, one elsewhere does not.
TEST_F(FileCalls, AWriteThroughOneObjectIsSeenByARegionOfAnother) {
  std::string path = dir.write("f", std::string(600, 'x')).string();
  file reader(run, path.c_str(), file::access::read_only);
  file writer(run, path.c_str(), file::access::update);
  struct stat st;
  ASSERT_TRUE(reader.status(st));
  ASSERT_TRUE(writer.status(st));
  file_region region(reader, 100, 300);
  unsigned char got[4];
  ASSERT_TRUE(region.read(0, got));
  EXPECT_TRUE(writer.write_at(400, as_bytes("past")));
  EXPECT_TRUE(writer.write_at(94, as_bytes("before")));
  ASSERT_TRUE(region.read(4, got));
  EXPECT_EQ(text(got), "xxxx");
  EXPECT_TRUE(writer.write_at(398, as_bytes("last")));
  ASSERT_TRUE(region.read(296, got));
  EXPECT_EQ(text(got), "xxla");
  EXPECT_EQ(g_calls, (std::vector<std::string>{"open read", "open update", "pread 100", "pwrite 4 at 400",
                                               "pwrite 6 at 94", "pwrite 4 at 398", "pread 396"}));
}

// What a file read ahead follows it from object to object; the object
// moved from holds nothing.
TEST_F(FileCalls, AMovedObjectKeepsWhatItReadAheadAndSeesWrites) {
  std::string path = dir.write("f", std::string(300, 'x')).string();
  file first(run, path.c_str(), file::access::read_only);
  file writer(run, path.c_str(), file::access::update);
  struct stat st;
  ASSERT_TRUE(first.status(st));
  ASSERT_TRUE(writer.status(st));
  unsigned char got[4];
  ASSERT_EQ(first.read_at(0, got).got, 4u);
  file moved = std::move(first);
  ASSERT_EQ(moved.read_at(4, got).got, 4u);
  EXPECT_TRUE(writer.write_at(5, as_bytes("w")));
  ASSERT_EQ(moved.read_at(4, got).got, 4u);
  EXPECT_EQ(text(got), "xwxx");
  EXPECT_EQ(g_calls, (std::vector<std::string>{"open read", "open update", "pread 0", "pwrite 1 at 5", "pread 4"}));
}

// A write takes the file's mode just before it and just after it only
// where the mode last seen had a set-id bit, and puts back at once what it
// cleared; a file without one costs no call beyond its own, and neither
// does saying whether the bits were kept.
TEST_F(FileCalls, AWriteTakesTheModeAroundItOnlyWhereASetIdBitWasSeen) {
  logging.fstat = logged_fstat;
  for (mode_t mode : {0755, 06755}) {
    g_calls.clear();
    std::string path = dir.write("f" + std::to_string(mode), std::string(64, 'x')).string();
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    {
      file f(run, path.c_str(), file::access::update);
      struct stat st;
      ASSERT_TRUE(f.status(st));
      EXPECT_TRUE(f.write_at(7, as_bytes("w")));
      EXPECT_TRUE(set_id_bits_kept("f", f));
    }
    std::vector<std::string> expected = {"open update", "fstat", "pwrite 1 at 7", "close"};
    if (mode & S_ISUID) {
      expected.insert(expected.begin() + 2, "fstat");
      expected.insert(expected.begin() + 4, "fstat");
      // Without privilege the write clears both bits: fchmod (not in the
      // table) puts them back, and the mode is taken to see that it did.
      // With privilege the write clears none.
      if (geteuid() != 0) expected.insert(expected.begin() + 5, "fstat");
    }
    EXPECT_EQ(g_calls, expected) << std::oct << mode;
    EXPECT_EQ(harness::read_file(path)[7], 'w');
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

// When the mode cannot be taken right after a write of a set-id file, what
// the write cleared is not known: the run says so instead of guessing.
TEST_F(FileCalls, AModeThatCannotBeTakenAfterAWriteIsAFailureToRestore) {
  logging.fstat = logged_fstat;
  std::string path = dir.write("f", std::string(64, 'x')).string();
  ASSERT_EQ(chmod(path.c_str(), 04755), 0);
  file f(run, path.c_str(), file::access::update);
  struct stat st;
  ASSERT_TRUE(f.status(st));
  g_statuses_before_failure = 1;
  EXPECT_TRUE(f.write_at(7, as_bytes("w")));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(set_id_bits_kept("f", f));
  EXPECT_TRUE(set_id_bits_kept("f", f));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "hdrmend: Error: f: Failed to restore the file's mode: Input/output error\n");
  EXPECT_EQ(g_calls, (std::vector<std::string>{"open update", "fstat", "fstat", "pwrite 1 at 7", "fstat"}));
}

}  // namespace
