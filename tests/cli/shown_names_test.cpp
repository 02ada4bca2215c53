// The names values are shown by: each the keyword its option accepts for
// the value and no alias, or none; the feature bits as keywords and one
// hexadecimal rest.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "cli/cli.h"

using namespace hdrmend;


namespace {

struct shown_case {
  int value;
  const char* name;  // null: shown as its number
};

void expect_names(field_id field, std::initializer_list<shown_case> table) {
  for (const shown_case& c : table) {
    const char* name = shown_keyword(header_fields[field].keywords, static_cast<std::uint32_t>(c.value));
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr) << c.value;
    } else {
      EXPECT_STREQ(name, c.name) << c.value;
    }
  }
}

TEST(ShownNames, MachinesAreNamedWithoutTheAlias) {
  expect_names(field_machine, {{0, "none"}, {3, "i386"}, {6, "iamcu"}, {62, "x86_64"}, {180, "l1om"},
                              {181, "k1om"}, {21, nullptr}, {183, "aarch64"}, {65535, nullptr}});
}

TEST(ShownNames, TypesAreNamedUpToDyn) {
  expect_names(field_type, {{0, "none"}, {1, "rel"}, {2, "exec"}, {3, "dyn"}, {4, nullptr}, {0xfe00, nullptr}});
}

TEST(ShownNames, OsabiThreeIsLinux) {
  expect_names(field_osabi, {{0, "none"}, {3, "Linux"}, {4, nullptr}, {5, nullptr}, {16, "FenixOS"},
                            {17, nullptr}, {255, nullptr}});
}

// Every shown name is one the option takes back for the same value, so a
// shown line can be typed as an edit.
TEST(ShownNames, EveryShownNameParsesToItsValue) {
  for (const header_field& field : header_fields) {
    for (std::uint32_t value = 0; value <= field.largest; ++value) {
      if (const char* name = shown_keyword(field.keywords, value)) {
        EXPECT_EQ(field_value_from_text(field, name), value) << name;
      }
    }
    for (const keyword& k : field.keywords) EXPECT_NE(shown_keyword(field.keywords, k.value), nullptr) << k.text;
  }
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
  for (auto [value, names] : table) EXPECT_EQ(bit_names(property_rows[x86_features].keywords, value), names) << value;
}

}  // namespace
