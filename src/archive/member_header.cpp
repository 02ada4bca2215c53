// Numbers in ar member headers, read the way strtoul reads decimal text but
// bounded by the field: nothing past the given text is ever looked at.
#include "archive/member_header.h"

namespace {

constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

header_number parse_header_number(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::size_t first_digit = i;
  std::uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (max - digit) / 10)
      overflow = true;
    else
      value = value * 10 + digit;
  }
  if (i == first_digit) return {};
  if (overflow) return {max, i};
  return {negative ? 0 - value : value, i};
}
