// Numbers in ar member headers, read the way strtoul reads decimal text but
// bounded by the field: nothing past the given text is ever looked at.
#include "archive/member_header.h"

namespace hdrmend {

namespace {

constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

header_number parse_header_number(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  std::size_t first_digit = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  std::string_view digits = text.substr(first_digit, i - first_digit);
  if (digits.empty()) return {};

  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : digits) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > max / 10 || (value == max / 10 && digit > max % 10)) return {max, i};
    value = value * 10 + digit;
  }
  return {negative ? 0 - value : value, i};
}

}  // namespace hdrmend
