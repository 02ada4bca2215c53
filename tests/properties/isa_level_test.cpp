// --x86-isa-needed on files built byte by byte, in every layout: the x86
// ISA-1 needed value is set to the level and every level below it, found
// through the note walk of the feature bits and written by its rules. With
// feature options in the same run both properties come from one walk, which
// goes on until it has found both; a run for one of them alone stops where
// it always stopped.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "note_builder.h"
#include "readelf.h"
#include <unistd.h>

namespace {

using harness::bytes;
using notes::Built;
using notes::Layout;
using notes::NoteSegment;

// A note segment that the walk finds invalid: a note whose descriptor
// runs past the segment's end.
NoteSegment damaged(const Layout& l) {
  // The segment holds 12 + 4 = 16 bytes while the header claims a descriptor of 0x1000. Name and
  // type are those of a program-property note, so the walk cannot pass it over as a foreign one.
  NoteSegment s = l.segment();
  s.note_header(4, 0x1000, notes::nt_gnu_property_type_0).raw({'G', 'N', 'U', 0});
  return s;
}

// The values a run is to leave: the first ISA value and the first feature
// value, or nothing where they are to stay.
struct expected_values {
  // An engaged 0 is a value to be written and differs from nullopt, which demands that the bytes
  // stay.
  std::optional<std::uint32_t> isa;
  std::optional<std::uint32_t> features;
};

struct IsaCase {
  std::string name;
  std::function<Built(const Layout&)> build;
  std::vector<std::string> args;
  // Independent of err: a file of another machine gives a notice and still ends with 0.
  int status;
  std::string err;  // after "obj: ", empty for none
  expected_values values;
};

void PrintTo(const IsaCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> to_v3{"--x86-isa-needed", "v3"};

// Levels are cumulative masks: baseline 0x1, v2 0x3, v3 0x7 and v4 0xf. Builders that use
// isa_needed or x86_features record the offsets the test reads; a case that expects a value has to
// use them.
std::vector<IsaCase> cases() {
  return {
      {"LowersTheLevel",
       [](const Layout& l) {
         // From 0xf to 0x7: the level replaces the old value, as merging bits could never lower
         // it. The feature property in front is passed over and keeps its value.
         return l.file().add(l.segment().begin_properties().x86_features(notes::shstk).isa_needed(notes::isa_v4)
                                 .end_properties()).build();
       },
       to_v3, 0, "", {notes::isa_v3, std::nullopt}},
      {"RaisesTheLevel",
       [](const Layout& l) {
         return l.file().add(l.segment().begin_properties().isa_needed(notes::isa_baseline).end_properties()).build();
       },
       {"--x86-isa-needed", "v4"}, 0, "", {notes::isa_v4, std::nullopt}},
      {"ReplacesBitsOfNoLevel",
       [](const Layout& l) {
         // 0x80000013 becomes 0x1. Unlike the feature bits, bits that belong to no level are
         // dropped.
         return l.file().add(l.segment().begin_properties().isa_needed(0x80000013).end_properties()).build();
       },
       {"--x86-isa-needed", "baseline"}, 0, "", {notes::isa_baseline, std::nullopt}},
      {"LeavesTheSameLevelAsItIs",
       [](const Layout& l) {
         // The empty expectation compares the whole file with the input. It shows that no byte
         // differs, not whether a write took place.
         return l.file().add(l.segment().begin_properties().isa_needed(notes::isa_v2).end_properties()).build();
       },
       {"--x86-isa-needed", "X86-64-V2"}, 0, "", {}},
      {"LeavesAFileWithoutThePropertyAsItIs",
       [](const Layout& l) {
         // A missing property is neither added nor reported, and the run still succeeds.
         return l.file().add(l.segment().begin_properties().x86_features(notes::ibt).end_properties()).build();
       },
       to_v3, 0, "", {}},
      {"FindsTheLevelBehindOtherProperties",
       [](const Layout& l) {
         NoteSegment s = l.segment();
         // Data of 1 and 9 bytes need padding, so the level is reached only if the walk rounds
         // both up for the class.
         s.begin_properties()
             .property(0xc0008001, {0x5a})
             .property(0xc0010002, {1, 2, 3, 4, 5, 6, 7, 8, 9})
             .isa_needed(notes::isa_v4)
             .end_properties();
         return l.file().add(s).build();
       },
       to_v3, 0, "", {notes::isa_v3, std::nullopt}},
      {"SetsTheFirstOfTwoLevels",
       [](const Layout& l) {
         // The second level stays at v4, since the expectation changes the first recorded offset
         // alone.
         return l.file().add(l.segment().begin_properties().isa_needed(notes::isa_v4).isa_needed(notes::isa_v4)
                                 .end_properties()).build();
       },
       to_v3, 0, "", {notes::isa_v3, std::nullopt}},
      {"ChangesFeaturesAndLevelInOneRun",
       [](const Layout& l) {
         // Features go from 0x2 to 0x3 and the level from 0xf to 0x3, both within one descriptor.
         return l.file().add(l.segment().begin_properties().x86_features(notes::shstk).isa_needed(notes::isa_v4)
                                 .end_properties()).build();
       },
       {"--enable-x86-feature", "ibt", "--x86-isa-needed", "v2"}, 0, "",
       {notes::isa_v2, notes::ibt | notes::shstk}},
      {"FindsFeaturesAndLevelInDifferentSegments",
       [](const Layout& l) {
         // The features are found first, and the walk has to go on into the next segment for the
         // level. Clearing shstk leaves 0, given as an engaged optional.
         return l.file()
             .add(l.segment().begin_properties().x86_features(notes::shstk).end_properties())
             .add(l.segment().begin_properties().isa_needed(notes::isa_v4).end_properties())
             .build();
       },
       {"--x86-isa-needed", "v3", "--disable-x86-feature", "shstk"}, 0, "", {notes::isa_v3, 0}},
      {"ChangesTheFeaturesOfAFileWithoutLevel",
       [](const Layout& l) {
         // The walk reaches the end without a level, and that must not hold back the feature value
         // it did find.
         return l.file().add(l.segment().begin_properties().x86_features(notes::shstk).end_properties()).build();
       },
       {"--x86-isa-needed", "v3", "--enable-x86-feature", "ibt"}, 0, "", {std::nullopt, notes::ibt | notes::shstk}},
      {"ReportsADamagedNoteBehindTheFeaturesOnceAndWritesNothing",
       [](const Layout& l) {
         // The features are found before the damage, but the walk goes on for the level and fails.
         // The feature value must then stay as well, so nothing may be written until the walk has
         // ended.
         return l.file()
             .add(l.segment().begin_properties().x86_features(notes::shstk).end_properties())
             .add(damaged(l))
             .build();
       },
       {"--x86-isa-needed", "v3", "--enable-x86-feature", "ibt"}, 1, "Invalid PT_NOTE segment\n", {}},
      {"FeaturesAloneStopAtTheFeaturesBeforeADamagedNote",
       [](const Layout& l) {
         // The same file as in the case above; without the level option the walk ends in the first
         // segment and never meets the damage.
         return l.file()
             .add(l.segment().begin_properties().x86_features(notes::shstk).end_properties())
             .add(damaged(l))
             .build();
       },
       {"--enable-x86-feature", "ibt"}, 0, "", {std::nullopt, notes::ibt | notes::shstk}},
      {"LevelAloneStopsAtTheLevelBeforeADamagedNote",
       [](const Layout& l) {
         // The mirror image: asked for the level alone, the walk ends at it.
         return l.file()
             .add(l.segment().begin_properties().isa_needed(notes::isa_v4).end_properties())
             .add(damaged(l))
             .build();
       },
       to_v3, 0, "", {notes::isa_v3, std::nullopt}},
      {"ReportsADamagedNoteBeforeTheLevel",
       [](const Layout& l) {
         // Here the damage comes first, and a good level behind it does not rescue the run.
         return l.file()
             .add(damaged(l))
             .add(l.segment().begin_properties().isa_needed(notes::isa_v4).end_properties())
             .build();
       },
       to_v3, 1, "Invalid PT_NOTE segment\n", {}},
      {"ReportsALevelOfTheWrongSize",
       [](const Layout& l) {
         NoteSegment s = l.segment();
         // The value has to be exactly 4 bytes. Eight bytes that fit their note are refused all
         // the same, not read in part.
         s.begin_properties().property(notes::x86_isa_1_needed, bytes(8, 0x0f)).end_properties();
         return l.file().add(s).build();
       },
       to_v3, 1, "Invalid PT_NOTE segment\n", {}},
      {"ReportsALevelRunningPastItsNote",
       [](const Layout& l) {
         NoteSegment s = l.segment();
         // The descriptor ends right behind the 8-byte property header, so the 4 bytes it promises
         // are not there.
         s.begin_properties().property_header(notes::x86_isa_1_needed, 4).end_properties();
         return l.file().add(s).build();
       },
       to_v3, 1, "Invalid PT_NOTE segment\n", {}},
      {"LeavesARelocatableObjectAsItIs",
       [](const Layout& l) {
         // Built from the header instead of l.file(), so that the object type can be changed. Such
         // a file is passed over in silence.
         return notes::NoteFile(l.header().type(1))
             .add(l.segment().begin_properties().isa_needed(notes::isa_v4).end_properties())
             .build();
       },
       to_v3, 0, "", {}},
      {"LeavesAnotherMachineAsItIsWithANotice",
       [](const Layout& l) {
         // Passed over like a relocatable object, but with a notice on stderr; the status stays 0.
         return notes::NoteFile(l.header().machine(21))
             .add(l.segment().begin_properties().isa_needed(notes::isa_v4).end_properties())
             .build();
       },
       to_v3, 0, "Not an i386 nor x86-64 ELF file\n", {}},
  };
}

class IsaLevel : public testing::TestWithParam<std::tuple<IsaCase, Layout>> {};

TEST_P(IsaLevel, IsSetAsTheFeatureBitsAre) {
  const auto& [c, l] = GetParam();
  Built b = c.build(l);
  notes::Outcome o = notes::run_on(b.file, c.args);
  // Starts as a copy of the input and takes up to two values in turn, so a case with no values
  // demands an unchanged file. The at(0) calls throw if the builder recorded no offset, which
  // fails the test instead of reading out of range.
  bytes expected = b.file;
  if (c.values.isa) expected = notes::with_value(expected, b.isa_values.at(0), *c.values.isa, l.big_endian);
  if (c.values.features)
    expected = notes::with_value(expected, b.feature_values.at(0), *c.values.features, l.big_endian);
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.err, c.err.empty() ? "" : harness::diag("obj: " + c.err));
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(harness::changed_offsets(b.file, o.after), harness::changed_offsets(b.file, expected));
  EXPECT_EQ(o.after, expected);
}

INSTANTIATE_TEST_SUITE_P(Files, IsaLevel, testing::Combine(testing::ValuesIn(cases()), testing::ValuesIn(notes::layouts)),
                         [](const auto& info) { return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name; });

// ---- The option ------------------------------------------------------------

Built v4_file() {
  // The 64-bit little-endian layout; the tests below depend on it where they pass false for the
  // byte order and where they spell out "ELF64 LSB".
  const Layout& l = notes::layouts[2];
  return l.file().add(l.segment().begin_properties().isa_needed(notes::isa_v4).end_properties()).build();
}

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  // The complete value expected in place of v4, given as a number so that the masks are checked
  // apart from the constants in notes.
  std::uint32_t written;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class IsaLevelOption : public testing::TestWithParam<OptionCase> {};

TEST_P(IsaLevelOption, GivesTheLevelAndTheLevelsBelowIt) {
  const OptionCase& c = GetParam();
  Built b = v4_file();
  notes::Outcome o = notes::run_on(b.file, c.args);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.after, notes::with_value(b.file, b.isa_values.at(0), c.written, false));
}

