// The member header of an ar archive.
//
// Every member of an archive, ordinary ("!<arch>\n") or thin ("!<thin>\n"),
// starts with 60 bytes of text in fixed-width fields, blank padded and not
// NUL-terminated:
//
//   offset  width  field
//        0     16  name: a short name ended by '/', a long-name reference
//                  "/<offset>" (thin archives: "/<offset>:<position>"), or
//                  one of the special names below
//       16     12  date      (not used)
//       28      6  owner     (not used)
//       34      6  group     (not used)
//       40      8  mode      (not used)
//       48     10  size: the member's data size in decimal, without the
//                  padding byte that follows data of odd size
//       58      2  terminator: 0x60 0x0A
//
// Numbers are read as strtoul reads decimal text: leading white space, an
// optional sign, then digits up to the first other character. A number may
// run at most up to the terminator, never into it, and is held whole in 64
// bits; a value too large for 64 bits is the largest one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "support/support.h"

namespace hdrmend {

inline constexpr std::size_t member_header_size = 60;

// The special members, recognised by the whole 16-byte name field.
inline constexpr std::string_view symbol_index_name = "/               ";
inline constexpr std::string_view symbol_index64_name = "/SYM64/         ";
inline constexpr std::string_view name_table_name = "//              ";

// True when `buffer` begins with `literal`.
constexpr bool prefix_equals(std::string_view buffer, std::string_view literal) {
  return buffer.substr(0, literal.size()) == literal;
}

// A number read from header text, and the index of the first character
// behind its digits (0 when there were no digits, as strtoul's end pointer).
struct header_number {
  std::uint64_t value = 0;
  std::size_t end = 0;
};

header_number parse_header_number(std::string_view text);

// `offset` + `length`, or a value above largest_file_offset when the sum
// would pass it.
constexpr std::uint64_t advance_offset(std::uint64_t offset, std::uint64_t length) {
  if (offset > largest_file_offset || length > largest_file_offset - offset) return largest_file_offset + 1;
  return offset + length;
}

// A member's data size with its padding byte; saturates like advance_offset.
constexpr std::uint64_t padded_size(std::uint64_t size) { return advance_offset(size, size & 1); }

struct member_header {
  static constexpr std::size_t name_width = 16;
  static constexpr std::size_t size_offset = 48;
  static constexpr std::size_t terminator_offset = 58;

  char bytes[member_header_size] = {};

  std::span<unsigned char> raw() { return {reinterpret_cast<unsigned char*>(bytes), sizeof bytes}; }
  std::string_view name_field() const { return {bytes, name_width}; }
  // The header text from `offset` up to the terminator: everything a
  // number that starts there may span.
  std::string_view text_from(std::size_t offset) const {
    return offset < terminator_offset ? std::string_view(bytes + offset, terminator_offset - offset)
                                      : std::string_view();
  }
  std::uint64_t member_size() const { return parse_header_number(text_from(size_offset)).value; }
  bool has_terminator() const { return bytes[terminator_offset] == '`' && bytes[terminator_offset + 1] == '\n'; }

  bool is_symbol_index() const {
    return prefix_equals(name_field(), symbol_index_name) || prefix_equals(name_field(), symbol_index64_name);
  }
  bool is_name_table() const { return prefix_equals(name_field(), name_table_name); }
};

}  // namespace hdrmend
