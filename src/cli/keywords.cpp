// Keyword tables for option values. Keywords match without regard to case;
// the first row that matches wins. Shown the other way, a value is named by
// the first keyword of its table that is no alias.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/cli.h"
#include "elf/elf.h"
#include "support/support.h"

namespace {

struct keyword {
  const char* text;
  int value;
  bool alias = false;  // accepted, never shown: the value has another keyword
};

constexpr keyword machine_keywords[] = {
    {"i386", em_386}, {"iamcu", em_iamcu}, {"l1om", em_l1om},  {"k1om", em_k1om},
    {"x86_64", em_x86_64}, {"x86-64", em_x86_64, true}, {"none", 0},
};

constexpr keyword type_keywords[] = {
    {"rel", et_rel}, {"exec", et_exec}, {"dyn", et_dyn}, {"none", 0},
};

// The bits of the x86 feature-1 AND property.
constexpr keyword feature_keywords[] = {
    {"ibt", 1}, {"shstk", 2}, {"lam_u48", 4}, {"lam_u57", 8},
};

template <std::size_t N>
int lookup(const keyword (&table)[N], const char* text) {
  for (const keyword& k : table)
    if (strcasecmp(text, k.text) == 0) return k.value;
  return -1;
}

template <std::size_t N>
const char* shown_keyword(const keyword (&table)[N], int value) {
  for (const keyword& k : table)
    if (k.value == value && !k.alias) return k.text;
  return nullptr;
}

}  // namespace

const osabi_keyword osabi_keywords[16] = {
    {0, "none"},     {1, "HPUX"},   {2, "NetBSD"},   {3, "Varlo", true}, {3, "Linux"}, {6, "Solaris"},
    {7, "AIX"},      {8, "Irix"},   {9, "FreeBSD"},  {10, "TRU64"},  {11, "Modesto"}, {12, "OpenBSD"},
    {13, "OpenVMS"}, {14, "NSK"},   {15, "AROS"},    {16, "FenixOS"},
};

int machine_from_keyword(const char* text) {
  int value = lookup(machine_keywords, text);
  if (value < 0) error(_("Unknown machine type: %s\n"), text);
  return value;
}

int type_from_keyword(const char* text) {
  int value = lookup(type_keywords, text);
  if (value < 0) error(_("Unknown type: %s\n"), text);
  return value;
}

int osabi_from_keyword(const char* text) {
  for (const osabi_keyword& k : osabi_keywords)
    if (strcasecmp(text, k.keyword) == 0) return k.value;
  error(_("Unknown OSABI: %s\n"), text);
  return -1;
}

int feature_from_keyword(const char* text, bool enable, edit_request& request) {
  int bit = lookup(feature_keywords, text);
  if (bit < 0) {
    error(_("Unknown x86 feature: %s\n"), text);
    return -1;
  }
  auto mask = static_cast<std::uint32_t>(bit);
  std::uint32_t& set = enable ? request.features_on : request.features_off;
  std::uint32_t& clear = enable ? request.features_off : request.features_on;
  set |= mask;
  clear &= ~mask;
  return 0;
}

const char* machine_name(int value) { return shown_keyword(machine_keywords, value); }

const char* type_name(int value) { return shown_keyword(type_keywords, value); }

const char* osabi_name(int value) {
  for (const osabi_keyword& k : osabi_keywords)
    if (k.value == value && !k.alias) return k.keyword;
  return nullptr;
}

std::string feature_names(std::uint32_t value) {
  if (value == 0) return "none";
  std::string names;
  for (const keyword& k : feature_keywords) {
    auto bit = static_cast<std::uint32_t>(k.value);
    if ((value & bit) == 0) continue;
    names += names.empty() ? "" : " ";
    names += k.text;
    value &= ~bit;
  }
  if (value == 0) return names;
  char rest[sizeof "0xffffffff"];
  std::snprintf(rest, sizeof rest, "0x%x", static_cast<unsigned>(value));
  return names.empty() ? rest : names + " " + rest;
}