// The file starts at v4, so the v4 case shows that the spelling is accepted while the bytes stay
// equal. With two options the last level replaces the earlier one and is not merged with it. The
// header edit asks for the OSABI the file already has, so the value is still the one change.
const OptionCase option_cases[] = {
    {"Baseline", {"--x86-isa-needed", "baseline"}, 0x1},
    {"V2", {"--x86-isa-needed", "v2"}, 0x3},
    {"V3", {"--x86-isa-needed", "v3"}, 0x7},
    {"V4ReadelfSpelling", {"--x86-isa-needed", "x86-64-v4"}, 0xf},
    {"ReadelfSpellingOfBaseline", {"--x86-isa-needed", "x86-64-baseline"}, 0x1},
    {"ReadelfSpellingOfV2", {"--x86-isa-needed=x86-64-v2"}, 0x3},
    {"ReadelfSpellingOfV3", {"--x86-isa-needed", "x86-64-v3"}, 0x7},
    {"CapitalLetters", {"--x86-isa-needed", "BaseLine"}, 0x1},
    {"CapitalReadelfSpelling", {"--x86-isa-needed", "X86-64-V2"}, 0x3},
    {"LastOneWins", {"--x86-isa-needed", "v2", "--x86-isa-needed", "baseline"}, 0x1},
    {"Abbreviated", {"--x86-isa", "v2"}, 0x3},
    {"WithAHeaderEdit", {"--output-osabi", "none", "--x86-isa-needed", "v3"}, 0x7},
};

