// The printable form of names; see support.h.
#include "support/support.h"

namespace {

// The letter of a two-character escape, or 0 when the byte has none.
char escape_letter(unsigned char c) {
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

bool needs_octal(unsigned char c) { return (c < 0x20 || c == 0x7f) && escape_letter(c) == 0; }

std::size_t printed_width(unsigned char c) {
  if (escape_letter(c) != 0) return 2;
  return needs_octal(c) ? 4 : 1;
}

}  // namespace

std::size_t printable_size(std::string_view name) {
  std::size_t size = 0;
  for (char c : name) size += printed_width(static_cast<unsigned char>(c));
  return size;
}

char* write_printable(std::string_view name, char* out) {
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (char letter = escape_letter(c); letter != 0) {
      *out++ = '\\';
      *out++ = letter;
    } else if (needs_octal(c)) {
      *out++ = '\\';
      *out++ = static_cast<char>('0' + (c >> 6));
      *out++ = static_cast<char>('0' + ((c >> 3) & 7));
      *out++ = static_cast<char>('0' + (c & 7));
    } else {
      *out++ = ch;
    }
  }
  return out;
}

std::string printable(std::string_view name) {
  std::string text(printable_size(name), '\0');
  write_printable(name, text.data());
  return text;
}
