// Files read and written at explicit offsets.
//
// Every step of the tool's work on a file is "read N bytes at X" or "write
// N bytes at X": one pread or one pwrite (and, for a write across a page
// boundary, one fallocate before it; for a write of a file that had a
// set-id bit, its status just before and just after). The descriptor's own
// offset is never used, so nothing has to be sought, remembered or flushed.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/support.h"

namespace hdrmend {

namespace {

// open and openat are variadic; a file never creates, so no mode is passed.
int open_file(const char* path, int flags) { return ::open(path, flags); }
int open_file_at(int directory, const char* name, int flags) { return ::openat(directory, name, flags); }

}  // namespace

const file_calls system_file_calls = {open_file, open_file_at, ::close, ::pread, ::pwrite, ::fstat, ::lseek};

namespace {

// pread that retries when a signal interrupts it.
ssize_t read_some(const file_calls& calls, int fd, unsigned char* into, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t got = calls.pread(fd, into, size, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

std::uint64_t current_file_size_limit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return largest_file_offset;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

constexpr mode_t set_id_bits = S_ISUID | S_ISGID;

}  // namespace

// Everything the run holds about one file: the blocks of it that readers
// keep, whichever object open on it holds them, and what previews wrote to
// it. A write through any object empties the blocks it overlaps.
struct file::record {
  // The file's device and inode; none for the record of one object whose
  // status could not be had.
  std::optional<std::pair<dev_t, ino_t>> identity;
  pending_writes pending;
  // The blocks held from the file, each with the object that holds it.
  std::vector<std::pair<const file*, held_block*>> held;
  // The objects open on the file.
  std::size_t users = 0;

  void drop_blocks_over(std::uint64_t offset, std::size_t size) {
    for (auto& [holder, block] : held)
      if (block->size > 0 && offset < block->offset + block->size && block->offset < offset + size) block->size = 0;
  }
  void forget_holder(const file* holder) {
    std::erase_if(held, [holder](const auto& entry) { return entry.first == holder; });
  }
};

// The records of the files a run has open, and of those it previewed: the
// pending writes of a previewed file outlive the objects that made them,
// for every later object open on the file to see, and go with the run.
struct run_context::file_records {
  std::map<std::pair<dev_t, ino_t>, file::record> by_identity;
  std::list<file::record> of_unknown_files;
};

run_context::run_context(const file_calls& calls)
    : records_(std::make_unique<file_records>()), calls_(&calls), file_size_limit_(current_file_size_limit()) {}

run_context::~run_context() { stop_being_process_run(); }

namespace {

// Neither a FIFO nor a terminal may hold the tool up or become its
// controlling terminal; what is not a regular file is never read.
int open_flags(file::access how) {
  return (how == file::access::update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
}

}  // namespace

file::file(run_context& run, const char* path, access how, bool follow_link)
    : preview_(how == access::preview), run_(&run), calls_(&run.calls()) {
  fd_ = calls_->open(path, open_flags(how) | (follow_link ? 0 : O_NOFOLLOW));
}

file::file(run_context& run, int directory, const char* name, access how, bool follow_link)
    : preview_(how == access::preview), run_(&run), calls_(&run.calls()) {
  fd_ = calls_->openat(directory, name, open_flags(how) | (follow_link ? 0 : O_NOFOLLOW));
}

file::file(file&& other) noexcept { *this = std::move(other); }

file& file::operator=(file&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) calls_->close(fd_);
    leave();
    fd_ = std::exchange(other.fd_, -1);
    preview_ = other.preview_;
    run_ = other.run_;
    calls_ = other.calls_;
    // The record passes on with the descriptor, with this object's block
    // read ahead in place of the other's; what else the other held is let
    // go (its place in the vector is reused: no allocation).
    shared_ = std::exchange(other.shared_, nullptr);
    if (shared_ != nullptr) {
      shared_->forget_holder(&other);
      shared_->held.emplace_back(this, &ahead_block_);
    }
    written_ = other.written_;
    reachable_ = other.reachable_;
    size_known_ = other.size_known_;
    mode_ = other.mode_;
    mode_known_ = other.mode_known_;
    set_id_error_ = other.set_id_error_;
    ahead_block_ = std::exchange(other.ahead_block_, {});
    std::memcpy(ahead_, other.ahead_, sizeof ahead_);
  }
  return *this;
}

file::~file() {
  if (fd_ >= 0) calls_->close(fd_);
  leave();
}

unreported file::close() {
  int fd = std::exchange(fd_, -1);
  leave();
  return fd < 0 || calls_->close(fd) == 0;
}

unreported file::status(struct stat& st) {
  if (calls_->fstat(fd_, &st) != 0) return false;
  seen(st);
  if (shared_ == nullptr) join(&st);
  return true;
}

void file::seen(const struct stat& st) {
  mode_ = st.st_mode;
  mode_known_ = true;
}

file::record& file::shared() {
  if (shared_ == nullptr) {
    struct stat st;
    bool known = calls_->fstat(fd_, &st) == 0;
    if (known) seen(st);
    join(known ? &st : nullptr);
  }
  return *shared_;
}

void file::join(const struct stat* st) {
  if (st != nullptr) {
    shared_ = &run_->records_->by_identity[{st->st_dev, st->st_ino}];
    shared_->identity.emplace(st->st_dev, st->st_ino);
  } else {
    shared_ = &run_->records_->of_unknown_files.emplace_back();
  }
  ++shared_->users;
  shared_->held.emplace_back(this, &ahead_block_);
}

// A record goes with the last object open on its file, unless a preview
// left pending writes in it that a later object must see.
void file::leave() {
  record* r = std::exchange(shared_, nullptr);
  if (r == nullptr) return;
  r->forget_holder(this);
  if (--r->users > 0) return;
  if (!r->identity) {
    run_->records_->of_unknown_files.remove_if([r](const record& other) { return &other == r; });
  } else if (r->pending.empty()) {
    run_->records_->by_identity.erase(*r->identity);
  } else {
    r->held.shrink_to_fit();
  }
}

void file::hold(held_block& block) {
  if (is_open()) shared().held.emplace_back(this, &block);
}

void file::let_go(held_block& block) {
  if (shared_ != nullptr)
    std::erase_if(shared_->held, [&block](const auto& entry) { return entry.second == &block; });
}

file::read_result file::read_at(std::uint64_t offset, std::span<unsigned char> into) {
  read_result result = read_file_at(offset, into);
  // The file's bytes as the pending writes leave them.
  if (preview_ && result.got > 0) shared().pending.apply(offset, into.first(result.got));
  return result;
}

file::read_result file::read_file_at(std::uint64_t offset, std::span<unsigned char> into) {
  if (into.empty()) return {};
  if (fd_ < 0) {
    errno = EBADF;
    return {0, true};
  }
  if (offset > largest_file_offset || into.size() > largest_file_offset - offset) {
    errno = EINVAL;
    return {0, true};
  }
  const held_block& ahead = ahead_block_;
  if (offset >= ahead.offset && into.size() <= ahead.size && offset - ahead.offset <= ahead.size - into.size()) {
    std::memcpy(into.data(), ahead_ + (offset - ahead.offset), into.size());
    return {into.size(), false};
  }

  read_result result;
  if (into.size() <= sizeof ahead_) {
    // A small read brings a whole block: an archive member's header and
    // the ELF header behind it cost one call instead of two. The block is
    // held with the file's record, which a write through another object
    // open on the same file finds it by.
    shared();
    ahead_block_.size = 0;
    ssize_t got = read_some(*calls_, fd_, ahead_, sizeof ahead_, offset);
    if (got < 0) return {0, true};
    ahead_block_.offset = offset;
    ahead_block_.size = static_cast<std::size_t>(got);
    result.got = std::min(ahead_block_.size, into.size());
    std::memcpy(into.data(), ahead_, result.got);
    if (got == 0) return result;
  }
  // The rest, or all of a large read, straight into place; the bytes that
  // arrived before a failure count.
  while (result.got < into.size()) {
    ssize_t got = read_some(*calls_, fd_, into.data() + result.got, into.size() - result.got, offset + result.got);
    if (got < 0) {
      result.failed = true;
      break;
    }
    if (got == 0) break;
    result.got += static_cast<std::size_t>(got);
  }
  return result;
}

unreported file::write_at(std::uint64_t offset, std::span<const unsigned char> bytes,
                          std::span<const unsigned char> previous) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (offset > largest_file_offset || bytes.size() > largest_file_offset - offset) {
    errno = EINVAL;
    return false;
  }
  // The kernel would write up to the file-size limit and refuse the rest,
  // leaving a header half changed: what cannot be written whole is not
  // written at all.
  if (offset + bytes.size() > run_->file_size_limit()) {
    errno = EFBIG;
    return false;
  }
  // What was read of these bytes, through any object, is stale now.
  shared().drop_blocks_over(offset, bytes.size());
  if (preview_) {
    shared_->pending.write(offset, bytes);
    written_ = true;
    return true;
  }
  mode_t set_id = set_id_bits_before_write();
  bool landed = false;
  bool whole = write_through(offset, bytes, previous, landed);
  if (set_id != 0 && landed) put_back_set_id_bits(set_id);
  return whole;
}

unreported file::write_through(std::uint64_t offset, std::span<const unsigned char> bytes,
                               std::span<const unsigned char> previous, bool& landed) {
  if (!reserve_across_pages(offset, bytes.size())) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put =
        calls_->pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put > 0) written_ = landed = true;
    if (put <= 0) {
      if (put == 0) errno = EIO;
      if (done > 0 && previous.size() == bytes.size()) put_back(offset, previous.first(done));
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// The set-id bits the file has just before a write, when the mode last
// seen had either of them; 0 otherwise, at no cost.
mode_t file::set_id_bits_before_write() {
  if (mode_known_ && (mode_ & set_id_bits) == 0) return 0;
  struct stat st;
  if (calls_->fstat(fd_, &st) != 0) {
    note_set_id_failure(errno);
    return 0;
  }
  seen(st);
  return st.st_mode & set_id_bits;
}

// Puts back, right after the write, what it took of the bits `before`:
// those the mode just after it lacks, on the rest of that mode. So the
// bits are gone only while the write lands, and a change of the mode made
// by another between two writes is what the next write starts from. chmod
// drops S_ISGID silently for an owner outside the file's group, so the
// result is looked at, not assumed. The write's errno stays.
void file::put_back_set_id_bits(mode_t before) {
  const int write_errno = errno;
  struct stat st;
  int failure = 0;
  if (calls_->fstat(fd_, &st) != 0) {
    failure = errno;
  } else if (const mode_t taken = before & ~st.st_mode; taken != 0) {
    if (fchmod(fd_, (st.st_mode & 07777) | taken) != 0 || calls_->fstat(fd_, &st) != 0)
      failure = errno;
    else if ((st.st_mode & taken) != taken)
      failure = EPERM;
  }
  if (failure == 0)
    seen(st);
  else
    note_set_id_failure(failure);
  errno = write_errno;
}

// The first failure to keep the bits is the one reported; the mode is no
// longer known.
void file::note_set_id_failure(int error_number) {
  if (set_id_error_ == 0) set_id_error_ = error_number;
  mode_known_ = false;
}

bool set_id_bits_kept(const char* name, file& edited) {
  int failure = std::exchange(edited.set_id_error_, 0);
  if (failure == 0) return true;
  error(_("%s: Failed to restore the file's mode: %s\n"), name, std::strerror(failure));
  return false;
}

// A write lands page by page: the first page can take its part while the
// next, a hole on a full file system or over a quota, refuses the rest.
// Blocks for a range that crosses a page boundary are therefore taken
// before anything is written; a file system that cannot reserve them says
// so, and the write goes ahead with put_back as its safeguard. Every larger
// page size is a multiple of this one, so its boundaries are among these.
unreported file::reserve_across_pages(std::uint64_t offset, std::size_t size) {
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
    ssize_t put = calls_->pwrite(fd_, previous.data() + done, previous.size() - done,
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
unreported file::can_reach(std::uint64_t offset) {
  if (offset <= reachable_) return true;
  if (offset > largest_file_offset) return false;
  if (!size_known_) {
    size_known_ = true;
    struct stat st;
    if (calls_->fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > reachable_)
      reachable_ = static_cast<std::uint64_t>(st.st_size);
    if (offset <= reachable_) return true;
  }
  if (calls_->lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
  reachable_ = offset;
  return true;
}

// Pending writes, slice by slice: a slice's ranges are one string, in order
// of their start, never touching one another, each one a header of four
// bytes (its start in the slice and its length, two bytes each, low byte
// first) and its bytes. A slice of 1024 bytes holds at most 512 ranges, so
// that a write costs at most what one slice holds, a few kilobytes,
// whatever the file holds pending elsewhere.
namespace {

constexpr std::size_t range_header_size = 4;

struct slice_range {
  std::size_t start;
  std::size_t length;
};

slice_range range_at(const std::string& slice, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(slice[at + i])); };
  return {byte(0) | byte(1) << 8, byte(2) | byte(3) << 8};
}

void put_range_header(std::string& into, std::size_t start, std::size_t length) {
  into[0] = static_cast<char>(start & 0xff);
  into[1] = static_cast<char>(start >> 8);
  into[2] = static_cast<char>(length & 0xff);
  into[3] = static_cast<char>(length >> 8);
}

}  // namespace

void file::pending_writes::write(std::uint64_t offset, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    auto start = static_cast<std::size_t>(offset % slice_size);
    std::size_t part = std::min(bytes.size(), slice_size - start);
    write_in_slice(slices_[offset / slice_size], start, bytes.first(part));
    offset += part;
    bytes = bytes.subspan(part);
  }
}

// The new bytes take the place of every range they overlap or touch, as
// one range that holds those ranges' bytes where the new ones do not lie.
void file::pending_writes::write_in_slice(std::string& slice, std::size_t start,
                                          std::span<const unsigned char> bytes) {
  const std::size_t end = start + bytes.size();
  std::size_t at = 0;
  for (slice_range r; at < slice.size() && (r = range_at(slice, at)).start + r.length < start;)
    at += range_header_size + r.length;
  const std::size_t first = at;
  std::size_t low = start, high = end;
  for (slice_range r; at < slice.size() && (r = range_at(slice, at)).start <= end;) {
    low = std::min(low, r.start);
    high = std::max(high, r.start + r.length);
    at += range_header_size + r.length;
  }
  std::string merged(range_header_size + (high - low), '\0');
  put_range_header(merged, low, high - low);
  for (std::size_t m = first; m < at;) {
    slice_range r = range_at(slice, m);
    slice.copy(merged.data() + range_header_size + (r.start - low), r.length, m + range_header_size);
    m += range_header_size + r.length;
  }
  std::memcpy(merged.data() + range_header_size + (start - low), bytes.data(), bytes.size());
  slice.replace(first, at - first, merged);
}

void file::pending_writes::apply(std::uint64_t offset, std::span<unsigned char> into) const {
  const std::uint64_t end = offset + into.size();
  for (auto entry = slices_.lower_bound(offset / slice_size);
       entry != slices_.end() && entry->first * slice_size < end; ++entry) {
    const std::uint64_t base = entry->first * slice_size;
    const std::string& slice = entry->second;
    for (std::size_t at = 0; at < slice.size();) {
      slice_range r = range_at(slice, at);
      std::uint64_t from = std::max(base + r.start, offset), to = std::min(base + r.start + r.length, end);
      if (from < to)
        std::memcpy(into.data() + (from - offset), slice.data() + at + range_header_size + (from - base - r.start),
                    static_cast<std::size_t>(to - from));
      at += range_header_size + r.length;
    }
  }
}

}  // namespace hdrmend
