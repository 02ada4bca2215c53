// Hostile program headers, notes and properties. A file whose program-header
// table or PT_NOTE segment does not fit, or whose notes or properties have
// impossible sizes, is reported with status 1 and left byte for byte as it
// was: the pass never reads outside the file and never wraps an offset.
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "note_builder.h"

namespace {

using harness::bytes;
using notes::Built;
using notes::HeaderOverride;
using notes::Layout;
using notes::NoteFile;
using notes::NoteSegment;

// Compared with the whole of stderr, so a second diagnostic for the same file fails a case as
// surely as a missing one.
const std::string invalid_segment = harness::diag("obj: Invalid PT_NOTE segment\n");
const std::string table_past_end = harness::diag("obj: Program header table runs past the end of the file\n");

// A sound program-property note with the x86 feature property; cases put
// their fault in front of it, so that a walk that let the fault pass would
// go on to change the value.
NoteSegment& sound_property_note(NoteSegment& s) {
  // The note is appended to s itself, so callers may use the returned reference or drop it and go
  // on with s. The ISA property comes first, so a walk has to step over one property before it
  // reaches the feature word.
  return s.begin_properties().property(notes::x86_isa_1_needed, s.word(1)).x86_features(notes::shstk).end_properties();
}

// Cases name just the header fields they falsify, as in {.p_align = 8}; the others keep the
// defaults of HeaderOverride.
Built one_segment(const Layout& l, const NoteSegment& s, HeaderOverride o = {}) {
  return l.file().add(s, notes::pt_note, o).build();
}

// A fault in front of the sound note.
std::function<Built(const Layout&)> before_sound_note(std::function<void(NoteSegment&)> fault) {
  // The fault is captured by value because the returned function runs later, when a test builds
  // its file, long after this parameter is gone.
  return [fault](const Layout& l) {
    NoteSegment s = l.segment();
    fault(s);
    return one_segment(l, sound_property_note(s));
  };
}

// A sound segment whose program header says something else.
std::function<Built(const Layout&)> sound_note_with(std::function<HeaderOverride(const Layout&, const NoteSegment&)> o) {
  return [o](const Layout& l) {
    NoteSegment s = l.segment();
    sound_property_note(s);
    // The override is computed after the note has been written, so it can depend on the finished
    // segment as well as on the layout.
    return one_segment(l, s, o(l, s));
  };
}

}  // namespace

