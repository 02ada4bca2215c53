// Names of archive members.
//
// The name field of a member header holds one of:
//   - a short name, ended by the first '/' within the 16 bytes (all 16 bytes,
//     blanks included, when there is none);
//   - "/<offset>": the long-name table entry at that byte offset, which runs
//     to the first newline or NUL (or the table's end), without a '/' that
//     ends it; whatever the members name, each byte of a long entry is
//     searched once in a walk, and read into memory once, only where a
//     name in it is printed (reader.h);
//   - in a thin archive, "/<offset>:<position>": a member of a nested
//     archive; the entry is the nested archive's path (relative to the thin
//     archive's directory) and <position> is where the member's header lies
//     inside it. The nested archive is read as an ordinary archive whatever
//     its magic, and stays open while consecutive members name it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "archive/reader.h"

namespace hdrmend {

// A long-name table entry, from the offset a member names to the entry's
// end: its text, or the kept entry it is the end of, if it is one, and
// where in that entry the offset lies. The text of a kept entry is there
// only once the entry is read.
struct table_entry {
  std::string_view text;
  long_name_store::entry* kept = nullptr;
  std::uint64_t from = 0;  // within `kept`: the offset named, less its start
};

// The long-name table entry at `offset`, which is at most the table's
// size: its bytes up to the first newline or NUL, or up to the table's
// end. An entry that ends within a window of `offset` is read alone, into
// state.entry_text; a longer one is kept in state.long_names the first
// time, its ends found but its bytes not read (read_kept_entry reads
// them). The text stays valid until the next call for the same record (a
// kept one as long as its store). None after a reported failure.
std::optional<table_entry> read_name_table_entry(archive_state& state, std::uint64_t offset);

// Reads the bytes of the kept entry `kept` of state's table, unless they
// have been read already. False after a reported failure.
bool read_kept_entry(archive_state& state, long_name_store::entry& kept);

// How the current member of a thin archive was found in its nested archive.
enum class nested_lookup {
  not_nested,        // the member is no member of a nested archive
  found,             // the nested state holds the member's valid header
  header_unusable,   // the named archive is open, but the header could not be used
  archive_not_open,  // the named archive is not the open one, or none is open
  no_descriptor,     // the named archive could not be opened for want of a
                     // descriptor (EMFILE, ENFILE), reported with that reason
};

// A member's name. The text lies in the header or the long-name table
// entry it came from, and stays valid until the next name is resolved
// with the same records. A name at the end of a kept long-name entry
// (reader.h) of an ordinary archive has its text only once the entry is
// read (read_member_name); every other name has it from the start.
struct member_name {
  std::string_view text;
  // The kept long-name table entry that the name is the end of, or null;
  // where the name starts in the entry and how long it is, its final '/'
  // dropped or not as from the text.
  long_name_store::entry* kept = nullptr;
  std::size_t from = 0;
  std::size_t length = 0;
  nested_lookup lookup = nested_lookup::not_nested;

  bool has_text() const { return kept == nullptr || kept->is_read(); }
};

// The name of the member whose header is archive.current_header; none
// after a reported failure. Sets archive.nested_offset: for a member of a
// thin archive that lies in a nested archive, the name is the entry that
// names the nested archive, read, and the walk finds the member there.
std::optional<member_name> resolve_member_name(archive_state& archive);

// Gives `name`, a name resolved in `archive`, its text, reading its kept
// entry if need be. False after a reported failure.
bool read_member_name(archive_state& archive, member_name& name);

// `member` (of `length` bytes, not necessarily NUL-terminated) joined onto
// the directory of `archive_path`; none after a reported failure.
c_string thin_member_path(std::string_view archive_path, const char* member, std::size_t length);
// The part of archive_path that thin_member_path puts in front of
// `member`: the archive's directory up to its last '/', none for a name
// without one or a member whose name is absolute.
std::string_view thin_member_directory(std::string_view archive_path, std::string_view member);

}  // namespace hdrmend
