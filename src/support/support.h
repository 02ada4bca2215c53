// Support services shared by every part of hdrmend: the one diagnostic
// routine, allocation that never returns failure, the file type, and a
// bounds-checked view over bytes read from hostile files.
#pragma once

#include <libintl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

// Every translated format is written as _("...") at the call site, so that
// xgettext --keyword=_ finds all of them.
#define _(s) dcgettext(nullptr, s, LC_MESSAGES)

// The tool's own name; messages never use the name the process was started under.
inline constexpr const char program_name[] = "hdrmend";

// The message catalogue's text domain.
inline constexpr const char text_domain[] = "quillkit";

// Prints "hdrmend: Error: " and the already translated format on stderr,
// after flushing stdout. Adds no newline.
void error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that
// no file the tool opens can take their place, and ignores SIGXFSZ, so that
// a file-size limit fails a write instead of killing the process. Called
// first thing in main.
void prepare_process();

[[noreturn]] void exit_with_failure();
[[noreturn]] void report_out_of_memory(std::size_t size);

// Allocation routines for the C-style parts. None returns null: when memory
// runs out they end the process with the out-of-memory report, status 1.
void* alloc_or_die(std::size_t size);
void* realloc_or_die(void* block, std::size_t size);
char* strdup_or_die(const char* text);
// Joins the strings up to the terminating null pointer into a new block.
char* concat_strings(const char* first, ...) __attribute__((sentinel));
// As concat_strings, then frees old_block (which may be one of the strings).
char* reconcat_strings(char* old_block, const char* first, ...) __attribute__((sentinel));

// A block from malloc, released with free: the one owner of such blocks.
struct free_deleter {
  void operator()(void* block) const noexcept { std::free(block); }
};
using c_string = std::unique_ptr<char[], free_deleter>;

// The system calls behind every `file`, one table for the whole process.
// The tool itself always runs on system_file_calls. A test or fuzz target
// may point file_calls_in_use at a table of its own, while no file is open,
// to watch or fail the calls; its entries reach the system through
// system_file_calls. Each entry behaves as the call it is named after
// (open(2) with no mode, since no file is ever created).
struct file_calls {
  int (*open)(const char* path, int flags);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* into, std::size_t size, off_t offset);
  ssize_t (*pwrite)(int fd, const void* bytes, std::size_t size, off_t offset);
  int (*fstat)(int fd, struct stat* st);
  off_t (*lseek)(int fd, off_t offset, int whence);
};
extern const file_calls system_file_calls;
extern const file_calls* file_calls_in_use;

// An open file, read and written at explicit offsets: every "read N bytes
// at X" is one read, every "write N bytes at X" one write, and nothing
// depends on a position kept between them. The descriptor is closed when
// the object goes; where the result of closing matters, call close().
class file {
 public:
  enum class access { read_only, update };

  file() = default;
  // Opens `path` for reading or for update. Opening never blocks (a FIFO)
  // and never acquires a controlling terminal; is_open() is false, with
  // errno set, when the open failed.
  file(const char* path, access how);
  file(file&& other) noexcept;
  file& operator=(file&& other) noexcept;
  ~file();

  bool is_open() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  // The file's status (fstat); false with errno set when it cannot be had.
  bool status(struct stat& st) const;

  struct read_result {
    std::size_t got = 0;  // bytes that arrived, those before a failure included
    bool failed = false;  // a read failed; never set at the end of the file
  };
  // Reads up to into.size() bytes at `offset`.
  read_result read_at(std::uint64_t offset, std::span<unsigned char> into);
  // Writes all of `bytes` at `offset`, or returns false with errno saying
  // why (a write that makes no progress is EIO).
  bool write_at(std::uint64_t offset, std::span<const unsigned char> bytes);
  // Whether the file can be positioned at `offset` at all: any offset up to
  // its size, and beyond that up to the largest file its file system holds.
  bool can_reach(std::uint64_t offset);
  // Whether any byte was written through this object.
  bool written() const { return written_; }
  // Closes the file now; false with errno set when the close failed.
  bool close();

 private:
  int fd_ = -1;
  bool written_ = false;
  std::uint64_t reachable_ = 0;
  bool size_known_ = false;
  // One block read ahead: a member header and the ELF header behind it, or
  // an operand's magic and its ELF header.
  unsigned char ahead_[60 + 64];
  std::uint64_t ahead_offset_ = 0;
  std::size_t ahead_size_ = 0;
};

// A bounds-checked window over bytes that came from a file. Every offset and
// length taken from the file goes through fits() before it is used, and the
// test is written so that it cannot overflow.
template <typename Byte>
class basic_byte_view {
 public:
  basic_byte_view() = default;
  basic_byte_view(Byte* data, std::uint64_t size) : bytes_(data, static_cast<std::size_t>(size)) {}
  explicit basic_byte_view(std::span<Byte> bytes) : bytes_(bytes) {}

  std::uint64_t size() const { return bytes_.size(); }
  bool fits(std::uint64_t offset, std::uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  // Only valid after fits(offset, length) held.
  Byte* at(std::uint64_t offset) const { return bytes_.data() + offset; }
  basic_byte_view sub(std::uint64_t offset, std::uint64_t length) const {
    return basic_byte_view(bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
  }

 private:
  std::span<Byte> bytes_;
};

using byte_view = basic_byte_view<const unsigned char>;
using mutable_byte_view = basic_byte_view<unsigned char>;
