// Which objects the feature pass works on, files it leaves alone without a
// word, and how its result combines with the header edit that ran before it
// on the same file.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "note_builder.h"

namespace {

using harness::bytes;
using harness::changed_offsets;
using harness::offsets;
using notes::Built;
using notes::Layout;
using notes::NoteFile;
using notes::NoteSegment;

// Typed and empty, so it can stand beside offsets(...) in a conditional expression as well as in
// EXPECT_EQ.
const std::vector<std::size_t> nothing;
// The property built by with_property holds shstk but not ibt, so this request has a bit to set.
// An unchanged file then means that the pass kept away, not that the feature was already there.
const std::vector<std::string> enable_ibt = {"--enable-x86-feature", "ibt"};

// Byte order and word size are read from `header`, so type, machine and class must be set on the
// builder before it is passed in. A property built first and switched to ELFCLASS32 later would
// keep its 8-byte layout.
Built with_property(harness::ElfBuilder header, std::uint64_t align = 8, std::uint32_t value = notes::shstk) {
  NoteSegment s(align, header.is_big(), header.is_64() ? 8 : 4);
  s.begin_properties().x86_features(value).end_properties();
  return NoteFile(header).add(s).build();
}

// ---- Files without anything to change -------------------------------------

}  // namespace

// Defined with its qualified name, which C++ does not allow inside the unnamed namespace; that is
// why the namespace closes above and opens again below. Each entry is a builder, not a finished
// file, so that the same case can be laid out for each class and byte order.
std::vector<notes::FileCase> notes::quiet_cases() {
  std::vector<FileCase> cases = {
      {"NoProgramHeaders", [](const Layout& l) { return Built{l.header().size(200).build(), {}}; }},
      {"EmptyTableWhoseOffsetIsPastTheEnd",
       [](const Layout& l) { return Built{l.header().phoff(l.is_64 ? 0xffffffffffffffff : 0xffffffff).phnum(0).build(), {}}; }},
      {"NoNoteSegment",
       [](const Layout& l) {
         // The property itself is valid and would be edited under PT_NOTE. Only the segment type
         // it is filed under differs, so the case shows that the type decides and not the content.
         NoteSegment s = l.segment();
         s.begin_properties().x86_features(notes::shstk).end_properties();
         return l.file().add_header(notes::pt_load, 0, 0x1000, 0x1000).add(s, notes::pt_gnu_stack).build();
       }},
      {"EmptyNoteSegmentThatPointsNowhere",
       [](const Layout& l) {
         return l.file().add_header(notes::pt_note, l.is_64 ? 0xfffffffffffffff0 : 0xfffffff0, 0, 3).build();
       }},
      {"NoProgramPropertyNote",
       [](const Layout& l) {
         NoteSegment s = l.segment();
         // The length 4 takes in the terminating NUL, which is part of the note's name. The owner
         // is therefore the right one, and only the note types keep these two notes from being
         // property notes.
         s.note(std::string("GNU", 4), notes::nt_gnu_build_id, bytes(20, 0x42))
             .note(std::string("GNU", 4), 1, bytes(16, 0));
         return l.file().add(s).build();
       }},
      {"ProgramPropertyNoteWithoutTheX86Property",
       [](const Layout& l) {
         // Two properties, neither of them the x86 feature property, make the search step over the
         // first and run out after the second.
         NoteSegment s = l.segment();
         s.begin_properties().property(notes::x86_isa_1_needed, s.word(1)).property(0xc0000001, s.word(3));
         s.end_properties();
         return l.file().add(s).build();
       }},
      {"PropertyStepLeavesTheDescriptor",
       [](const Layout& l) {
         // With 16-byte alignment the second property would start at 24,
         // behind the 16-byte descriptor: the note simply ends.
         NoteSegment s = l.segment(16);
         s.begin_properties().property(notes::x86_isa_1_needed, s.word(1)).end_properties();
         return l.file().add(s).build();
       }},
      {"NoteNamedGnuWithoutItsNul",
       [](const Layout& l) {
         NoteSegment s = l.segment(1);
         // The descriptor is put together by hand as type, size 4 and value, 4 + 4 + 4 = 12 bytes,
         // because begin_properties takes no name. All but the name's fourth byte matches a real
         // feature property: "GNUX" has an X where the NUL belongs.
         bytes desc = s.word(notes::x86_feature_1_and);
         for (auto w : {s.word(4), s.word(notes::shstk)}) desc.insert(desc.end(), w.begin(), w.end());
         s.note("GNUX", notes::nt_gnu_property_type_0, desc);
         return l.file().add(s).build();
       }},
  };
  // Bytes of the descriptor behind the last property that cannot hold
  // another property header end the note without a message: 4 of them in
  // an ELFCLASS32 object, where the descriptor's size is a multiple of 4
  // (an ELFCLASS64 descriptor is a multiple of 8, so it has none).
  cases.push_back({"FourBytesLeftInAnElf32Descriptor", [](const Layout& l) {
                     NoteSegment s = l.segment(1);
                     s.begin_properties().property(notes::x86_isa_1_needed, s.word(1));
                     // This must come before end_properties, so that the bytes count as part of
                     // the descriptor: 12 bytes of property and 4 more make 16. In an ELFCLASS64
                     // layout nothing is added and the case is just a note without the feature
                     // property.
                     if (!l.is_64) s.raw(bytes(4, 0xff));
                     s.end_properties();
                     return l.file().add(s).build();
                   }});
  return cases;
}