INSTANTIATE_TEST_SUITE_P(Levels, IsaLevelOption, testing::ValuesIn(option_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  std::string err;  // the whole of stderr, or its first line for the usage text
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedIsaLevel : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedIsaLevel, EndsTheRunBeforeAnyFileIsOpened) {
  const RefusedCase& c = GetParam();
  Built b = v4_file();
  notes::Outcome o = notes::run_on(b.file, c.args);
  EXPECT_EQ(o.status, 1);
  // Compares as many characters as the case gives, so usage text may follow. An output shorter
  // than that does not match.
  EXPECT_EQ(o.err.substr(0, c.err.size()), c.err);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.after, b.file);
}

// Neither a feature keyword nor a bare number counts as a level. A good level in front of a bad
// one does not help: the run is refused and v3 is not written.
const RefusedCase refused_cases[] = {
    {"UnknownLevel", {"--x86-isa-needed", "v5"}, harness::diag("Unknown x86 ISA level: v5\n")},
    {"FeatureKeyword", {"--x86-isa-needed", "ibt"}, harness::diag("Unknown x86 ISA level: ibt\n")},
    {"NumberOfALevel", {"--x86-isa-needed", "3"}, harness::diag("Unknown x86 ISA level: 3\n")},
    {"UnknownLevelAfterAGoodOne",
     {"--x86-isa-needed", "v3", "--x86-isa-needed", "x86-64-v5"},
     harness::diag("Unknown x86 ISA level: x86-64-v5\n")},
    {"UnknownLevelInAPreview", {"--show", "--x86-isa-needed", "v5"}, harness::diag("Unknown x86 ISA level: v5\n")},
};

