// Keyword parsing and naming for option values, over the tables of the
// header fields (elf.h) and of the properties (properties.h). Keywords
// match without regard to case, folded in ASCII only: no locale may make
// "I" fail to match "i" (as the Turkish one does). The first row that
// matches wins. Shown the other way, a value is named by the first keyword
// of its table that is no alias. Where a field's keyword goes, the number
// of a value is accepted too.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "cli/cli.h"
#include "elf/elf.h"
#include "properties/properties.h"
#include "support/support.h"

namespace hdrmend {

namespace {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(const char* a, const char* b) {
  for (; ascii_lower(*a) == ascii_lower(*b); ++a, ++b)
    if (*a == '\0') return true;
  return false;
}

std::optional<std::uint32_t> lookup(keyword_table table, const char* text) {
  for (const keyword& k : table)
    if (equal_ignoring_ascii_case(text, k.text)) return k.value;
  return std::nullopt;
}

}  // namespace

// strtoul takes a minus sign too, and negates the value modulo 2^64
// ("-18446744073709551613" is 3): the blanks and the plus sign are passed
// over here, and strtoul gets only digits, so that no sign reaches it.
std::optional<unsigned long> number_from_text(const char* text, unsigned long largest) {
  const char* digits = text;
  skip_blanks(digits);
  if (*digits == '+') ++digits;
  if (*digits < '0' || *digits > '9') return std::nullopt;
  char* end = nullptr;
  unsigned long value = std::strtoul(digits, &end, 0);
  if (*end != '\0' || value > largest) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> field_value_from_text(const header_field& field, const char* text) {
  if (std::optional<std::uint32_t> value = lookup(field.keywords, text)) return value;
  if (std::optional<unsigned long> number = number_from_text(text, field.largest))
    return static_cast<std::uint32_t>(*number);
  error(field.unknown, printable(text).c_str());
  return std::nullopt;
}

std::optional<std::uint32_t> property_value_from_text(const property_row& row, const char* text) {
  std::optional<std::uint32_t> bit = lookup(row.keywords, text);
  if (!bit) {
    error(row.edit->unknown, printable(text).c_str());
    return std::nullopt;
  }
  return rule_of(row.kind).named(*bit);
}

const char* shown_keyword(keyword_table table, std::uint32_t value) {
  for (const keyword& k : table)
    if (k.value == value && !k.alias) return k.text;
  return nullptr;
}

}  // namespace hdrmend
