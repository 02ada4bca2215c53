// The AArch64 feature-1 AND property (machine 183, pr_type 0xc0000000:
// bti, pac, gcs), byte-built in every class and byte order: the update
// rule of the two options, the objects an edit leaves alone and what it
// says of them, the keyword error, the preview, and the messages of reads
// and writes that fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "ar_writer.h"
#include "note_builder.h"
#include "readelf.h"

namespace {

using harness::bytes;
using harness::changed_offsets;
using notes::Built;
using notes::Layout;
using notes::NoteSegment;

// The two object types whose AArch64 property the edits here reach. The scope cases use the bare
// numbers 1 (relocatable) and 4 (core) for types that must be left alone.
constexpr std::uint16_t et_exec = 2, et_dyn = 3;

// An AArch64 object of the layout's class and byte order (AArch64 has
// both: ILP32 and big-endian code), with one PT_NOTE segment holding
// `segment` and a PT_GNU_PROPERTY entry covering the same bytes, as the
// linker lays them out.
Built aarch64_file(const Layout& l, const NoteSegment& segment, std::uint16_t type = et_dyn) {
  return notes::NoteFile(l.header().machine(notes::em_aarch64).type(type))
      .add(segment)
      .cover(0, notes::pt_gnu_property)
      .build();
}

// The feature word is the object's one property, so `aarch64_values[0]` of the result is the file
// offset of that word. The tests use this offset to build the expected bytes and to aim write
// faults.
Built with_features(const Layout& l, std::uint32_t value, std::uint16_t type = et_dyn) {
  return aarch64_file(l, l.segment().begin_properties().aarch64_features(value).end_properties(), type);
}

// ---- The update rule --------------------------------------------------------

struct RuleCase {
  const char* name;
  std::uint32_t before;
  std::vector<std::string> args;
  // The whole 32-bit word after the run, not just the named bits, so a case also fails if an
  // unrelated bit is lost.
  std::uint32_t after;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages instead of a dump of the struct's bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

// Options act in command-line order, so the last one naming a feature wins: bti enabled and then
// disabled ends cleared. With bti = 1, pac = 2 and gcs = 4, the word 0xa5a5a5fe ends in binary
// 1110; enabling bti gives 1111 and disabling gcs gives 1011, hence 0xa5a5a5fb. The two "Already"
// cases have equal words before and after, so there the expected file is the input itself.
const RuleCase rule_cases[] = {
    {"EnableSetsTheBit", 0x0, {"--aarch64-enable-feature", "bti"}, notes::bti},
    {"DisableBtiKeepsPac", notes::bti | notes::pac, {"--aarch64-disable-feature", "bti"}, notes::pac},
    {"EnableGcsBesideTheOthers", notes::bti | notes::pac, {"--aarch64-enable-feature", "gcs"}, 0x7},
    {"EachFeatureHasItsOwnBit", 0x0,
     {"--aarch64-enable-feature", "bti", "--aarch64-enable-feature", "pac", "--aarch64-enable-feature", "gcs"}, 0x7},
    {"EnableThenDisableEndsCleared", notes::bti,
     {"--aarch64-enable-feature", "bti", "--aarch64-disable-feature", "bti"}, 0x0},
    {"DisableThenEnableEndsSet", 0x0, {"--aarch64-disable-feature", "pac", "--aarch64-enable-feature", "pac"},
     notes::pac},
    {"KeywordsInAnyCase", 0x0, {"--aarch64-enable-feature", "BTI", "--aarch64-enable-feature", "Gcs"}, 0x5},
    {"BitsOutsideTheMasksArePreserved", 0xa5a5a5fe,
     {"--aarch64-enable-feature", "bti", "--aarch64-disable-feature", "gcs"}, 0xa5a5a5fb},
    {"ClearingAllThreeKeepsTheOtherBits", 0xffffffff,
     {"--aarch64-disable-feature", "bti", "--aarch64-disable-feature", "pac", "--aarch64-disable-feature", "gcs"},
     0xfffffff8},
    {"AlreadySetIsLeftAlone", 0x7, {"--aarch64-enable-feature", "gcs"}, 0x7},
    {"AlreadyClearIsLeftAlone", 0x0, {"--aarch64-disable-feature", "bti"}, 0x0},
    {"AbbreviatedOption", 0x3, {"--aarch64-d", "pac"}, notes::bti},
};

class AArch64UpdateRule : public testing::TestWithParam<std::tuple<RuleCase, Layout>> {};

TEST_P(AArch64UpdateRule, RewritesOnlyTheBytesOfTheValueThatChange) {
  const auto& [c, l] = GetParam();
  for (std::uint16_t type : {et_exec, et_dyn}) {
    Built b = with_features(l, c.before, type);
    // An assertion rather than an expectation, because index 0 is used below and would be out of
    // range on an empty list.
    ASSERT_EQ(b.aarch64_values.size(), 1u);

    notes::Outcome o = notes::run_on(b.file, c.args);

    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    // The expected file is the input with one word replaced, encoded in the object's own byte
    // order. A value written in the wrong order, or at the wrong place, therefore shows up as a
    // difference.
    bytes expected = notes::with_value(b.file, b.aarch64_values[0], c.after, l.big_endian);
    // Checked before the full comparison so that a failure lists the offsets that differ, which is
    // easier to read than two whole files.
    EXPECT_EQ(changed_offsets(b.file, o.after), changed_offsets(b.file, expected));
    EXPECT_EQ(o.after, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Values, AArch64UpdateRule,
                         testing::Combine(testing::ValuesIn(rule_cases), testing::ValuesIn(notes::layouts)),
                         [](const auto& info) {
                           // Joining both names keeps each instance distinct; GoogleTest requires
                           // unique test names within a suite.
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The same pr_type range means other properties on other machines: an
// AArch64 object's 0xc0000002 is no x86 feature value, and an x86
// object's 0xc0000000 is no AArch64 one.
TEST(AArch64Properties, AreKnownByMachineAndTypeTogether) {
  for (const Layout& l : {notes::layouts[0], notes::layouts[3]}) {
    NoteSegment s = l.segment();
    s.begin_properties().aarch64_features(notes::pac).x86_features(notes::shstk).end_properties();
    Built arm = aarch64_file(l, s);
    Built x86 = l.file().add(s).build();

    notes::Outcome o = notes::run_on(arm.file, {"--aarch64-enable-feature", "bti"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.after, notes::with_value(arm.file, arm.aarch64_values[0], notes::bti | notes::pac, l.big_endian));

    o = notes::run_on(x86.file, {"--aarch64-enable-feature", "bti", "--enable-x86-feature", "ibt"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.after, notes::with_value(x86.file, x86.feature_values[0], notes::ibt | notes::shstk, l.big_endian));

    o = notes::run_on(arm.file, {"--show"});
    std::string header = std::string(l.is_64 ? "ELF64" : "ELF32") + (l.big_endian ? " MSB" : " LSB");
    EXPECT_EQ(o.out, "obj: " + header + ", machine 183, type dyn, osabi none, abiversion 0, aarch64 features pac\n");
    o = notes::run_on(x86.file, {"--show"});
    EXPECT_EQ(o.out, "obj: " + header + ", machine " + (l.is_64 ? "x86_64" : "i386") +
                         ", type exec, osabi none, abiversion 0, x86 features shstk\n");
  }
}

// ---- The --show line: shown_properties_test.cpp -------------------------

const Layout plain_layouts[] = {notes::layouts[0], notes::layouts[1], notes::layouts[2], notes::layouts[3]};

// The preview shows the value the edit would leave, and writes nothing.
TEST(AArch64Preview, ShowsTheEditedValue) {
  for (const Layout& l : plain_layouts) {
    Built b = with_features(l, notes::bti | notes::pac);
    // The word starts as 3 (bti and pac); clearing bti leaves 2 and setting gcs gives 6, shown as
    // "pac gcs".
    notes::Outcome o = notes::run_on(
        b.file, {"--show", "--aarch64-disable-feature", "bti", "--aarch64-enable-feature", "gcs"});
    // Searching for the tail of the line lets one text serve each layout, since class and byte
    // order come earlier in the line.
    EXPECT_NE(o.out.find(", machine 183, type dyn, osabi none, abiversion 0, aarch64 features pac gcs\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.after, b.file);
  }
}

// ---- What an edit leaves alone ---------------------------------------------

struct ScopeCase {
  const char* name;
  std::vector<std::string> args;
  std::string file;  // "arm": an AArch64 shared object with bti pac; others below
  int status;
  std::string err;  // the whole of stderr
};

void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.name; }

// Every file holds an AArch64 feature-1 AND property of bti pac and an x86
// feature-1 AND property of shstk behind it; the machine and type decide
// which one, if any, an edit reaches.
bytes scope_file(const std::string& kind) {
  // One fixed layout, 64-bit and little-endian, is enough here: these cases vary the machine, type
  // and container, not the encoding.
  const Layout& l = notes::layouts[2];
  NoteSegment s = l.segment();
  s.begin_properties().aarch64_features(notes::bti | notes::pac).x86_features(notes::shstk).end_properties();
  if (kind == "x86") return l.file().add(s).build().file;
  if (kind == "ppc64") return notes::NoteFile(l.header().machine(21).type(et_dyn)).add(s).build().file;
  if (kind == "rel") return aarch64_file(l, s, 1).file;
  if (kind == "core") return aarch64_file(l, s, 4).file;
  if (kind == "no-property") {
    NoteSegment other = l.segment();
    // The neighbouring pr_type carries the same word that bti would have. An edit must match on
    // pr_type, and must not add the missing property when asked to enable gcs.
    other.begin_properties().property(0xc0000001, other.word(notes::bti)).end_properties();
    return aarch64_file(l, other).file;
  }
  bytes arm = aarch64_file(l, s).file;
  // The member holds exactly the bytes of the "arm" file, which an edit would change if it stood
  // alone, so being inside an archive is the sole reason it is left alone.
  if (kind == "member") {
    std::string archive = std::string(ar_writer::ordinary_magic) + ar_writer::header("arm.so/", arm.size());
    bytes a(archive.begin(), archive.end());
    a.insert(a.end(), arm.begin(), arm.end());
    return a;
  }
  // Reached for "arm" and for any kind not matched above.
  return arm;
}

// Defined ahead of the table because the table copies it during static initialization, which
// within one source file follows the order of definition.
const std::string x86_notice = harness::diag("obj: Not an i386 nor x86-64 ELF file\n");

const ScopeCase scope_cases[] = {
    {"X86ObjectIsPassedOverSilently", {"--aarch64-enable-feature", "gcs"}, "x86", 0, ""},
    {"OtherMachineIsPassedOverSilently", {"--aarch64-disable-feature", "bti"}, "ppc64", 0, ""},
    {"RelocatableObjectIsLeftAlone", {"--aarch64-disable-feature", "bti"}, "rel", 0, ""},
    {"CoreFileIsLeftAlone", {"--aarch64-disable-feature", "bti"}, "core", 0, ""},
    {"ArchiveMemberIsLeftAlone", {"--aarch64-disable-feature", "bti"}, "member", 0, ""},
    {"ObjectWithoutThePropertyIsLeftAlone", {"--aarch64-enable-feature", "gcs"}, "no-property", 0, ""},
    {"X86OptionsKeepTheirNoticeForAnAArch64Object", {"--disable-x86-feature", "shstk"}, "arm", 0, x86_notice},
    {"X86LevelKeepsItsNoticeForAnAArch64Object", {"--x86-isa-needed", "v2"}, "arm", 0, x86_notice},
    // The notice belongs to the machine: said once for the object, however
    // many x86 options the run gives.
    {"X86FeatureAndLevelShareOneNotice", {"--enable-x86-feature", "ibt", "--x86-isa-needed", "v2"}, "arm", 0,
     x86_notice},
    {"EveryX86OptionSharesOneNotice",
     {"--x86-isa-needed", "v3", "--disable-x86-feature", "shstk", "--enable-x86-feature", "ibt"}, "arm", 0, x86_notice},
    {"UnknownKeywordEndsTheRunAtOnce",
     {"--aarch64-disable-feature", "bti", "--aarch64-enable-feature", "mte", "--aarch64-enable-feature", "gcs"}, "arm",
     1, harness::diag("Unknown AArch64 feature: mte\n")},
    {"KeywordOfAnotherMachineIsUnknown", {"--aarch64-enable-feature", "ibt"}, "arm", 1,
     harness::diag("Unknown AArch64 feature: ibt\n")},
    {"UnknownKeywordIsPrintedEscaped", {"--aarch64-enable-feature", "b\nti"}, "arm", 1,
     harness::diag("Unknown AArch64 feature: b\\nti\n")},
    {"AArch64KeywordIsNoX86Feature", {"--enable-x86-feature", "bti"}, "arm", 1,
     harness::diag("Unknown x86 feature: bti\n")},
};

class AArch64Scope : public testing::TestWithParam<ScopeCase> {};

TEST_P(AArch64Scope, LeavesTheFileAsItIs) {
  const ScopeCase& c = GetParam();
  bytes file = scope_file(c.file);
  notes::Outcome o = notes::run_on(file, c.args);
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, c.err);
  // Compared with an empty list of offsets, so a failure names the bytes that were touched.
  EXPECT_EQ(changed_offsets(file, o.after), std::vector<std::size_t>{});
}

INSTANTIATE_TEST_SUITE_P(Files, AArch64Scope, testing::ValuesIn(scope_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Reads and writes that fail --------------------------------------------

struct FaultCase {
  const char* name;
  // Environment settings for the preloaded fault library. The text VALUE stands for the feature
  // word's file offset and is filled in by the test.
  std::vector<std::string> env;
  std::vector<std::string> args;
  // Held without the prefix that `harness::diag` adds; the test applies it when comparing.
  std::string message;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// The program-header table lies right behind the 64-byte header, the note
// segment right behind the table's two 56-byte entries (PT_NOTE and
// PT_GNU_PROPERTY, covering the same bytes).
const std::vector<std::string> disable_bti = {"--aarch64-disable-feature", "bti"};
// One message covers a failed read of the program headers and of the notes, and is the same for an
// edit and for --show. Like `disable_bti`, it must be initialized before the table that copies it.
const std::string unreadable = "obj: Failed to read AArch64 feature property: Input/output error\n";

const FaultCase fault_cases[] = {
    {"ReadOfTheProgramHeadersFails", {"HDRMEND_FAULT=pread", "HDRMEND_FAULT_READ_AT=64"}, disable_bti, unreadable},
    {"ReadOfTheNotesFails", {"HDRMEND_FAULT=pread", "HDRMEND_FAULT_READ_AT=176"}, disable_bti, unreadable},
    {"ShowOfUnreadableNotes", {"HDRMEND_FAULT=pread", "HDRMEND_FAULT_READ_AT=176"}, {"--show"}, unreadable},
    {"WriteFails", {"HDRMEND_FAULT=pwrite", "HDRMEND_FAULT_WRITE_AT=VALUE"}, disable_bti,
     "obj: Failed to update AArch64 feature property: Input/output error\n"},
    {"WriteFindsTheDiskFull", {"HDRMEND_FAULT=pwrite", "HDRMEND_FAULT_WRITE_AT=VALUE", "HDRMEND_FAULT_ERRNO=28"},
     disable_bti, "obj: Failed to update AArch64 feature property: No space left on device\n"},
};

class AArch64Faults : public testing::TestWithParam<FaultCase> {};

TEST_P(AArch64Faults, AreReportedUnderTheAArch64Property) {
  SKIP_WHEN_SANITIZED();
  const FaultCase& c = GetParam();
  Built b = with_features(notes::layouts[2], notes::bti | notes::pac);
  ASSERT_EQ(b.aarch64_values.at(0), 64u + 2 * 56 + 24);
  harness::ScratchDir dir;
  dir.write("obj", b.file);
  harness::run_options options{.cwd = dir.path(), .preload = {harness::fault_library_path()}};
  for (std::string setting : c.env) {
    if (auto at = setting.find("VALUE"); at != std::string::npos)
      setting.replace(at, 5, std::to_string(b.aarch64_values[0]));
    options.env.push_back(setting);
  }
  std::vector<std::string> args = c.args;
  args.push_back("obj");

  harness::run_result r = harness::run_tool(args, options);

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, harness::diag(c.message));
  if (c.args.front() == "--show")
    EXPECT_EQ(r.out, "obj: ELF64 LSB, machine 183, type dyn, osabi none, abiversion 0\n");
  else
    EXPECT_EQ(r.out, "");
  EXPECT_EQ(harness::read_file(dir / "obj"), b.file);
}

INSTANTIATE_TEST_SUITE_P(Calls, AArch64Faults, testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
