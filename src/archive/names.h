// Names of archive members.
//
// The name field of a member header holds one of:
//   - a short name, ended by the first '/' within the 16 bytes (all 16 bytes,
//     blanks included, when there is none);
//   - "/<offset>": the long-name table entry at that byte offset, which runs
//     to the first newline or NUL (or the table's end), without a '/' that
//     ends it;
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

// The name of the member whose header is archive.current_header, or none
// after a reported failure. Sets archive.nested_offset and, for a nested
// member, archive.nested_result; may replace the archive open in `nested`.
// A nested archive that cannot be used gives the entry's own text.
std::optional<std::string> resolve_member_name(archive_state& archive, archive_state* nested);

// `member` (of `length` bytes, not necessarily NUL-terminated) joined onto
// the directory of `archive_path`; none after a reported failure.
c_string thin_member_path(std::string_view archive_path, const char* member, std::size_t length);