// Defined outside the unnamed namespace because the in-process lookup test walks the same cases. A
// new entry therefore has to hold for both: status 1, this one message and an unchanged file.
std::vector<notes::FileCase> notes::invalid_segment_cases() {
  std::vector<FileCase> cases = {
      // The program-property note itself.
      // Properties are padded for the class (8 bytes in ELFCLASS64, 4 in
      // ELFCLASS32), and so is the descriptor's size.
      {"DescriptorSizeNotAMultipleOfThePropertyPadding",
       [](const Layout& l) {
         NoteSegment s = l.segment(4);
         // Half an alignment unit follows the property: 4 bytes where note_align() is 8, 2 bytes
         // where it is 4. The descriptor so ends between two padding boundaries.
         s.begin_properties().x86_features(notes::shstk).raw(bytes(l.note_align() / 2, 0)).end_properties();
         return one_segment(l, s, {.p_align = 8});
       }},
      {"FourByteDescriptor",
       [](const Layout& l) {
         NoteSegment s = l.segment(4);
         // A property starts with two words, its type and its data size. Only the type is here, so
         // reading the size would already leave the descriptor.
         s.begin_properties().raw(s.word(notes::x86_feature_1_and)).end_properties();
         return one_segment(l, s);
       }},
      {"EmptyDescriptor",
       [](const Layout& l) {
         NoteSegment s = l.segment();
         // A program-property note with no property at all counts as invalid, not as a file that
         // merely lacks the feature.
         s.begin_properties().end_properties();
         return one_segment(l, s);
       }},
      {"DescriptorSizeNotAMultipleOfTheAlignment",
       [](const Layout& l) {
         NoteSegment s = l.segment();
         // The argument is the size recorded for the descriptor in place of the real one: 8 * 2 +
         // 1 = 17, or 4 * 2 + 1 = 9. Both are odd and so miss every alignment.
         s.begin_properties().x86_features(notes::shstk).end_properties(static_cast<std::uint32_t>(l.note_align() * 2 + 1));
         return one_segment(l, s);
       }},
      {"X86PropertyWithEightBytesOfData",
       [](const Layout& l) {
         NoteSegment s = l.segment();
         // The feature value is one 4-byte word. Eight bytes of data fit the descriptor and its
         // padding, which leaves the data size as the only fault.
         s.begin_properties().property(notes::x86_feature_1_and, bytes(8, 0)).end_properties();
         return one_segment(l, s);
       }},
      {"X86PropertyWithoutData",
       [](const Layout& l) {
         NoteSegment s = l.segment();
         // With no data, the bytes behind the property header are the type of the next property. A
         // walk that took a word there regardless would stay inside the descriptor and change that
         // type.
         s.begin_properties().property(notes::x86_feature_1_and, {}).property(notes::x86_isa_1_needed, s.word(1));
         s.end_properties();
         return one_segment(l, s);
       }},
      {"X86PropertyCutShortByTheDescriptor",
       [](const Layout& l) {
         NoteSegment s = l.segment();
         // The descriptor ends right after the 8-byte property header, and the value it promises
         // follows as loose bytes. The word can be read within the segment, so the limit that
         // counts is the end of the descriptor.
         s.begin_properties().property_header(notes::x86_feature_1_and, 4).end_properties().raw(s.word(notes::shstk));
         return one_segment(l, s);
       }},
      {"PropertyDataRunsPastTheDescriptor",
       [](const Layout& l) {
         NoteSegment s = l.segment();
         // The descriptor holds 16 bytes, 8 of header and 8 of data, while the property claims 100
         // bytes of data.
         s.begin_properties().property_header(notes::x86_isa_1_needed, 100).raw(bytes(8, 0)).end_properties();
         sound_property_note(s);
         return one_segment(l, s);
       }},
      {"HugePropertyDataSize",
       [](const Layout& l) {
         NoteSegment s = l.segment();
         // Rounded up to a multiple of 8 in 32 bits, 0xffffffff becomes 0. A size checked only
         // after such rounding would pass as an empty property.
         s.begin_properties().property_header(notes::x86_isa_1_needed, 0xffffffff).raw(bytes(8, 0)).end_properties();
         sound_property_note(s);
         return one_segment(l, s);
       }},
      {"HugeProgramPropertyDescriptorSize",
       [](const Layout& l) {
         NoteSegment s = l.segment();
         // 0xfffffff8 is a multiple of 8, so an alignment check lets it through and the bound has
         // to catch it. In 32 bits, 16 bytes of note header and name plus this size wrap to 8.
         s.begin_properties().x86_features(notes::shstk).end_properties(0xfffffff8);
         return one_segment(l, s);
       }},
      {"MalformedProgramPropertyNoteBeforeTheSoundOne",
       before_sound_note([](NoteSegment& s) { s.begin_properties().raw(s.word(0)).end_properties(); })},

      // Notes in front of the program-property note.
      {"NameRunsPastTheSegment", before_sound_note([](NoteSegment& s) { s.note_header(200, 0, 1); })},
      {"DescriptorRunsPastTheSegment",
       before_sound_note([](NoteSegment& s) { s.note_header(4, 200, 1).raw({'G', 'N', 'U', 0}); })},
      {"HugeNameSize", before_sound_note([](NoteSegment& s) { s.note_header(0xffffffff, 0, 1); })},
      {"HugeNameSizeWithHugeDescriptorSize",
       before_sound_note([](NoteSegment& s) { s.note_header(0xfffffff4, 0xffffffff, 1); })},
      {"HugeDescriptorSize",
       before_sound_note([](NoteSegment& s) { s.note_header(4, 0xffffffff, 1).raw({'G', 'N', 'U', 0}); })},
      {"HugeDescriptorSizeOfAnOtherwiseSoundNote",
       before_sound_note([](NoteSegment& s) {
         // This has the name and type the pass looks for. Its 12-byte header and 4-byte name plus
         // 0xfffffffc wrap to 12 in 32 bits, which would look like an end inside the segment.
         s.note_header(4, 0xfffffffc, notes::nt_gnu_property_type_0).raw({'G', 'N', 'U', 0});
       })},

      // The segment's program header.
      {"AlignmentOfThree", sound_note_with([](const Layout&, const NoteSegment&) { return HeaderOverride{.p_align = 3}; })},
      {"AlignmentOfTwelve", sound_note_with([](const Layout&, const NoteSegment&) { return HeaderOverride{.p_align = 12}; })},
      {"AllOnesAlignment",
       sound_note_with([](const Layout&, const NoteSegment&) { return HeaderOverride{.p_align = 0xffffffffffffffff}; })},
      {"HugeAlignment",
       sound_note_with([](const Layout& l, const NoteSegment&) {
         // The highest bit of the field for each class: a power of two, so a check for that alone
         // accepts it.
         return HeaderOverride{.p_align = l.is_64 ? std::uint64_t{1} << 63 : std::uint64_t{1} << 31};
       })},
      {"SegmentOneBytePastTheEndOfTheFile",
       [](const Layout& l) {
         NoteSegment s = l.segment();
         sound_property_note(s);
         // The file ends with its page, so the one byte too many lies on a page the file does not
         // reach. Reading it through a mapping would fault instead of finding zero fill.
         return l.file().end_at_page_boundary().add(s, notes::pt_note, {.p_filesz = s.content().size() + 1}).build();
       }},
      {"SegmentStartsPastTheEndOfTheFile",
       sound_note_with([](const Layout&, const NoteSegment&) { return HeaderOverride{.p_offset = 0x100000}; })},
      {"SegmentEndWraps",
       sound_note_with([](const Layout& l, const NoteSegment&) {
         // These sizes are 64 below the wrap of the field. Added to an offset of 64 or more they
         // give offset - 64, a small end that seems to fit.
         return HeaderOverride{.p_filesz = l.is_64 ? 0xffffffffffffffc0 : 0xffffffc0};
       })},
      {"SegmentOffsetWraps",
       sound_note_with([](const Layout& l, const NoteSegment&) {
         // The offset is 8 below the wrap, so a segment of 48 bytes would seem to end at 40, well
         // inside the file.
         return HeaderOverride{.p_offset = l.is_64 ? 0xfffffffffffffff8 : 0xfffffff8};
       })},
      {"SecondSegmentInvalidAfterAFirstWithoutTheProperty",
       [](const Layout& l) {
         NoteSegment first = l.segment(), second = l.segment();
         // Sound in itself but without the feature property, so the walk must go on to the second
         // segment, whose alignment of 6 is no power of two.
         first.begin_properties().property(notes::x86_isa_1_needed, first.word(1)).end_properties();
         sound_property_note(second);
         return l.file().add(first).add(second, notes::pt_note, {.p_align = 6}).build();
       }},

  };

  // Too few bytes for a note header behind the last note.
  for (std::size_t left = 1; left <= 11; ++left) {
    // A note header takes 12 bytes, so 1 to 11 are the remainders that cannot hold one.
    cases.push_back({std::to_string(left) + "BytesLeftAfterTheLastNote",
                     [left](const Layout& l) {
                       NoteSegment s = l.segment();
                       // The explicit length 4 keeps the terminating NUL in the name, as GNU notes
                       // count it.
                       s.note(std::string("GNU", 4), notes::nt_gnu_build_id, bytes(20, 0x42)).raw(bytes(left, 0));
                       return one_segment(l, s);
                     }});
  }
  return cases;
}

