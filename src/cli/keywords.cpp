// Keyword tables for option values. Keywords match without regard to case,
// folded in ASCII only: no locale may make "I" fail to match "i" (as the
// Turkish one does). The first row that matches wins. Shown the other way,
// a value is named by the first keyword of its table that is no alias.
// Where a keyword goes, the number of a value is accepted too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "cli/cli.h"
#include "elf/elf.h"
#include "support/support.h"

namespace {

constexpr keyword machine_keywords[] = {
    {"i386", em_386}, {"iamcu", em_iamcu}, {"l1om", em_l1om},  {"k1om", em_k1om},
    {"x86_64", em_x86_64}, {"x86-64", em_x86_64, true}, {"none", 0},
};

constexpr keyword type_keywords[] = {
    {"rel", et_rel}, {"exec", et_exec}, {"dyn", et_dyn}, {"none", 0},
};

// The bits of the x86 feature-1 AND property.
constexpr keyword feature_keywords[] = {
    {"ibt", x86_feature_ibt},
    {"shstk", x86_feature_shstk},
    {"lam_u48", x86_feature_lam_u48},
    {"lam_u57", x86_feature_lam_u57},
};

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(const char* a, const char* b) {
  for (; ascii_lower(*a) == ascii_lower(*b); ++a, ++b)
    if (*a == '\0') return true;
  return false;
}

// The ISA levels, each named by its bit; a level given to the option
// stands for its bit and every bit below it. readelf's spellings are
// accepted too.
constexpr keyword isa_level_keywords[] = {
    {"baseline", x86_isa_baseline},
    {"v2", x86_isa_v2},
    {"v3", x86_isa_v3},
    {"v4", x86_isa_v4},
    {"x86-64-baseline", x86_isa_baseline, true},
    {"x86-64-v2", x86_isa_v2, true},
    {"x86-64-v3", x86_isa_v3, true},
    {"x86-64-v4", x86_isa_v4, true},
};

template <std::size_t N>
std::optional<int> lookup(const keyword (&table)[N], const char* text) {
  for (const keyword& k : table)
    if (equal_ignoring_ascii_case(text, k.text)) return k.value;
  return std::nullopt;
}

// A keyword of the table, or else a number up to `largest`.
template <std::size_t N>
std::optional<int> keyword_or_number(const keyword (&table)[N], const char* text, unsigned long largest) {
  if (std::optional<int> value = lookup(table, text)) return value;
  if (std::optional<unsigned long> number = number_from_text(text, largest)) return static_cast<int>(*number);
  return std::nullopt;
}

template <std::size_t N>
const char* shown_keyword(const keyword (&table)[N], int value) {
  for (const keyword& k : table)
    if (k.value == value && !k.alias) return k.text;
  return nullptr;
}

// The keywords of the bits set in `value`, in table order, then any other
// set bits as one hexadecimal number; "none" for 0.
template <std::size_t N>
std::string bit_names(const keyword (&table)[N], std::uint32_t value) {
  if (value == 0) return "none";
  std::string names;
  for (const keyword& k : table) {
    auto bit = static_cast<std::uint32_t>(k.value);
    if (k.alias || (value & bit) == 0) continue;
    names += names.empty() ? "" : " ";
    names += k.text;
    value &= ~bit;
  }
  if (value == 0) return names;
  char rest[sizeof "0xffffffff"];
  std::snprintf(rest, sizeof rest, "0x%x", static_cast<unsigned>(value));
  return names.empty() ? rest : names + " " + rest;
}

}  // namespace

const keyword osabi_keywords[16] = {
    {"none", 0},     {"HPUX", 1},   {"NetBSD", 2},   {"Varlo", 3, true}, {"Linux", 3}, {"Solaris", 6},
    {"AIX", 7},      {"Irix", 8},   {"FreeBSD", 9},  {"TRU64", 10},  {"Modesto", 11}, {"OpenBSD", 12},
    {"OpenVMS", 13}, {"NSK", 14},   {"AROS", 15},    {"FenixOS", 16},
};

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

std::optional<int> machine_from_keyword(const char* text) {
  std::optional<int> value = keyword_or_number(machine_keywords, text, 0xffff);
  if (!value) error(_("Unknown machine type: %s\n"), printable(text).c_str());
  return value;
}

std::optional<int> type_from_keyword(const char* text) {
  std::optional<int> value = keyword_or_number(type_keywords, text, 0xffff);
  if (!value) error(_("Unknown type: %s\n"), printable(text).c_str());
  return value;
}

std::optional<int> osabi_from_keyword(const char* text) {
  std::optional<int> value = keyword_or_number(osabi_keywords, text, 0xff);
  if (!value) error(_("Unknown OSABI: %s\n"), printable(text).c_str());
  return value;
}

bool feature_from_keyword(const char* text, bool enable, edit_request& request) {
  std::optional<int> bit = lookup(feature_keywords, text);
  if (!bit) {
    error(_("Unknown x86 feature: %s\n"), printable(text).c_str());
    return false;
  }
  auto mask = static_cast<std::uint32_t>(*bit);
  std::uint32_t& set = enable ? request.features_on : request.features_off;
  std::uint32_t& clear = enable ? request.features_off : request.features_on;
  set |= mask;
  clear &= ~mask;
  return true;
}

std::optional<std::uint32_t> isa_level_from_keyword(const char* text) {
  std::optional<int> bit = lookup(isa_level_keywords, text);
  if (!bit) {
    error(_("Unknown x86 ISA level: %s\n"), printable(text).c_str());
    return std::nullopt;
  }
  auto level = static_cast<std::uint32_t>(*bit);
  return level | (level - 1);
}

const char* machine_name(int value) { return shown_keyword(machine_keywords, value); }

const char* type_name(int value) { return shown_keyword(type_keywords, value); }

const char* osabi_name(int value) { return shown_keyword(osabi_keywords, value); }

std::string feature_names(std::uint32_t value) { return bit_names(feature_keywords, value); }

std::string isa_level_names(std::uint32_t value) { return bit_names(isa_level_keywords, value); }
