// The names values are shown by: each the keyword its option accepts for
// the value and no alias, or none; the feature bits as keywords and one
// hexadecimal rest.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "cli/cli.h"

namespace {

struct shown_case {
  int value;
  const char* name;  // null: shown as its number
};

void expect_names(const char* (*name_of)(int), std::initializer_list<shown_case> table) {
  for (const shown_case& c : table) {
    const char* name = name_of(c.value);
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr) << c.value;
    } else {
      EXPECT_STREQ(name, c.name) << c.value;
    }
  }
}

TEST(ShownNames, MachinesAreNamedWithoutTheAlias) {
  expect_names(machine_name, {{0, "none"}, {3, "i386"}, {6, "iamcu"}, {62, "x86_64"}, {180, "l1om"},
                              {181, "k1om"}, {21, nullptr}, {183, nullptr}, {65535, nullptr}});
}

TEST(ShownNames, TypesAreNamedUpToDyn) {
  expect_names(type_name, {{0, "none"}, {1, "rel"}, {2, "exec"}, {3, "dyn"}, {4, nullptr}, {0xfe00, nullptr}});
}

TEST(ShownNames, OsabiThreeIsLinux) {
  expect_names(osabi_name, {{0, "none"}, {3, "Linux"}, {4, nullptr}, {5, nullptr}, {16, "FenixOS"},
                            {17, nullptr}, {255, nullptr}});
}

// Every shown name is one the option takes back for the same value, so a
// shown line can be typed as an edit.
TEST(ShownNames, EveryShownNameParsesToItsValue) {
  for (int value = 0; value < 65536; ++value) {
    if (const char* name = machine_name(value)) {
      EXPECT_EQ(machine_from_keyword(name), value) << name;
    }
    if (const char* name = type_name(value)) {
      EXPECT_EQ(type_from_keyword(name), value) << name;
    }
    if (const char* name = value < 256 ? osabi_name(value) : nullptr) {
      EXPECT_EQ(osabi_from_keyword(name), value) << name;
    }
  }
  for (const keyword& k : osabi_keywords) EXPECT_NE(osabi_name(k.value), nullptr) << k.text;
}

TEST(ShownNames, FeatureBitsInTableOrderThenTheRestInHex) {
  const std::pair<std::uint32_t, const char*> table[] = {
      {0, "none"},
      {1, "ibt"},
      {2, "shstk"},
      {3, "ibt shstk"},
      {0xc, "lam_u48 lam_u57"},
      {0x10, "0x10"},
      {0x13, "ibt shstk 0x10"},
      {0x80000008, "lam_u57 0x80000000"},
      {0xffffffff, "ibt shstk lam_u48 lam_u57 0xfffffff0"},
  };
  for (auto [value, names] : table) EXPECT_EQ(feature_names(value), names) << value;
}

}  // namespace
