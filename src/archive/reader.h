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

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "archive/member_header.h"
#include "support/support.h"

namespace hdrmend {

// The entries of one long-name table that are longer than the window the
// table is read through, each kept from the first time a member names a
// byte of it, so that a long entry costs its bytes once however many
// members name it, or name offsets inside it. An entry that ends within a
// window of the offset named is read again for each member that names it,
// at the cost of at most three windows. So the bytes a walk reads from a
// table are bounded by the table's size and the number of members.
//
// What is kept of a long entry at first is its extent alone, found by
// searching the table a block at a time: an edit that prints no member's
// name reads the entry's bytes only through that block, and holds none of
// them. Its bytes are read into the entry once, the first time a name in
// it is printed or opens a file (read_kept_entry).
//
// Each entry read has room in front of it and behind it, so that text can
// be put around a name that ends it without copying the name (the walk's
// display names, walk.cpp). Whoever does so puts back every byte it
// covered before the next name is resolved.
// (The store's methods, and the reading of a table's entries, are in
// names.cpp.)
class long_name_store {
 public:
  // Room for the closing brackets of a display name, ")]", and its NUL.
  static constexpr std::size_t room_behind = 3;

  struct entry {
    std::uint64_t start = 0;  // its first byte in the table
    std::uint64_t end = 0;    // its terminator, or the table's end
    bool ends_with_slash = false;  // the byte before `end` is a '/'
    std::size_t room_before = 0;
    // Once read: room_before bytes, the table's bytes from start to end,
    // room_behind bytes; null before.
    c_string block;

    bool is_read() const { return block != nullptr; }
    // Of an entry read.
    char* bytes() const { return block.get() + room_before; }
    std::string_view text() const { return {bytes(), static_cast<std::size_t>(end - start)}; }
  };

  // The kept entry that holds the byte at `offset`, or null.
  entry* find(std::uint64_t offset);
  // Keeps the entry from `start` to `end`, read or not (entry::block); the
  // entry stays where it is as long as the store.
  entry& keep(entry kept);

 private:
  std::map<std::uint64_t, entry> by_start_;
};

// The long-name stores of every table a walk reads, by the file and the
// table's place in it: a nested archive that the walk closes and opens
// again finds its long entries kept.
struct long_name_table_id {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t start = 0;
  std::uint64_t size = 0;

  auto operator<=>(const long_name_table_id&) const = default;
};
struct long_name_stores {
  // The room in front of every kept entry.
  std::size_t room_before = 0;
  std::map<long_name_table_id, long_name_store> by_table;
};

struct archive_state {
  std::optional<std::string> archive_path;
  // archive_path as messages print it.
  std::string shown_path;
  // The archive's file: the operand's, or for a nested archive `own`.
  file* source = nullptr;
  file own;
  // How the walk opens member files and nested archives.
  file::access access = file::access::update;
  // Where it opens them from: AT_FDCWD, by the member's name joined onto
  // archive_path; or, for an archive a directory walk found, the walk's
  // descriptor of the archive's directory, by the member's name alone.
  int member_directory = AT_FDCWD;
  // The long-name table's bytes in the archive, or none. It is never read
  // whole: each name costs the bytes of its own entry, read a window at a
  // time (read_name_table_entry), and a long entry is searched once and
  // read into memory at most once.
  std::optional<file_region> name_table;
  // Where the long entries of the table are kept: the store of this table
  // in `stores`, which the walk sets before opening the archive, for all
  // the archives it reads, and which outlives the record.
  long_name_stores* stores = nullptr;
  long_name_store* long_names = nullptr;
  // The entry that read_name_table_entry read last when it is not kept,
  // and the block it searches a long entry's ends through.
  std::string entry_text;
  std::vector<unsigned char> scan_block;
  // The archive's size, and where the data of the member passed last ends
  // (its padding byte not counted).
  std::uint64_t file_size = 0;
  std::uint64_t data_end = 0;
  // The archive file's device and inode.
  dev_t device = 0;
  ino_t inode = 0;
  // Thin archives: where the current member's header lies in its nested
  // archive; 0 when the member is not nested.
  std::uint64_t nested_offset = 0;
  std::uint64_t next_offset = 0;
  operand_kind kind = operand_kind::ordinary_archive;
  member_header current_header;
  // Closing a nested archive that headers had been written into, or
  // restoring its mode, failed (reported); outlives the reopening of the
  // record.
  bool update_lost = false;

  bool is_thin() const { return kind == operand_kind::thin_archive; }
  const char* shown() const { return shown_path.c_str(); }
};

// Largest symbol index and long-name table, exclusive.
inline constexpr std::uint64_t special_member_limit = 0x80000000;

// Fills `state` for the archive of `kind` in `source`, whose magic has
// been read: skips a leading symbol index and locates the long-name table
// that follows it. `status` is the archive file's (fstat). True when the
// walk can start at state.next_offset; either way `state` holds the path
// and the file.
bool open_archive_state(archive_state& state, file& source, std::string_view path, const struct stat& status,
                        operand_kind kind);

// Steps state.next_offset over `size` bytes of member data at `data` and
// the padding byte behind data of odd size.
void pass_member_data(archive_state& state, std::uint64_t data, std::uint64_t size);

// Frees the path and the long-name table; the file stays open.
void release_archive_state(archive_state& state);

// Closes the file of a nested archive and releases the record. A failed
// close after headers were written into it is reported and remembered in
// update_lost.
void close_nested_archive(archive_state& state);

// What reading a member header came to.
enum class header_read {
  read,    // all 60 bytes are in state.current_header
  end,     // the archive ends where the header would begin
  failed,  // reported
};

// Reads the member header at `offset` of the archive into
// state.current_header (which changes only when all 60 bytes arrived).
// Reports `seek_failure` when the offset cannot be reached and
// `cut_short` when fewer than 60 bytes arrive, both formats with the
// archive's path; a read that fails is a header cut short, never the end
// of the archive.
header_read read_member_header(archive_state& state, std::uint64_t offset, lazy_message seek_failure,
                               lazy_message cut_short);

// Whether the current header ends with its terminator; reports it when not.
bool has_valid_terminator(const archive_state& state);

// Reports that the file at `path` (a thin archive's member file or a
// nested archive, in its printable form) cannot be used, for the system's
// reason `error_number`: it cannot be opened, its status cannot be had,
// or it is a directory (EISDIR, also where it could be opened for
// reading).
void report_unreadable(const char* path, int error_number);

}  // namespace hdrmend