// These files carry no notes, so the list of feature values in each Built stays empty.
std::vector<notes::FileCase> notes::table_past_end_cases() {
  return {
      {"TableStartsPastTheEndOfTheFile",
       [](const Layout& l) { return Built{l.header().phoff(0x10000).phnum(1).build(), {}}; }},
      {"TableOneByteShort",
       [](const Layout& l) {
         bytes f = l.header().phoff(l.header().header_size()).phnum(2).build();
         // With a 64-byte header and 56-byte entries the file gets 64 + 2 * 56 - 1 = 175 bytes
         // where the table needs 176. The first entry still fits whole.
         f.resize(f.size() + 2 * l.phdr_size() - 1, 0);
         return Built{f, {}};
       }},
      {"TableOffsetWraps",
       [](const Layout& l) {
         // The offset lies one entry below the wrap: 56 bytes in ELFCLASS64, 32 in ELFCLASS32. Two
         // entries then end at 56 or 32, which looks like a place inside the file.
         return Built{l.header().phoff(l.is_64 ? 0xffffffffffffffc8 : 0xffffffe0).phnum(2).build(), {}};
       }},
      {"TableOfMaximalLengthInASmallFile",
       [](const Layout& l) { return Built{l.header().phoff(l.header().header_size()).phnum(0xffff).size(4096).build(), {}}; }},
  };
}

namespace {

// Both reports name the file, fail it and leave it byte for byte as it was.
void expect_reported(const Built& b, const std::string& message) {
  notes::Outcome o = notes::run_on(b.file, {"--enable-x86-feature", "ibt"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, message);
  EXPECT_EQ(harness::changed_offsets(b.file, o.after), std::vector<std::size_t>{});
}

// Test names must be unique within a suite, and a case name recurs for each layout, so both parts
// are needed.
std::string case_name(const testing::TestParamInfo<std::tuple<notes::FileCase, Layout>>& info) {
  return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
}

class InvalidSegment : public testing::TestWithParam<std::tuple<notes::FileCase, Layout>> {};

TEST_P(InvalidSegment, IsReportedAndLeavesTheFileAlone) {
  // The file is built here, when the test runs; registration handles only the functions that build
  // it.
  const auto& [c, l] = GetParam();
  expect_reported(c.build(l), invalid_segment);
}

INSTANTIATE_TEST_SUITE_P(Files, InvalidSegment,
                         testing::Combine(testing::ValuesIn(notes::invalid_segment_cases()), testing::ValuesIn(notes::layouts)),
                         case_name);

class TablePastTheEnd : public testing::TestWithParam<std::tuple<notes::FileCase, Layout>> {};

TEST_P(TablePastTheEnd, IsReportedAndLeavesTheFileAlone) {
  const auto& [c, l] = GetParam();
  expect_reported(c.build(l), table_past_end);
}

// Without notes in these files, layouts that differ only in their notes would add nothing.
INSTANTIATE_TEST_SUITE_P(Files, TablePastTheEnd,
                         testing::Combine(testing::ValuesIn(notes::table_past_end_cases()),
                                          testing::ValuesIn(std::span(notes::layouts).first(4))),
                         case_name);

}  // namespace
