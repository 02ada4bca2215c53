// One open ar archive, prepared for a member-by-member walk.
//
// Behind the 8-byte magic the members follow one another, each a 60-byte
// header (member_header.h) and its data, padded to an even length. Two
// special members may come first: a symbol index ("/" with 4-byte entries or
// "/SYM64/" with 8-byte ones), which is passed over unread, and then the
// long-name table ("//"): names ended by a newline (or a NUL), as a rule with
// a '/' before it, to which other headers refer by byte offset. Thin archives
// keep the data of these two members inside the archive as well; the data of
// every other member lives in a file of its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/member_header.h"

struct free_deleter {
  void operator()(void* block) const noexcept { std::free(block); }
};
// A block from malloc, for the allocations whose failure is reported
// instead of ending the process.
using c_string = std::unique_ptr<char[], free_deleter>;

// How the current member of a thin archive was found in its nested archive
// (meaningful when nested_offset is not 0).
enum class nested_lookup {
  found,             // the nested state holds the member's valid header
  header_unusable,   // the named archive is open, but the header could not be used
  archive_not_open,  // the named archive is not the open one, or none is open
};

struct archive_state {
  std::optional<std::string> archive_path;
  std::FILE* stream = nullptr;  // not owned
  // name_table_size bytes as read and one NUL, or none.
  c_string name_table;
  std::uint64_t name_table_size = 0;
  // Thin archives: where the current member's header lies in its nested
  // archive; 0 when the member is not nested.
  std::uint64_t nested_offset = 0;
  std::uint64_t next_offset = 0;
  int thin = 0;
  member_header current_header;

  nested_lookup nested_result = nested_lookup::archive_not_open;
  // A header was written through `stream`.
  bool written = false;
  // The opening has read the header at next_offset into current_header
  // already (it was no special member), and the stream stands behind it.
  bool header_ahead = false;
  // Where `stream` stands, when the walk knows it without asking the stream:
  // behind the member header just read, or behind the ELF header a member's
  // edit has just written.
  std::optional<std::uint64_t> stream_position;
  // Closing a nested archive that headers had been written through failed
  // (reported); outlives the reopening of the record.
  bool update_lost = false;

  std::string_view name_table_text() const {
    return name_table ? std::string_view(name_table.get(), name_table_size) : std::string_view();
  }
};

// Largest symbol index and long-name table, exclusive.
inline constexpr std::uint64_t special_member_limit = 0x80000000;

// Fills `state` for the archive open as `stream`: skips a leading symbol
// index and loads the long-name table that follows it. `file_size` is the
// archive's size from fstat. Returns 0 when the walk can start, 1 after a
// reported failure; either way `state` holds the path and the stream.
int open_archive_state(archive_state& state, std::FILE* stream, std::string_view path, std::int64_t file_size,
                       int thin);

// Passes over the symbol index whose header is current; the header after it,
// if any, becomes current. False after a reported failure.
bool skip_archive_index(archive_state& state);

// Frees the path and the long-name table; the stream stays open.
void release_archive_state(archive_state& state);

// Closes the stream of a nested archive and releases the record. A failed
// close after headers were written through it is reported and remembered
// in update_lost.
void close_nested_archive(archive_state& state);

// Puts `stream` at `offset` for a read; false when that fails or the offset
// is past the largest one a stream can take. The seek is made relative to
// where the stream stands, `here` when the caller knows it, else as the
// stream tells; a stream already at `offset` is left as it is. On the
// positioned streams the tool opens, a relative seek is arithmetic, where
// an absolute one would make the C library read the bytes in front of the
// target.
bool seek_to(std::FILE* stream, std::uint64_t offset, std::optional<std::uint64_t> here = std::nullopt);

// Reads one member header; returns the number of bytes read (0 to 60) and
// changes `header` only when all 60 arrived. A read error counts as a
// header cut short (1), never as the end of the archive (0).
std::size_t read_member_header(std::FILE* stream, member_header& header);