INSTANTIATE_TEST_SUITE_P(Values, RefusedIsaLevel, testing::ValuesIn(refused_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// With --show the level is previewed: the line says what the edit would
// leave, and the file keeps every byte.
TEST(IsaLevelPreview, ShowsTheLevelTheEditWouldLeave) {
  Built b = v4_file();
  notes::Outcome o = notes::run_on(b.file, {"--show", "--x86-isa-needed", "v3"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // The line is computed from the edited value: v4 is gone from it although the file still holds
  // it.
  EXPECT_EQ(o.out, "obj: ELF64 LSB, machine x86_64, type exec, osabi none, abiversion 0, x86 isa needed baseline v2 v3\n");
  EXPECT_EQ(o.after, b.file);
}

// ---- --show ---------------------------------------------------------------

struct ShownLevel {
  const char* name;
  std::uint32_t value;
  std::string shown;
};

void PrintTo(const ShownLevel& c, std::ostream* os) { *os << c.name; }

class ShownIsaLevel : public testing::TestWithParam<std::tuple<ShownLevel, Layout>> {
 protected:
  void SetUp() override {
    // The line is compared with one derived from readelf, so the test means nothing without it. A
    // skip in SetUp keeps the test body from running.
    if (access(harness::readelf_path, X_OK) != 0) GTEST_SKIP() << "needs readelf";
  }
};

// The levels end the line, after the features, as readelf reads them.
TEST_P(ShownIsaLevel, EndsTheLineAfterTheFeatures) {
  const auto& [c, l] = GetParam();
  // Run without and with a feature property, since the levels have to end the line in both cases.
  for (bool with_features : {false, true}) {
    NoteSegment s = l.segment();
    s.begin_properties();
    if (with_features) s.x86_features(notes::ibt);
    s.isa_needed(c.value).end_properties();
    Built b = l.file().add(s).build();
    harness::ScratchDir dir;
    dir.write("obj", b.file);
    harness::run_result r = harness::run_tool({"--show", "obj"}, {.cwd = dir.path()});
    std::string tail = std::string(with_features ? ", x86 features ibt" : "") + ", x86 isa needed " + c.shown + "\n";
    // The sizes are unsigned: with a shorter output the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    // The tail checks the wording given in the case; this checks the whole line against what
    // readelf reports for the same file.
    EXPECT_EQ(r.out, harness::readelf_show_line(dir / "obj", "obj"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(harness::read_file(dir / "obj"), b.file);
  }
}

// Bits are named one by one, so 0x4 alone shows as v3 without the levels below it. Bits without a
// name are gathered into one hexadecimal number at the end: 0x13 is 0x1 + 0x2 + 0x10 and shows as
// "baseline v2 0x10".
const ShownLevel shown_levels[] = {
    {"None", 0, "none"},
    {"Baseline", 1, "baseline"},
    {"V3", 7, "baseline v2 v3"},
    {"V4", 0xf, "baseline v2 v3 v4"},
    {"V3Alone", 4, "v3"},
    {"OtherBits", 0x13, "baseline v2 0x10"},
    {"OnlyOtherBits", 0x80000020, "0x80000020"},
};

// Names its four layouts by index, so a layout added to the end of notes::layouts does not join
// these tests by itself.
const Layout plain_layouts[] = {notes::layouts[0], notes::layouts[1], notes::layouts[2], notes::layouts[3]};

INSTANTIATE_TEST_SUITE_P(Values, ShownIsaLevel,
                         testing::Combine(testing::ValuesIn(shown_levels), testing::ValuesIn(plain_layouts)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A note damaged behind the features: the feature bits alone never looked
// there, the levels do; --show reports it once, as an edit of both does.
TEST(ShowIsaLevel, ReportsADamagedNoteBehindTheFeaturesAsAnEditOfBoth) {
  const Layout& l = notes::layouts[2];
  Built b = l.file()
                .add(l.segment().begin_properties().x86_features(notes::shstk).end_properties())
                .add(damaged(l))
                .build();
  harness::ScratchDir dir;
  dir.write("obj", b.file);
  harness::run_result r = harness::run_tool({"--show", "obj"}, {.cwd = dir.path()});
  // Asks for both properties, because an edit of the features alone would stop before the damage
  // and report nothing.
  notes::Outcome edit = notes::run_on(b.file, {"--enable-x86-feature", "ibt", "--x86-isa-needed", "v2"});
  EXPECT_EQ(r.err, harness::diag("obj: Invalid PT_NOTE segment\n"));
  EXPECT_EQ(r.err, edit.err);
  // The line ends after the header fields: the features in the first segment are left out too,
  // although they were readable.
  EXPECT_EQ(r.out, "obj: ELF64 LSB, machine x86_64, type exec, osabi none, abiversion 0\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
