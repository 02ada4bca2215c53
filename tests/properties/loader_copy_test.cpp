// Programs whose PT_GNU_PROPERTY and PT_NOTE entries lead to different
// bytes, as post-processing leaves them: --show, --check and an edit answer
// by the copy the loader reads (PT_GNU_PROPERTY where the program has it;
// on x86 the PT_NOTE segments without it, on AArch64 nothing), and an edit
// brings every other copy to the loader's new value, writing each only
// where it differs. Byte-built for both machines, in every class and byte
// order; a PT_GNU_PROPERTY that the kernel would refuse is a message of its
// own, with nothing of the object's properties written.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "note_builder.h"

namespace {

using harness::bytes;
using notes::Built;
using notes::Layout;
using notes::NoteSegment;

// The machines, each with its feature property, the option that sets bit 0
// of it (ibt, bti) and the spelling of bit 1 (shstk, pac).
struct Machine {
  const char* name;
  bool aarch64;
};

void PrintTo(const Machine& m, std::ostream* os) { *os << m.name; }

const Machine machines[] = {{"x86", false}, {"AArch64", true}};

// An empty program of the machine in the layout, ending at a page
// boundary where the layout says so.
notes::NoteFile file_of(const Machine& m, const Layout& l) {
  harness::ElfBuilder h = l.header();
  if (m.aarch64) h.machine(notes::em_aarch64);
  notes::NoteFile f(h);
  if (l.page_end) f.end_at_page_boundary();
  return f;
}

// A case's name, its machine's and its layout's.
template <typename Info>
std::string case_name(const Info& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name + "_" +
         std::get<2>(info.param).name;
}

NoteSegment& features(const Machine& m, NoteSegment& s, std::uint32_t value) {
  return m.aarch64 ? s.aarch64_features(value) : s.x86_features(value);
}

const std::vector<std::size_t>& values_of(const Machine& m, const Built& b) {
  return m.aarch64 ? b.aarch64_values : b.feature_values;
}

std::vector<std::string> enable_bit0(const Machine& m) {
  if (m.aarch64) return {"--aarch64-enable-feature", "bti"};
  return {"--enable-x86-feature", "ibt"};
}

// The start of the --show line, up to the property.
std::string line_start(const Machine& m, const Layout& l) {
  std::string header = std::string(l.is_64 ? "ELF64" : "ELF32") + (l.big_endian ? " MSB" : " LSB");
  std::string machine = m.aarch64 ? "aarch64" : (l.is_64 ? "x86_64" : "i386");
  return "obj: " + header + ", machine " + machine + ", type exec, osabi none, abiversion 0";
}

// ---- Two copies at different bytes ------------------------------------------

// What PT_GNU_PROPERTY's note holds: no entry at all, a valid note without
// the feature property (only GNU_PROPERTY_NO_COPY_ON_PROTECTED), or the
// property with a value.
enum class loader_copy { no_entry, without_property, value };

// What one machine makes of a file: the end of its --show line (after the
// header fields) and of its JSON line (after the abiversion), the status
// and message of an edit that sets bit 0, the values of the PT_NOTE copy
// and the loader's copy afterwards (unchanged where the edit fails), the
// status of a --check of bit 0, and the end of the line of a preview of
// the edit.
struct Expect {
  const char* shown;
  const char* json;
  int status;
  const char* err;
  std::uint32_t note_after, loader_after;
  int check;
  const char* previewed;
};

struct CopyCase {
  const char* name;
  std::optional<std::uint32_t> note;  // none: no PT_NOTE entry
  loader_copy loader;
  std::uint32_t loader_value;
  Expect x86, aarch64;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

const char* const no_segment = "obj: No PT_GNU_PROPERTY segment for the property in PT_NOTE\n";
const char* const lacks = "obj: PT_GNU_PROPERTY lacks the property in PT_NOTE\n";

const char* const x86_shstk = R"(,"x86_features":{"value":2,"keywords":["shstk"],"unnamed":0})";
const char* const x86_both = R"(,"x86_features":{"value":3,"keywords":["ibt","shstk"],"unnamed":0})";
const char* const x86_none = R"(,"x86_features":{"value":0,"keywords":[],"unnamed":0})";
const char* const arm_pac = R"(,"aarch64_features":{"value":2,"keywords":["pac"],"unnamed":0})";
const char* const arm_both = R"(,"aarch64_features":{"value":3,"keywords":["bti","pac"],"unnamed":0})";
const char* const arm_none = R"(,"aarch64_features":{"value":0,"keywords":[],"unnamed":0})";

const CopyCase copy_cases[] = {
    {"EqualValuesBothWritten", 2, loader_copy::value, 2,
     {", x86 features shstk", x86_shstk, 0, "", 3, 3, 1, ", x86 features ibt shstk"},
     {", aarch64 features pac", arm_pac, 0, "", 3, 3, 1, ", aarch64 features bti pac"}},
    // The PT_NOTE copy holds the bit already: only the loader's is written,
    // and the check fails, as the loader would.
    {"OnlyTheLoadersCopyLacksTheBit", 3, loader_copy::value, 2,
     {", x86 features shstk", x86_shstk, 0, "", 3, 3, 1, ", x86 features ibt shstk"},
     {", aarch64 features pac", arm_pac, 0, "", 3, 3, 1, ", aarch64 features bti pac"}},
    // The loader's copy holds the bit: the check holds, and the edit brings
    // the PT_NOTE copy up to it alone.
    {"OnlyThePtNoteCopyLacksTheBit", 0, loader_copy::value, 3,
     {", x86 features ibt shstk", x86_both, 0, "", 3, 3, 0, ", x86 features ibt shstk"},
     {", aarch64 features bti pac", arm_both, 0, "", 3, 3, 0, ", aarch64 features bti pac"}},
    {"NoPtNoteEntry", std::nullopt, loader_copy::value, 0,
     {", x86 features none", x86_none, 0, "", 0, 1, 1, ", x86 features ibt"},
     {", aarch64 features none", arm_none, 0, "", 0, 1, 1, ", aarch64 features bti"}},
    // x86 reads PT_NOTE without PT_GNU_PROPERTY; AArch64 reads nothing.
    {"NoPtGnuPropertyEntry", 2, loader_copy::no_entry, 0,
     {", x86 features shstk", x86_shstk, 0, "", 3, 0, 1, ", x86 features ibt shstk"},
     {"", "", 1, no_segment, 2, 0, 1, ""}},
    {"LoadersNoteWithoutTheProperty", 2, loader_copy::without_property, 0,
     {"", "", 1, lacks, 2, 0, 1, ""}, {"", "", 1, lacks, 2, 0, 1, ""}},
};

// The PT_NOTE segment (when the case has one) first, then PT_GNU_PROPERTY
// with bytes of its own, both sorted by pr_type as the linker writes them.
Built copy_file(const Machine& m, const Layout& l, const CopyCase& c) {
  notes::NoteFile f = file_of(m, l);
  if (c.note) {
    NoteSegment s = l.segment();
    s.begin_properties();
    features(m, s, *c.note).end_properties();
    f.add(s);
  }
  if (c.loader != loader_copy::no_entry) {
    NoteSegment s = l.segment();
    s.begin_properties().property(2, {});
    if (c.loader == loader_copy::value) features(m, s, c.loader_value);
    s.end_properties();
    f.add(s, notes::pt_gnu_property);
  }
  return f.build();
}

class LoaderCopy : public testing::TestWithParam<std::tuple<CopyCase, Machine, Layout>> {};

TEST_P(LoaderCopy, IsShownCheckedAndEditedWithTheOtherKeptInStep) {
  const auto& [c, m, l] = GetParam();
  const Expect& e = m.aarch64 ? c.aarch64 : c.x86;
  Built b = copy_file(m, l, c);
  const std::vector<std::size_t>& values = values_of(m, b);
  std::size_t at = 0;
  std::optional<std::size_t> note_at, loader_at;
  if (c.note) note_at = values.at(at++);
  if (c.loader == loader_copy::value) loader_at = values.at(at++);
  ASSERT_EQ(at, values.size());

  notes::Outcome shown = notes::run_on(b.file, {"--show"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.err, "");
  EXPECT_EQ(shown.out, line_start(m, l) + e.shown + "\n");

  notes::Outcome json = notes::run_on(b.file, {"--show", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_TRUE(json.out.ends_with(std::string(R"("abiversion":{"number":0})") + e.json + "}\n")) << json.out;

  std::vector<std::string> check = enable_bit0(m);
  check.insert(check.begin(), "--check");
  notes::Outcome checked = notes::run_on(b.file, check);
  EXPECT_EQ(checked.status, e.check);
  EXPECT_EQ(checked.out, e.check == 0 ? "" : line_start(m, l) + e.shown + "\n");
  EXPECT_EQ(checked.after, b.file);

  std::vector<std::string> preview = enable_bit0(m);
  preview.insert(preview.begin(), "--show");
  notes::Outcome previewed = notes::run_on(b.file, preview);
  EXPECT_EQ(previewed.status, e.status);
  EXPECT_EQ(previewed.err, e.status == 0 ? "" : harness::diag(e.err));
  EXPECT_EQ(previewed.out, line_start(m, l) + e.previewed + "\n");
  EXPECT_EQ(previewed.after, b.file);

  notes::Outcome edited = notes::run_on(b.file, enable_bit0(m));
  EXPECT_EQ(edited.status, e.status);
  EXPECT_EQ(edited.err, e.status == 0 ? "" : harness::diag(e.err));
  EXPECT_EQ(edited.out, "");
  bytes expected = b.file;
  if (note_at) expected = notes::with_value(expected, *note_at, e.note_after, l.big_endian);
  if (loader_at) expected = notes::with_value(expected, *loader_at, e.loader_after, l.big_endian);
  EXPECT_EQ(harness::changed_offsets(b.file, edited.after), harness::changed_offsets(b.file, expected));
  EXPECT_EQ(edited.after, expected);
}

INSTANTIATE_TEST_SUITE_P(Files, LoaderCopy,
                         testing::Combine(testing::ValuesIn(copy_cases), testing::ValuesIn(machines),
                                          testing::ValuesIn(notes::layouts)),
                         [](const auto& info) { return case_name(info); });

// Where both entries cover the same bytes, as a linker lays them out, the
// value is one copy and one write.
TEST(LoaderCopySameBytes, IsOneWrite) {
  for (const Machine& m : machines) {
    for (const Layout& l : notes::layouts) {
      SCOPED_TRACE(std::string(m.name) + " " + l.name);
      NoteSegment s = l.segment();
      s.begin_properties();
      features(m, s, 2).end_properties();
      notes::NoteFile f = file_of(m, l);
      Built b = f.add(s).cover(0, notes::pt_gnu_property).build();
      notes::Outcome o = notes::run_on(b.file, enable_bit0(m));
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(o.after, notes::with_value(b.file, values_of(m, b).at(0), 3, l.big_endian));
    }
  }
}

// ---- PT_GNU_PROPERTY segments the kernel refuses ----------------------------

// The bytes of a PT_GNU_PROPERTY segment, and p_filesz where it is not
// their size.
struct Segment {
  NoteSegment bytes;
  std::optional<std::uint64_t> filesz = std::nullopt;
};

struct InvalidCase {
  const char* name;
  Segment (*build)(const Machine& m, const Layout& l);
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

const InvalidCase invalid_cases[] = {
    {"LargerThanOneKiB",
     [](const Machine& m, const Layout& l) {
       NoteSegment s = l.segment();
       s.begin_properties();
       features(m, s, 2).end_properties();
       s.raw(bytes(1025 - s.content().size(), 0));
       return Segment{s};
     }},
    {"Empty", [](const Machine&, const Layout& l) { return Segment{l.segment(), 0}; }},
    {"ShorterThanANoteHeaderAndItsName",
     [](const Machine& m, const Layout& l) {
       NoteSegment s = l.segment();
       s.begin_properties();
       features(m, s, 2).end_properties();
       return Segment{s, 15};
     }},
    {"NotAProgramPropertyNote",
     [](const Machine& m, const Layout& l) {
       NoteSegment s = l.segment();
       NoteSegment p = l.segment();
       p.begin_properties();
       features(m, p, 2).end_properties();
       // The same descriptor under type 1 (NT_GNU_ABI_TAG).
       s.note(std::string("GNU", 4), 1, bytes(p.content().begin() + 16, p.content().end()));
       return Segment{s};
     }},
    {"OwnerIsNotGnu",
     [](const Machine& m, const Layout& l) {
       NoteSegment p = l.segment();
       p.begin_properties();
       features(m, p, 2).end_properties();
       NoteSegment s = l.segment();
       s.note(std::string("GNV", 4), 5, bytes(p.content().begin() + 16, p.content().end()));
       return Segment{s};
     }},
    {"DescriptorPastTheSegment",
     [](const Machine& m, const Layout& l) {
       NoteSegment s = l.segment();
       s.begin_properties();
       features(m, s, 2).end_properties(l.is_64 ? 24 : 20);
       return Segment{s};
     }},
    {"PropertyPastTheDescriptor",
     [](const Machine&, const Layout& l) {
       NoteSegment s = l.segment();
       s.begin_properties().property_header(2, 12).raw(s.word(0)).end_properties();
       return Segment{s};
     }},
    // 4 bytes behind the last property are too few for another one.
    {"DescriptorNotFilledByProperties",
     [](const Machine& m, const Layout& l) {
       NoteSegment s = l.segment();
       s.begin_properties();
       features(m, s, 2).raw(s.word(0)).end_properties();
       return Segment{s};
     }},
    {"PropertiesOutOfOrder",
     [](const Machine& m, const Layout& l) {
       NoteSegment s = l.segment();
       s.begin_properties().property(0xc0000005, s.word(0));
       features(m, s, 2).end_properties();
       return Segment{s};
     }},
    {"OneTypeTwice",
     [](const Machine& m, const Layout& l) {
       NoteSegment s = l.segment();
       s.begin_properties();
       features(m, s, 2);
       features(m, s, 2).end_properties();
       return Segment{s};
     }},
    {"FeatureValueOfEightBytes",
     [](const Machine& m, const Layout& l) {
       NoteSegment s = l.segment();
       s.begin_properties().property(m.aarch64 ? notes::aarch64_feature_1_and : notes::x86_feature_1_and, bytes(8, 0));
       s.end_properties();
       return Segment{s};
     }},
};

// The file: a valid PT_NOTE segment (with a copy that an edit would
// change), then the invalid PT_GNU_PROPERTY.
Built invalid_file(const Machine& m, const Layout& l, const InvalidCase& c) {
  NoteSegment note = l.segment();
  note.begin_properties();
  features(m, note, 2).end_properties();
  Segment gnu = c.build(m, l);
  notes::NoteFile f = file_of(m, l);
  return f.add(note).add(gnu.bytes, notes::pt_gnu_property, {.p_filesz = gnu.filesz}).build();
}

class InvalidGnuProperty : public testing::TestWithParam<std::tuple<InvalidCase, Machine, Layout>> {};

TEST_P(InvalidGnuProperty, IsReportedAndNothingOfThePropertiesIsWritten) {
  const auto& [c, m, l] = GetParam();
  Built b = invalid_file(m, l, c);
  const std::string invalid = harness::diag("obj: Invalid PT_GNU_PROPERTY segment\n");

  notes::Outcome edited = notes::run_on(b.file, enable_bit0(m));
  EXPECT_EQ(edited.status, 1);
  EXPECT_EQ(edited.err, invalid);
  EXPECT_EQ(edited.after, b.file);

  notes::Outcome shown = notes::run_on(b.file, {"--show"});
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(shown.err, invalid);
  EXPECT_EQ(shown.out, line_start(m, l) + "\n");

  std::vector<std::string> check = enable_bit0(m);
  check.insert(check.begin(), "--check");
  notes::Outcome checked = notes::run_on(b.file, check);
  EXPECT_EQ(checked.status, 2);
  EXPECT_EQ(checked.err, invalid);

  // A header edit in the same run is made all the same.
  std::vector<std::string> both = enable_bit0(m);
  both.insert(both.begin(), {"--output-abiversion", "1"});
  notes::Outcome header_too = notes::run_on(b.file, both);
  EXPECT_EQ(header_too.status, 1);
  EXPECT_EQ(header_too.err, invalid);
  EXPECT_EQ(harness::changed_offsets(b.file, header_too.after), std::vector<std::size_t>{8});
}

INSTANTIATE_TEST_SUITE_P(Files, InvalidGnuProperty,
                         testing::Combine(testing::ValuesIn(invalid_cases), testing::ValuesIn(machines),
                                          testing::ValuesIn(notes::layouts)),
                         [](const auto& info) { return case_name(info); });

// What the kernel does not look at: bytes of the segment behind its first
// note, and p_align.
TEST(ValidGnuProperty, IsReadUpToTheEndOfItsFirstNoteWhateverItsAlignment) {
  for (const Machine& m : machines) {
    for (const Layout& l : notes::layouts) {
      SCOPED_TRACE(std::string(m.name) + " " + l.name);
      NoteSegment s = l.segment();
      s.begin_properties();
      features(m, s, 2).end_properties();
      s.raw({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
      notes::NoteFile f = file_of(m, l);
      Built b = f.add(s, notes::pt_gnu_property, {.p_align = 3}).build();
      notes::Outcome o = notes::run_on(b.file, enable_bit0(m));
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(o.after, notes::with_value(b.file, values_of(m, b).at(0), 3, l.big_endian));
    }
  }
}

// Of two PT_GNU_PROPERTY entries the last is the one the loaders read:
// the first may lead anywhere.
TEST(TwoGnuPropertyEntries, TheLastIsRead) {
  for (const Machine& m : machines) {
    for (const Layout& l : notes::layouts) {
      SCOPED_TRACE(std::string(m.name) + " " + l.name);
      NoteSegment junk = l.segment(), s = l.segment();
      junk.raw({0xff, 0xff, 0xff, 0xff, 0xff});
      s.begin_properties();
      features(m, s, 2).end_properties();
      notes::NoteFile f = file_of(m, l);
      Built b = f.add(junk, notes::pt_gnu_property).add(s, notes::pt_gnu_property).build();
      notes::Outcome o = notes::run_on(b.file, enable_bit0(m));
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(o.after, notes::with_value(b.file, values_of(m, b).at(0), 3, l.big_endian));
    }
  }
}

}  // namespace
