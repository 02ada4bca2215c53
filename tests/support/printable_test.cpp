// The printable form of the names the tool prints: every byte that could
// end a line or speak to a terminal (C1 controls included) is written as an escape, a backslash is
// doubled so that an escape cannot be forged, and everything else, UTF-8
// included, stays as it is.
#include <gtest/gtest.h>

#include <string>

#include "support/support.h"

using namespace hdrmend;


namespace {

struct printable_case {
  const char* what;
  std::string raw;
  std::string shown;
};

const printable_case printable_cases[] = {
    {"plain_name_stays", "libx.a(foo.o)", "libx.a(foo.o)"},
    {"empty_name_stays", "", ""},
    {"c_escapes", "\a\b\t\n\v\f\r", R"(\a\b\t\n\v\f\r)"},
    {"backslash_doubles", R"(a\b\\)", R"(a\\b\\\\)"},
    {"forged_escape_stays_visible", R"(x\n)", R"(x\\n)"},
    {"line_feed_cannot_split_a_line", "a\nforged: ELF", R"(a\nforged: ELF)"},
    {"nul_and_other_controls_in_octal", std::string("\0\1\x1b\x1f", 4), R"(\000\001\033\037)"},
    {"del_in_octal", "\x7f", R"(\177)"},
    {"erase_line_sequence", "\x1b[2Kok.o", R"(\033[2Kok.o)"},
    {"osc_title_sequence", "\x1b]0;pwned\a.o", R"(\033]0;pwned\a.o)"},
    {"space_and_printable_ascii_stay", " ~!\"#'()[]", " ~!\"#'()[]"},
    {"utf8_stays", "gr\xc3\xbc\xc3\x9f\xe2\x82\xac.o", "gr\xc3\xbc\xc3\x9f\xe2\x82\xac.o"},
    // C1 controls, the terminal's 8-bit controls (0x9b is its CSI), as ls
    // quotes them: U+0080 to U+009F in UTF-8, and the bytes 0x80 to 0x9f
    // where they are no part of a valid sequence, each byte in octal.
    {"high_bytes_above_c1_that_are_no_utf8_stay", "\xa0\xff\xc3", "\xa0\xff\xc3"},
    {"lone_c1_bytes_in_octal", "\x80" "a\x9b[2J", R"(\200a\233[2J)"},
    {"utf8_c1_controls_in_octal", "\xc2\x80\xc2\x9b[2J\xc2\x9f", R"(\302\200\302\233[2J\302\237)"},
    {"utf8_next_to_c1_stays", "\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80", "\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80"},
    {"c1_byte_after_a_cut_sequence_in_octal", "\xe2\x82", "\xe2\\202"},
    {"c1_byte_of_a_surrogate_in_octal", "\xed\xa0\x80", "\xed\xa0\\200"},
    {"c1_byte_of_an_overlong_form_in_octal", "\xc0\x9b\xe0\x80\x9b", "\xc0\\233\xe0\\200\\233"},
};

class Printable : public testing::TestWithParam<printable_case> {};

TEST_P(Printable, WritesEachByteInItsPrintedForm) {
  const printable_case& c = GetParam();
  EXPECT_EQ(printable(c.raw), c.shown);
  EXPECT_EQ(printable_size(c.raw), c.shown.size());
  // write_printable writes exactly printable_size bytes.
  std::string out(c.shown.size() + 1, '#');
  char* end = write_printable(c.raw, out.data());
  EXPECT_EQ(static_cast<std::size_t>(end - out.data()), c.shown.size());
  EXPECT_EQ(out, c.shown + "#");
  EXPECT_EQ(prints_as_itself(c.raw), c.raw == c.shown);
}

INSTANTIATE_TEST_SUITE_P(Names, Printable, testing::ValuesIn(printable_cases),
                         [](const testing::TestParamInfo<printable_case>& info) { return std::string(info.param.what); });

TEST(Printable, EveryByteOfTheResultIsPrintableOrAboveAscii) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  for (char c : printable(all)) {
    auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << static_cast<int>(byte);
  }
}

// prints_as_itself looks at 64 bytes at a time: each byte value, at each
// place in two blocks and in the bytes behind the last whole block, among
// bytes that print as themselves from both ends of their range.
TEST(Printable, PrintsAsItselfExactlyWhenThePrintedFormIsTheName) {
  for (unsigned char around : {0x20, 0x21, 0x5b, 0x5d, 0x7e, 0x80, 0x9f, 0xa0, 0xdc, 0xfe, 0xff}) {
    for (int c = 0; c < 256; ++c) {
      for (std::size_t at = 0; at < 2 * 64 + 19; ++at) {
        std::string name(2 * 64 + 19, static_cast<char>(around));
        name[at] = static_cast<char>(c);
        ASSERT_EQ(prints_as_itself(name), printable(name) == name) << "byte " << c << " at " << at << " among " << int{around};
      }
    }
  }
}

}  // namespace
