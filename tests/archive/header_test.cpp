// Member header numbers, offsets that never wrap, and thin member paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "archive/member_header.h"
#include "archive/names.h"

using namespace hdrmend;


namespace {

// `end` is the index just past the last digit used, so skipped blanks and a sign count towards it:
// "  42" gives 42 and 4. It is 0 when no digit was found, even after blanks or a sign, which tells
// such a field from one that really holds 0.
struct number_case {
  const char* what;
  std::string text;
  std::uint64_t value;
  std::size_t end;
};

class HeaderNumber : public testing::TestWithParam<number_case> {};

TEST_P(HeaderNumber, ReadsLikeStrtoulWithinTheField) {
  const number_case& c = GetParam();
  header_number n = parse_header_number(c.text);
  EXPECT_EQ(n.value, c.value);
  EXPECT_EQ(n.end, c.end);
}

// `what` becomes part of the test's name, so each must be unique and made of letters, digits and
// underscores. The NUL case passes its length, 4, to keep the NUL in the string, and splits the
// literal because "\03" would be read as one octal escape.
INSTANTIATE_TEST_SUITE_P(
    Fields, HeaderNumber,
    testing::Values(
        number_case{"digits_then_blanks", "1096      ", 1096, 4},
        number_case{"leading_blanks_skipped", "  42", 42, 4},
        number_case{"other_white_space_skipped", "\t\n\v\f\r7", 7, 6},
        number_case{"blanks_only_are_zero", "          ", 0, 0},
        number_case{"empty_field_is_zero", "", 0, 0},
        number_case{"stops_at_first_non_digit", "12:345", 12, 2},
        number_case{"no_digits_end_at_start", ":345", 0, 0},
        number_case{"sign_without_digits_ends_at_start", "+:1", 0, 0},
        number_case{"plus_sign", "+15", 15, 3},
        number_case{"minus_sign_negates_modulo_2_64", "-1", UINT64_MAX, 2},
        number_case{"ten_digits_held_whole", "4294967304", 4294967304u, 10},
        number_case{"largest_64_bit_value", "18446744073709551615", UINT64_MAX, 20},
        number_case{"too_large_saturates", "18446744073709551616", UINT64_MAX, 20},
        number_case{"far_too_large_saturates", std::string(40, '9'), UINT64_MAX, 40},
        number_case{"nul_ends_the_number", std::string("12\0" "3", 4), 12, 2}),
    [](const testing::TestParamInfo<number_case>& info) { return std::string(info.param.what); });

TEST(MemberHeader, NumbersNeverRunIntoTheTerminator) {
  member_header h;
  std::string text(60, '7');  // digits everywhere, even over the terminator
  text.copy(h.bytes, 60);
  // Text stops before the two terminator bytes at 58 and 59, so from 48 there are 10 characters
  // and from 1 there are 57. The ten sevens also exceed 32 bits, so a narrower size would show
  // here.
  EXPECT_EQ(h.text_from(48), std::string(10, '7'));
  EXPECT_EQ(h.member_size(), 7777777777u);
  EXPECT_EQ(h.text_from(1).size(), 57u);
  EXPECT_TRUE(h.text_from(58).empty());
  EXPECT_FALSE(h.has_terminator());
}

// Each row fills all 16 bytes of the name field, since one stray character after the special name,
// as in "//x", makes it an ordinary name.
TEST(MemberHeader, SpecialNamesNeedTheWholeField) {
  struct row {
    const char* field;
    bool index, table;
  } rows[] = {
      {"/               ", true, false},  {"/SYM64/         ", true, false},
      {"//              ", false, true},  {"/0              ", false, false},
      {"/SYM64/x        ", false, false}, {"//x             ", false, false},
  };
  for (const row& r : rows) {
    member_header h;
    std::string(r.field).copy(h.bytes, 16);
    EXPECT_EQ(h.is_symbol_index(), r.index) << r.field;
    EXPECT_EQ(h.is_name_table(), r.table) << r.field;
  }
  // Only the prefix's length is compared, and a text shorter than the prefix does not match.
  EXPECT_TRUE(prefix_equals("//  more", "//"));
  EXPECT_FALSE(prefix_equals("/", "//"));
}

// A sum may reach the largest offset exactly; one more must compare greater. Plain addition would
// turn 68 + (2^64-1) into 67, a plausible offset.
TEST(Offsets, SaturateAboveTheLargestFileOffset) {
  EXPECT_EQ(advance_offset(8, 60), 68u);
  EXPECT_EQ(advance_offset(largest_file_offset - 60, 60), largest_file_offset);
  EXPECT_GT(advance_offset(largest_file_offset - 59, 60), largest_file_offset);
  EXPECT_GT(advance_offset(68, UINT64_MAX), largest_file_offset);
  // An offset already past the limit stays past it even when nothing is added, so a chain of steps
  // can be checked once at its end.
  EXPECT_GT(advance_offset(UINT64_MAX, 0), largest_file_offset);
  EXPECT_EQ(padded_size(7), 8u);
  EXPECT_EQ(padded_size(8), 8u);
  // A size of 2^64-1 must not wrap to 0 when rounded up.
  EXPECT_GT(padded_size(UINT64_MAX), largest_file_offset);
  // 2^64-61 is odd and pads to 2^64-60; adding 68 would wrap to 8.
  EXPECT_GT(advance_offset(68, padded_size(UINT64_MAX - 60)), largest_file_offset);
}

struct path_case {
  const char* archive;
  const char* member;
  const char* path;
};

// The directory is everything up to and including the archive path's last slash. An absolute
// member path replaces it, and an empty member leaves the directory alone.
TEST(ThinMemberPath, JoinsOntoTheArchiveDirectory) {
  const path_case cases[] = {
      {"lib/libx.a", "obj/a.o", "lib/obj/a.o"}, {"libx.a", "obj/a.o", "obj/a.o"},
      {"lib/libx.a", "/abs/a.o", "/abs/a.o"},   {"/r/lib/libx.a", "a.o", "/r/lib/a.o"},
      {"a/b/", "c.o", "a/b/c.o"},               {"lib/libx.a", "", "lib/"},
  };
  for (const path_case& c : cases) {
    c_string path = thin_member_path(c.archive, c.member, std::char_traits<char>::length(c.member));
    ASSERT_TRUE(path) << c.archive << " " << c.member;
    EXPECT_STREQ(path.get(), c.path);
  }
}

// The name is not NUL-terminated at its end: the text runs on, and only the length, 3, bounds it.
TEST(ThinMemberPath, UsesOnlyTheGivenLength) {
  c_string path = thin_member_path("d/t.a", "a.o/\nnext", 3);
  ASSERT_TRUE(path);
  EXPECT_STREQ(path.get(), "d/a.o");
}

// With the 4 characters of "dir/" the length would wrap to 1. The member text is a single
// character, so the refusal must come before any copy. The message gives the length in
// hexadecimal, here for a 64-bit size_t.
TEST(ThinMemberPath, RefusesALengthThatWouldWrap) {
  testing::internal::CaptureStderr();
  c_string path = thin_member_path("dir/t.a", "x", SIZE_MAX - 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(path);
  EXPECT_EQ(err, "hdrmend: Error: Abnormal length of thin archive member name: fffffffffffffffd\n");
}

}  // namespace
