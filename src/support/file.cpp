// Files read and written at explicit offsets.
//
// Every step of the tool's work on a file is "read N bytes at X" or "write
// N bytes at X": one pread or one pwrite (and, for a write across a page
// boundary, one fallocate before it). The descriptor's own offset is never
// used, so nothing has to be sought, remembered or flushed.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <utility>

#include "support/support.h"

namespace {

// open is variadic; a file never creates, so no mode is passed.
int open_file(const char* path, int flags) { return ::open(path, flags); }

}  // namespace

const file_calls system_file_calls = {open_file, ::close, ::pread, ::pwrite, ::fstat, ::lseek};
const file_calls* file_calls_in_use = &system_file_calls;

namespace {

// pread that retries when a signal interrupts it.
ssize_t read_some(int fd, unsigned char* into, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t got = file_calls_in_use->pread(fd, into, size, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

// RLIMIT_FSIZE, which the kernel holds every write to, read once: only the
// process itself could change it.
std::uint64_t file_size_limit() {
  static const std::uint64_t limit = [] {
    struct rlimit lim;
    if (getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return largest_file_offset;
    return static_cast<std::uint64_t>(lim.rlim_cur);
  }();
  return limit;
}

// The pending writes of every file previewed in this run, by device and
// inode; a file whose status cannot be had gets a record of its own.
std::map<std::pair<dev_t, ino_t>, file::pending_writes> pending_by_file;
std::list<file::pending_writes> pending_of_unknown_files;

file::pending_writes& pending_writes_of(int fd) {
  struct stat st;
  if (file_calls_in_use->fstat(fd, &st) != 0) return pending_of_unknown_files.emplace_back();
  return pending_by_file[{st.st_dev, st.st_ino}];
}

}  // namespace

file::file(const char* path, access how, bool follow_link) {
  // Neither a FIFO nor a terminal may hold the tool up or become its
  // controlling terminal; what is not a regular file is never read.
  int flags = (how == access::update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!follow_link) flags |= O_NOFOLLOW;
  fd_ = file_calls_in_use->open(path, flags);
  if (fd_ >= 0 && how == access::preview) pending_ = &pending_writes_of(fd_);
}

void file::discard_pending_writes() {
  pending_by_file.clear();
  pending_of_unknown_files.clear();
}

file::file(file&& other) noexcept { *this = std::move(other); }

file& file::operator=(file&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) file_calls_in_use->close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::exchange(other.pending_, nullptr);
    written_ = other.written_;
    reachable_ = other.reachable_;
    size_known_ = other.size_known_;
    ahead_offset_ = other.ahead_offset_;
    ahead_size_ = std::exchange(other.ahead_size_, 0);
    std::memcpy(ahead_, other.ahead_, sizeof ahead_);
  }
  return *this;
}

file::~file() {
  if (fd_ >= 0) file_calls_in_use->close(fd_);
}

bool file::close() {
  int fd = std::exchange(fd_, -1);
  return fd < 0 || file_calls_in_use->close(fd) == 0;
}

bool file::status(struct stat& st) const { return file_calls_in_use->fstat(fd_, &st) == 0; }

file::read_result file::read_at(std::uint64_t offset, std::span<unsigned char> into) {
  read_result result = read_file_at(offset, into);
  if (pending_ == nullptr || result.got == 0) return result;
  // The file's bytes as the pending writes leave them.
  for (auto at = pending_->lower_bound(offset); at != pending_->end() && at->first - offset < result.got; ++at)
    into[static_cast<std::size_t>(at->first - offset)] = at->second;
  return result;
}

file::read_result file::read_file_at(std::uint64_t offset, std::span<unsigned char> into) {
  if (into.empty()) return {};
  if (offset > largest_file_offset || into.size() > largest_file_offset - offset) {
    errno = EINVAL;
    return {0, true};
  }
  if (offset >= ahead_offset_ && into.size() <= ahead_size_ && offset - ahead_offset_ <= ahead_size_ - into.size()) {
    std::memcpy(into.data(), ahead_ + (offset - ahead_offset_), into.size());
    return {into.size(), false};
  }

  read_result result;
  if (into.size() <= sizeof ahead_) {
    // A small read brings a whole block: an archive member's header and
    // the ELF header behind it cost one call instead of two.
    ahead_size_ = 0;
    ssize_t got = read_some(fd_, ahead_, sizeof ahead_, offset);
    if (got < 0) return {0, true};
    ahead_offset_ = offset;
    ahead_size_ = static_cast<std::size_t>(got);
    result.got = std::min(ahead_size_, into.size());
    std::memcpy(into.data(), ahead_, result.got);
    if (got == 0) return result;
  }
  // The rest, or all of a large read, straight into place; the bytes that
  // arrived before a failure count.
  while (result.got < into.size()) {
    ssize_t got = read_some(fd_, into.data() + result.got, into.size() - result.got, offset + result.got);
    if (got < 0) {
      result.failed = true;
      break;
    }
    if (got == 0) break;
    result.got += static_cast<std::size_t>(got);
  }
  return result;
}

bool file::write_at(std::uint64_t offset, std::span<const unsigned char> bytes,
                    std::span<const unsigned char> previous) {
  if (offset > largest_file_offset || bytes.size() > largest_file_offset - offset) {
    errno = EINVAL;
    return false;
  }
  // The kernel would write up to the file-size limit and refuse the rest,
  // leaving a header half changed: what cannot be written whole is not
  // written at all.
  if (offset + bytes.size() > file_size_limit()) {
    errno = EFBIG;
    return false;
  }
  if (pending_ != nullptr) {
    for (std::size_t i = 0; i < bytes.size(); ++i) (*pending_)[offset + i] = bytes[i];
    written_ = true;
    return true;
  }
  // What was read ahead may now be stale.
  ahead_size_ = 0;
  if (!reserve_across_pages(offset, bytes.size())) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put =
        file_calls_in_use->pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put > 0) written_ = true;
    if (put <= 0) {
      if (put == 0) errno = EIO;
      if (done > 0 && previous.size() == bytes.size()) put_back(offset, previous.first(done));
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

bool restore_set_id_bits(const char* name, file& edited, mode_t mode_before) {
  const mode_t set_id = mode_before & (S_ISUID | S_ISGID);
  if (!edited.written() || set_id == 0) return true;
  struct stat st;
  bool kept = edited.status(st);
  if (kept && (st.st_mode & set_id) != set_id) {
    // Only the bits the write took are put back; the rest of the mode is
    // what the file has now. chmod drops S_ISGID silently for an owner
    // outside the file's group, so the result is looked at, not assumed.
    kept = fchmod(edited.descriptor(), (st.st_mode & 07777) | set_id) == 0 && edited.status(st);
    if (kept && (st.st_mode & set_id) != set_id) {
      kept = false;
      errno = EPERM;
    }
  }
  if (kept) return true;
  error(_("%s: Failed to restore the file's mode: %s\n"), name, std::strerror(errno));
  return false;
}

// A write lands page by page: the first page can take its part while the
// next, a hole on a full file system or over a quota, refuses the rest.
// Blocks for a range that crosses a page boundary are therefore taken
// before anything is written; a file system that cannot reserve them says
// so, and the write goes ahead with put_back as its safeguard. Every larger
// page size is a multiple of this one, so its boundaries are among these.
bool file::reserve_across_pages(std::uint64_t offset, std::size_t size) {
  constexpr std::uint64_t page = 4096;
  if (size == 0 || offset / page == (offset + size - 1) / page) return true;
  if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(size)) == 0) return true;
  return errno != ENOSPC && errno != EDQUOT && errno != EFBIG && errno != EIO;
}

// After a write failed part of the way, the bytes that landed are written
// back as they were, so that no field is left half changed. Its own
// failure cannot be reported any better than the first one: errno stays
// the first failure's.
void file::put_back(std::uint64_t offset, std::span<const unsigned char> previous) {
  int failure = errno;
  std::size_t done = 0;
  while (done < previous.size()) {
    ssize_t put = file_calls_in_use->pwrite(fd_, previous.data() + done, previous.size() - done,
                                            static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<std::size_t>(put);
  }
  errno = failure;
}

// Every offset up to the file's size can be reached. Beyond it the file
// system sets a limit, the largest file it can hold, and only lseek knows
// it; so the first time an offset beyond every one known good is asked for,
// the system is asked.
bool file::can_reach(std::uint64_t offset) {
  if (offset <= reachable_) return true;
  if (offset > largest_file_offset) return false;
  if (!size_known_) {
    size_known_ = true;
    struct stat st;
    if (file_calls_in_use->fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > reachable_)
      reachable_ = static_cast<std::uint64_t>(st.st_size);
    if (offset <= reachable_) return true;
  }
  if (file_calls_in_use->lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
  reachable_ = offset;
  return true;
}
