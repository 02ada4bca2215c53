// The printable form of names; see support.h.
#include <array>
#include <cstdint>
#include <cstring>

#include "support/support.h"

namespace hdrmend {

namespace {

// The letter of a two-character escape, or 0 when the byte has none.
constexpr char escape_letter(unsigned char c) {
  switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\v': return 'v';
    case '\f': return 'f';
    case '\r': return 'r';
    case '\\': return '\\';
    default: return 0;
  }
}

// How many bytes each byte prints as: itself, a two-character escape or a
// backslash and three octal digits; 0 for a byte from 0x80 up, which
// prints as its UTF-8 sequence has it (utf8_width). Names are printed for
// every member of an archive, so the common case is one table look-up a
// byte.
constexpr std::array<unsigned char, 256> printed_width = [] {
  std::array<unsigned char, 256> width{};
  for (unsigned c = 0; c < 256; ++c) {
    auto byte = static_cast<unsigned char>(c);
    width[c] = c >= 0x80 ? 0 : escape_letter(byte) != 0 ? 2 : (c < 0x20 || c == 0x7f) ? 4 : 1;
  }
  return width;
}();

bool continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Whether a byte lies in the C1 range, 0x80 to 0x9f.
bool c1_byte(unsigned char c) { return c >= 0x80 && c < 0xa0; }

// The bytes from 0x80 up at the start of `text`: how many of them go
// together (`taken`), and whether they print as octal escapes. A valid
// sequence goes together and prints as itself, unless it is a C1 control
// (U+0080 to U+009F, 0xc2 and a byte of the C1 range); a byte that starts
// no valid sequence goes alone, and is escaped when it lies in the C1
// range, the terminal's 8-bit controls (0x9b is its CSI).
struct high_bytes {
  std::size_t taken;
  bool escaped;
};
high_bytes read_high_bytes(std::string_view text) {
  std::size_t length = utf8_sequence_length(text);
  if (length == 0) return {1, c1_byte(static_cast<unsigned char>(text[0]))};
  return {length, length == 2 && c1_byte(static_cast<unsigned char>(text[1])) && text[0] == '\xc2'};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(0);
  std::size_t length = first >= 0xc2 && first < 0xe0 ? 2 : first >= 0xe0 && first < 0xf0 ? 3
                       : first >= 0xf0 && first < 0xf5                                 ? 4
                                                                                       : 0;
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i)
    if (!continuation(byte(i))) return 0;
  unsigned char second = byte(1);
  if (first == 0xe0 && second < 0xa0) return 0;  // overlong
  if (first == 0xed && second >= 0xa0) return 0;  // surrogates
  if (first == 0xf0 && second < 0x90) return 0;  // overlong
  if (first == 0xf4 && second >= 0x90) return 0;  // above U+10FFFF
  return length;
}

std::size_t printable_size(std::string_view name) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < name.size();) {
    unsigned width = printed_width[static_cast<unsigned char>(name[i])];
    if (width != 0) {
      size += width;
      ++i;
      continue;
    }
    high_bytes high = read_high_bytes(name.substr(i));
    size += high.escaped ? 4 * high.taken : high.taken;
    i += high.taken;
  }
  return size;
}

namespace {

char* write_octal(unsigned char c, char* out) {
  *out++ = '\\';
  *out++ = static_cast<char>('0' + (c >> 6));
  *out++ = static_cast<char>('0' + ((c >> 3) & 7));
  *out++ = static_cast<char>('0' + (c & 7));
  return out;
}

}  // namespace

char* write_printable(std::string_view name, char* out) {
  for (std::size_t i = 0; i < name.size();) {
    char ch = name[i];
    auto c = static_cast<unsigned char>(ch);
    unsigned width = printed_width[c];
    if (width == 1) {
      *out++ = ch;
      ++i;
    } else if (width == 2) {
      *out++ = '\\';
      *out++ = escape_letter(c);
      ++i;
    } else if (width == 4) {
      out = write_octal(c, out);
      ++i;
    } else {
      high_bytes high = read_high_bytes(name.substr(i));
      for (std::size_t k = 0; k < high.taken; ++k) {
        if (high.escaped)
          out = write_octal(static_cast<unsigned char>(name[i + k]), out);
        else
          *out++ = name[i + k];
      }
      i += high.taken;
    }
  }
  return out;
}

std::string printable(std::string_view name) {
  std::string text(printable_size(name), '\0');
  write_printable(name, text.data());
  return text;
}

namespace {

// Whether the bytes from `at` up to `end` print as themselves, judged byte
// by byte from the start of the sequence the byte at `at` belongs to; the
// last sequence judged may run past `end`. Where they do, `at` becomes the
// first byte after them, the start of a sequence.
bool judged_as_itself(std::string_view name, std::size_t& at, std::size_t end) {
  std::size_t i = at;
  // A valid sequence is at most four bytes long, a lead and continuations:
  // a continuation at `at` belongs to one only when its lead lies within
  // the three bytes before it.
  if (i < name.size() && continuation(static_cast<unsigned char>(name[i])))
    for (std::size_t back = 1; back <= 3 && back <= at; ++back)
      if (!continuation(static_cast<unsigned char>(name[at - back]))) {
        i = at - back;
        break;
      }
  while (i < end) {
    unsigned width = printed_width[static_cast<unsigned char>(name[i])];
    if (width == 1) {
      ++i;
      continue;
    }
    if (width != 0) return false;
    high_bytes high = read_high_bytes(name.substr(i));
    if (high.escaped) return false;
    i += high.taken;
  }
  at = i;
  return true;
}

}  // namespace

bool prints_as_itself(std::string_view name) {
  // A byte prints as itself unless it is below 0x20, 0x7f or a backslash;
  // one of the C1 range (0x80 to 0x9f) does where it belongs to a valid
  // UTF-8 sequence, which a block that holds one is judged byte by byte
  // to tell. Sixteen bytes a comparison (the compilers' vector types): 16
  // MB of ASCII in 0.7 ms, where a word at a time took 2.5 and
  // printable_size 5; 16 MB with a euro sign every 64 bytes in 5 ms.
  using bytes16 = unsigned char __attribute__((vector_size(16)));
  constexpr bytes16 space = {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
                             0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
  constexpr bytes16 low_bits = {0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f,
                                0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f};
  constexpr std::size_t vectors = 4, block = vectors * sizeof(bytes16);
  std::size_t at = 0;
  while (name.size() - at >= block) {
    bytes16 part[vectors];
    std::memcpy(part, name.data() + at, sizeof part);
    // Below 0x20 once the high bit is dropped: a control byte or one of
    // the C1 range, one test for both.
    bytes16 marked = {};
    for (const bytes16& bytes : part)
      marked |= reinterpret_cast<bytes16>(((bytes & low_bits) < space) | (bytes == 0x7f) | (bytes == '\\'));
    std::uint64_t halves[2];
    std::memcpy(halves, &marked, sizeof halves);
    if ((halves[0] | halves[1]) == 0) {
      at += block;
    } else if (!judged_as_itself(name, at, at + block)) {
      return false;
    }
  }
  return judged_as_itself(name, at, name.size());
}

}  // namespace hdrmend