namespace {

class Quiet : public testing::TestWithParam<std::tuple<notes::FileCase, Layout>> {};

TEST_P(Quiet, LeavesTheFileAloneWithoutAMessage) {
  const auto& [c, l] = GetParam();
  Built b = c.build(l);

  notes::Outcome o = notes::run_on(b.file, enable_ibt);

  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(changed_offsets(b.file, o.after), nothing);
}

// Every case runs in every layout, so a new builder has to give a quiet file in all of them. The
// joined names must be unique and hold only letters, digits and underscores, or GoogleTest rejects
// them.
INSTANTIATE_TEST_SUITE_P(Files, Quiet, testing::Combine(testing::ValuesIn(notes::quiet_cases()), testing::ValuesIn(notes::layouts)),
                         [](const auto& info) { return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name; });

// ---- Object types and machines --------------------------------------------

struct ObjectCase {
  const char* name;
  std::uint16_t e_type;
  std::uint16_t e_machine;
  bool elf32;
  // `quiet` means out of scope by type: no edit and no message. `not_x86` means the type is in
  // scope but the machine is not: no edit, a notice, and still status 0. The type counts first:
  // machine 183 gives the notice with type 2 but silence with type 1.
  enum { changed, quiet, not_x86 } outcome;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ObjectCase; otherwise failures print the struct's raw bytes.
void PrintTo(const ObjectCase& c, std::ostream* os) { *os << c.name; }

constexpr ObjectCase object_cases[] = {
    {"X86_64Executable", 2, 62, false, ObjectCase::changed},
    {"X86_64SharedObject", 3, 62, false, ObjectCase::changed},
    {"I386Executable", 2, 3, true, ObjectCase::changed},
    {"I386SharedObject", 3, 3, true, ObjectCase::changed},
    {"X86_64InElfClass32", 3, 62, true, ObjectCase::changed},
    {"X86_64Relocatable", 1, 62, false, ObjectCase::quiet},
    {"X86_64CoreFile", 4, 62, false, ObjectCase::quiet},
    {"X86_64WithoutType", 0, 62, false, ObjectCase::quiet},
    {"IamcuSharedObject", 3, 6, true, ObjectCase::not_x86},
    {"Aarch64Executable", 2, 183, false, ObjectCase::not_x86},
    {"Aarch64Relocatable", 1, 183, false, ObjectCase::quiet},
};

class Objects : public testing::TestWithParam<ObjectCase> {};

TEST_P(Objects, OnlyX86ExecutablesAndSharedObjectsAreEdited) {
  const ObjectCase& c = GetParam();
  harness::ElfBuilder header;
  header.type(c.e_type).machine(c.e_machine);
  if (c.elf32) header.elf32();
  Built b = with_property(header);

  notes::Outcome o = notes::run_on(b.file, enable_ibt);

  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, c.outcome == ObjectCase::not_x86 ? harness::diag("obj: Not an i386 nor x86-64 ELF file\n") : "");
  // Setting ibt (1) beside shstk (2) turns the value from 2 into 3. Only the lowest byte differs,
  // and in these little-endian files it lies at the value's own offset, so one offset is expected.
  std::vector<std::size_t> expected = c.outcome == ObjectCase::changed ? offsets({b.feature_values[0]}) : nothing;
  EXPECT_EQ(changed_offsets(b.file, o.after), expected);
}

INSTANTIATE_TEST_SUITE_P(Types, Objects, testing::ValuesIn(object_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Together with the header edit ----------------------------------------

TEST(PassAndHeader, WithoutFeatureOptionsOnlyTheHeaderChanges) {
  Built b = with_property(harness::ElfBuilder());
  notes::Outcome o = notes::run_on(b.file, {"--output-osabi", "linux"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  // Offset 7 is the OS ABI byte of e_ident.
  EXPECT_EQ(changed_offsets(b.file, o.after), offsets({7}));
}

TEST(PassAndHeader, WithoutFeatureOptionsNotesAreNotExamined) {
  NoteSegment s(8, false, 8);
  // A name size of 0xffffffff runs far past the segment. The same note fails the run in
  // AnInvalidFileFailsTheRunButNotTheNextFile, so status 0 here shows that the notes were not
  // read.
  s.note_header(0xffffffff, 0, 1);
  Built invalid = NoteFile(harness::ElfBuilder()).add(s).build();
  notes::Outcome o = notes::run_on(invalid.file, {"--output-osabi", "linux"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(changed_offsets(invalid.file, o.after), offsets({7}));

  Built iamcu = with_property(harness::ElfBuilder().elf32().machine(6));
  o = notes::run_on(iamcu.file, {"--output-osabi", "linux"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(changed_offsets(iamcu.file, o.after), offsets({7}));
}

TEST(PassAndHeader, SeesTheTypeTheFileHadBeforeTheHeaderEdit) {
  Built b = with_property(harness::ElfBuilder().type(1));
  notes::Outcome o = notes::run_on(b.file, {"--output-type", "dyn", "--enable-x86-feature", "ibt"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  // Had the pass looked at the new type, 3, the feature value's offset would be listed as well. A
  // second run with the same options would therefore edit the property.
  EXPECT_EQ(changed_offsets(b.file, o.after), offsets({16}));  // e_type 1 -> 3
}

TEST(PassAndHeader, SeesTheMachineTheFileHadBeforeTheHeaderEdit) {
  Built b = with_property(harness::ElfBuilder().elf32().machine(6));
  notes::Outcome o = notes::run_on(b.file, {"--output-mach", "x86_64", "--enable-x86-feature", "ibt"});
  EXPECT_EQ(o.status, 0);
  // The notice is expected although the file ends up as x86-64, because the pass judges the
  // machine value 6 that it started with.
  EXPECT_EQ(o.err, harness::diag("obj: Not an i386 nor x86-64 ELF file\n"));
  EXPECT_EQ(changed_offsets(b.file, o.after), offsets({18}));  // e_machine 6 -> 62
}

TEST(PassAndHeader, NewHeaderFieldsStayWhenTheMachineIsNotX86) {
  Built b = with_property(harness::ElfBuilder().elf32().machine(6).type(3));
  notes::Outcome o = notes::run_on(b.file, {"--output-osabi", "linux", "--enable-x86-feature", "ibt"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, harness::diag("obj: Not an i386 nor x86-64 ELF file\n"));
  EXPECT_EQ(changed_offsets(b.file, o.after), offsets({7}));
}

// The notice is the machine's: one per object, whichever x86 options ask,
// for a program (both options in scope) and for a relocatable object (the
// level alone in scope).
TEST(PassAndHeader, TheNoticeIsSaidOncePerObject) {
  for (int type : {3, 1}) {
    SCOPED_TRACE(type);
    Built b = with_property(harness::ElfBuilder().elf32().machine(6).type(type));
    notes::Outcome o = notes::run_on(b.file, {"--enable-x86-feature", "ibt", "--x86-isa-needed", "v2"});
    EXPECT_EQ(o.status, 0);
    // The whole error output is compared, so a second notice for the second option would fail
    // here.
    EXPECT_EQ(o.err, harness::diag("obj: Not an i386 nor x86-64 ELF file\n"));
    EXPECT_EQ(changed_offsets(b.file, o.after), nothing);
  }
}

TEST(PassAndHeader, NewHeaderFieldsStayWhenTheSegmentIsInvalid) {
  NoteSegment s(8, false, 8);
  // The three stray bytes shift the property note, so the first name size is read from 1, 2, 3 and
  // one more byte. In little-endian order that is at least 0x00030201, or 197,121, far more than
  // this small segment holds.
  s.raw({1, 2, 3}).begin_properties().x86_features(notes::shstk).end_properties();
  Built b = NoteFile(harness::ElfBuilder()).add(s).build();
  notes::Outcome o = notes::run_on(b.file, {"--output-osabi", "linux", "--enable-x86-feature", "ibt"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, harness::diag("obj: Invalid PT_NOTE segment\n"));
  // The run fails with status 1, yet the header edit is kept: the two steps are not undone
  // together.
  EXPECT_EQ(changed_offsets(b.file, o.after), offsets({7}));
}

TEST(PassAndHeader, AnInvalidFileFailsTheRunButNotTheNextFile) {
  harness::ScratchDir dir;
  Built good = with_property(harness::ElfBuilder());
  NoteSegment s(8, false, 8);
  s.note_header(0xffffffff, 0, 1);
  Built bad = NoteFile(harness::ElfBuilder()).add(s).build();
  dir.write("bad", bad.file);
  dir.write("good", good.file);
  harness::run_options options;
  options.cwd = dir.path();

  // The invalid file is named first on purpose, since only then does the edit of `good` prove that
  // the run went on after the failure. The exit status still reports the failure, though the last
  // file succeeded.
  harness::run_result r = harness::run_tool({"--enable-x86-feature", "ibt", "bad", "good"}, options);

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, harness::diag("bad: Invalid PT_NOTE segment\n"));
  EXPECT_EQ(changed_offsets(bad.file, harness::read_file(dir / "bad")), nothing);
  EXPECT_EQ(changed_offsets(good.file, harness::read_file(dir / "good")), offsets({good.feature_values[0]}));
}

}  // namespace
