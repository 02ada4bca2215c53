// Support services shared by every part of hdrmend: the one diagnostic
// routine, allocation that never returns failure, owning stream handles,
// positioned streams and a bounds-checked view over bytes read from hostile
// files.
#pragma once

#include <libintl.h>
#include <locale.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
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

// Makes a failed operator new end the process like alloc_or_die does, so no
// code ever waits for std::bad_alloc.
void install_new_handler();

// An owning FILE*. Where the result of closing matters, call close_stream()
// and look at its result; otherwise the destructor closes silently.
struct stream_closer {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using unique_stream = std::unique_ptr<std::FILE, stream_closer>;

// Closes the stream now and reports whether the close (and the flush it
// implies) succeeded; errno tells why when it did not.
bool close_stream(unique_stream& stream);

// Opens `path` ("rb" or "r+b", as fopen would) as a stream that reads with
// pread and writes with pwrite at a position it keeps itself, with a buffer
// of `buffer_size` bytes: seeking costs no system call, so a file edited in
// small pieces far apart costs one call per read and per write. Seek with
// SEEK_CUR. Null with errno set when the file cannot be opened.
std::FILE* open_positioned(const char* path, const char* mode, std::size_t buffer_size);

// The descriptor under a stream from open_positioned() or fopen().
int stream_descriptor(std::FILE* stream);

// Reads `size` bytes at the stream's position, as fread(data, 1, size,
// stream) would, and returns how many arrived; a short count means the end
// of the file or a failed read. On a positioned stream a block larger than
// its buffer is read with one pread instead of one per bufferful.
std::size_t read_block(void* data, std::size_t size, std::FILE* stream);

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
