// The x86 feature-1 AND property is found wherever a well-formed file puts
// it, and its value is rewritten by the update rule: requested bits set,
// cleared bits cleared, every other bit kept, nothing written when the value
// is already as requested. Each case runs on all four class and byte-order
// layouts, and the whole file is compared afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "note_builder.h"

namespace {

using harness::bytes;
using harness::changed_offsets;
using notes::Built;
using notes::Layout;
using notes::NoteFile;
using notes::NoteSegment;

// ---- The update rule ------------------------------------------------------

struct RuleCase {
  // Becomes the first half of the test's name, so it has to be unique among the cases and free of
  // spaces and punctuation.
  const char* name;
  std::uint32_t before;
  std::vector<std::string> args;
  // The whole 32-bit value, so a lost bit outside the four features fails the case too.
  std::uint32_t after;
};

// The features are ibt 0x1, shstk 0x2, lam_u48 0x4 and lam_u57 0x8, and of two options for the
// same bit the later one wins. Worked through for 0xa5a5a5f8: setting ibt gives 0xa5a5a5f9, and
// clearing lam_u57 gives 0xa5a5a5f1.
const RuleCase rule_cases[] = {
    {"EnableSetsTheBit", 0x0, {"--enable-x86-feature", "ibt"}, 0x1},
    {"DisableShstkAndEnableLamU48", 0x3,
     {"--disable-x86-feature", "shstk", "--enable-x86-feature", "lam_u48"}, 0x5},
    {"EnableThenDisableEndsCleared", 0x1, {"--enable-x86-feature", "ibt", "--disable-x86-feature", "ibt"}, 0x0},
    {"DisableThenEnableEndsSet", 0x0, {"--disable-x86-feature", "shstk", "--enable-x86-feature", "shstk"}, 0x2},
    {"EachFeatureHasItsOwnBit", 0x0,
     {"--enable-x86-feature", "ibt", "--enable-x86-feature", "shstk", "--enable-x86-feature", "lam_u48",
      "--enable-x86-feature", "lam_u57"},
     0xf},
    {"ClearingAllFourKeepsTheOtherBits", 0xffffffff,
     {"--disable-x86-feature", "ibt", "--disable-x86-feature", "shstk", "--disable-x86-feature", "lam_u48",
      "--disable-x86-feature", "lam_u57"},
     0xfffffff0},
    {"BitsOutsideTheMasksArePreserved", 0xa5a5a5f8,
     {"--enable-x86-feature", "ibt", "--disable-x86-feature", "lam_u57"}, 0xa5a5a5f1},
    {"AlreadySetIsLeftAlone", 0x3, {"--enable-x86-feature", "ibt"}, 0x3},
    {"AlreadyClearIsLeftAlone", 0xfffffff0,
     {"--disable-x86-feature", "ibt", "--disable-x86-feature", "lam_u57"}, 0xfffffff0},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RuleCase; without it a failing case is printed as raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class UpdateRule : public testing::TestWithParam<std::tuple<RuleCase, Layout>> {};

TEST_P(UpdateRule, RewritesOnlyTheBytesOfTheValueThatChange) {
  const auto& [c, l] = GetParam();
  Built b = l.file().add(l.segment().begin_properties().x86_features(c.before).end_properties()).build();
  // The builder notes the file offset of a feature value it lays down; one call above means one
  // offset, and the index below relies on it.
  ASSERT_EQ(b.feature_values.size(), 1u);
  std::size_t value = b.feature_values[0];

  notes::Outcome o = notes::run_on(b.file, c.args);

  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  bytes expected = notes::with_value(b.file, value, c.after, l.big_endian);
  // The offsets come first because a short list of places reads better in a failure than two whole
  // files. For 0x3 becoming 0x5 one offset is listed: the value's first byte in little-endian
  // order, its fourth in big-endian.
  EXPECT_EQ(changed_offsets(b.file, o.after), changed_offsets(b.file, expected));
  EXPECT_EQ(o.after, expected);
}

INSTANTIATE_TEST_SUITE_P(Values, UpdateRule, testing::Combine(testing::ValuesIn(rule_cases), testing::ValuesIn(notes::layouts)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// ---- Where the property is found ------------------------------------------

// Bytes that look like an x86 feature-1 AND property holding shstk. Inside a
// note that is not the program-property note they must never be touched.
bytes decoy_properties(const NoteSegment& s) {
  // Type, size 4 and value make 12 bytes in the layout's byte order. Zeros then fill them up to
  // the segment's alignment, so 16 bytes at alignment 8 and still 12 at alignment 4; alignments 0
  // and 1 skip the filling, which also avoids a remainder by zero.
  bytes d = s.word(notes::x86_feature_1_and);
  bytes size = s.word(4), value = s.word(notes::shstk);
  d.insert(d.end(), size.begin(), size.end());
  d.insert(d.end(), value.begin(), value.end());
  while (s.align() > 1 && d.size() % s.align() != 0) d.push_back(0);
  return d;
}

// Twenty bytes, 0x10 to 0x23. The length is no multiple of 8, so in a segment aligned to 8 the
// next note is found only if the padding is counted.
bytes build_id() {
  bytes id;
  for (unsigned char i = 0; i < 20; ++i) id.push_back(static_cast<unsigned char>(0x10 + i));
  return id;
}

// The program-property note that every case ends up finding: an x86 ISA
// property in front of the feature property, as the system's linker writes
// them.
NoteSegment& linker_property_note(NoteSegment& s) {
  // Appends to whatever the segment already holds and returns the same segment, so a case can put
  // its obstacles in front and pass the result straight to add.
  return s.begin_properties()
      .property(notes::x86_isa_1_needed, s.word(1))
      .x86_features(notes::shstk)
      .end_properties();
}

}  // namespace

std::vector<notes::FileCase> notes::found_cases() {
  return {
    {"OnlyProperty",
     [](const Layout& l) {
       return l.file().add(l.segment().begin_properties().x86_features(notes::shstk).end_properties()).build();
     }},
    {"AfterOtherPropertiesOfOddSizes",
     [](const Layout& l) {
       NoteSegment s = l.segment();
       s.begin_properties()
           .property(0xc0008001, {0x5a})
           .property(notes::x86_isa_1_needed, s.word(1))
           .property(0xc0010001, {})
           .property(0xc0010002, {1, 2, 3, 4, 5, 6, 7, 8, 9})
           .x86_features(notes::shstk)
           .end_properties();
       return l.file().add(s).build();
     }},
    {"AfterOtherNotes",
     [](const Layout& l) {
       NoteSegment s = l.segment();
       s.note(std::string("GNU", 4), notes::nt_gnu_build_id, build_id())
           .note(std::string("GNU", 4), 1, {0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0})
           .note(std::string("Linux", 6), 0x100, {1, 2, 3, 4, 5})
           .note(std::string("", 0), 7, {})
           .note(std::string("GNU", 4), 1, {});
       return l.file().add(linker_property_note(s)).build();
     }},
    {"AfterNotesThatOnlyLookLikeIt",
     [](const Layout& l) {
       NoteSegment s = l.segment();
       s.note(std::string("GNU", 3), notes::nt_gnu_property_type_0, decoy_properties(s))
           .note(std::string("GNV", 4), notes::nt_gnu_property_type_0, decoy_properties(s))
           .note(std::string("GNU", 4), 1, decoy_properties(s))
           .note(std::string("GNU\0\0", 5), notes::nt_gnu_property_type_0, decoy_properties(s));
       return l.file().add(linker_property_note(s)).build();
     }},
    {"InTheSecondProgramPropertyNote",
     [](const Layout& l) {
       NoteSegment s = l.segment();
       s.begin_properties().property(notes::x86_isa_1_needed, s.word(1)).end_properties();
       return l.file().add(linker_property_note(s)).build();
     }},
    {"AfterASegmentEndingInANoteWithoutDescriptorOrPadding",
     [](const Layout& l) {
       // 12 + 6 name bytes: the empty descriptor would start behind the
       // segment's end, and it is never looked at.
       NoteSegment first = l.segment(), second = l.segment();
       first.note(std::string("GNU", 4), notes::nt_gnu_build_id, build_id()).note_header(6, 0, 1).raw({'L', 'i', 'n', 'u', 'x', 0});
       return l.file().add(first).add(linker_property_note(second)).build();
     }},
    {"InTheSecondNoteSegment",
     [](const Layout& l) {
       NoteSegment first = l.segment(), second = l.segment();
       first.note(std::string("GNU", 4), notes::nt_gnu_build_id, build_id());
       return l.file().add(first).add(linker_property_note(second)).build();
     }},
    {"OtherSegmentsArePassedOver",
     [](const Layout& l) {
       NoteSegment s = l.segment(), junk = l.segment(3);
       junk.raw({0xff, 0xff, 0xff, 0xff, 0xff});
       return l.file()
           .add_header(notes::pt_load, 0xfffffff0, 0xffffffff, 3)
           .add(junk, notes::pt_gnu_stack)
           .add(linker_property_note(s))
           .build();
     }},
    {"AfterAnEmptyNoteSegmentThatPointsNowhere",
     [](const Layout& l) {
       NoteSegment s = l.segment();
       return l.file().add_header(notes::pt_note, 0xfffffff0, 0, 3).add(linker_property_note(s)).build();
     }},
    {"OnlyTheFirstPropertyIsChanged",
     [](const Layout& l) {
       NoteSegment first = l.segment(), second = l.segment();
       first.begin_properties().x86_features(notes::shstk).x86_features(notes::shstk).end_properties();
       return l.file().add(first).add(linker_property_note(second)).build();
     }},
    {"MalformedNotesBehindThePropertyAreNeverExamined",
     [](const Layout& l) {
       NoteSegment s = l.segment();
       linker_property_note(s).note_header(0xffffffff, 0xffffffff, 5).raw({1, 2, 3});
       return l.file().add(s).build();
     }},
    {"MalformedPropertiesBehindThePropertyAreNeverExamined",
     [](const Layout& l) {
       NoteSegment s = l.segment();
       s.begin_properties().x86_features(notes::shstk).property_header(notes::x86_feature_1_and, 0xffffffff).raw(bytes(8, 0));
       s.end_properties();
       return l.file().add(s).build();
     }},
    {"MalformedSegmentsBehindThePropertyAreNeverExamined",
     [](const Layout& l) {
       NoteSegment s = l.segment(), bad = l.segment(3);
       bad.raw({1, 2, 3, 4, 5});
       return l.file()
           .add(linker_property_note(s))
           .add(bad)
           .add_header(notes::pt_note, 0xfffffff0, 0xffff, 8)
           .build();
     }},
    // Properties are padded for the class, whatever the segment's
    // alignment: an ELFCLASS64 descriptor of 16 bytes in a segment aligned
    // to 4 (as GNU ld links hand-written notes), an ELFCLASS32 one of 12
    // in a segment aligned to 8.
    {"DescriptorInAFourAlignedSegment",
     [](const Layout& l) {
       NoteSegment s = l.segment(4);
       s.begin_properties().x86_features(notes::shstk).end_properties();
       EXPECT_EQ(s.content().size(), l.is_64 ? 32u : 28u);  // 12 + 4 + the descriptor
       return l.file().add(s).build();
     }},
    {"DescriptorInAnEightAlignedSegment",
     [](const Layout& l) {
       NoteSegment s = l.segment(8);
       s.begin_properties().property(0xc0008001, {0x5a}).x86_features(notes::shstk).end_properties();
       EXPECT_EQ(s.content().size(), l.is_64 ? 48u : 40u);  // 12 + 4 + the descriptor
       return l.file().add(s).build();
     }},
    {"SixteenAlignedSegment",
     [](const Layout& l) {
       NoteSegment s = l.segment(16);
       s.note(std::string("GNU", 4), notes::nt_gnu_build_id, build_id());
       s.begin_properties().x86_features(notes::shstk).end_properties();
       return l.file().add(s).build();
     }},
    {"SegmentAlignedToOneIsPacked",
     [](const Layout& l) {
       NoteSegment s = l.segment(1);
       s.note(std::string("Linux", 6), 0x100, {1, 2, 3});
       s.begin_properties().property(0xc0008001, {0x5a}).x86_features(notes::shstk).end_properties();
       return l.file().add(s).build();
     }},
    {"SegmentAlignedToZeroIsPacked",
     [](const Layout& l) {
       NoteSegment s = l.segment(0);
       s.note(std::string("Linux", 6), 0x100, {1, 2, 3});
       s.begin_properties().property(0xc0008001, {0x5a}).x86_features(notes::shstk).end_properties();
       return l.file().add(s).build();
     }},
    {"SegmentEndingAtTheEndOfTheFile",
     [](const Layout& l) {
       NoteSegment s = l.segment();
       return l.file().end_at_page_boundary().add(linker_property_note(s)).build();
     }},
  };
}

namespace {

class Placement : public testing::TestWithParam<std::tuple<notes::FileCase, Layout>> {};

TEST_P(Placement, FindsThePropertyAndChangesNothingElse) {
  const auto& [c, l] = GetParam();
  Built b = c.build(l);
  ASSERT_FALSE(b.feature_values.empty());
  // The expected result below assumes that the value starts as shstk alone; a builder that
  // recorded another place is caught here, before the tool runs.
  ASSERT_EQ(harness::get(b.file, b.feature_values[0], 4, l.big_endian), notes::shstk);

  notes::Outcome o = notes::run_on(b.file, {"--enable-x86-feature", "ibt"});

  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  // From 0x2 to 0x3: ibt is added and shstk has to survive.
  bytes expected = notes::with_value(b.file, b.feature_values[0], notes::ibt | notes::shstk, l.big_endian);
  // ibt is the lowest bit: the one byte that holds it changes.
  std::size_t low_byte = b.feature_values[0] + (l.big_endian ? 3 : 0);
  EXPECT_EQ(changed_offsets(b.file, o.after), harness::offsets({low_byte}));
  EXPECT_EQ(o.after, expected);
}

INSTANTIATE_TEST_SUITE_P(Files, Placement,
                         testing::Combine(testing::ValuesIn(notes::found_cases()), testing::ValuesIn(notes::layouts)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
