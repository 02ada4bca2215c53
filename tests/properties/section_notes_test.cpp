// The x86 features of relocatable objects, read through their section
// headers: the SHT_NOTE sections, in table order, aligned as sh_addralign
// says, the extended numbering, and every table and section that does not
// lie inside the object, byte-built, in --show and in a preview (which
// prints no message for a property the edit does not touch). Then objects
// from the system's compiler, alone and in ordinary, thin and nested
// archives, read back with readelf -n.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "../archive/ar_builder.h"
#include "note_builder.h"
#include "readelf.h"

namespace {

using harness::bytes;
using notes::Layout;

constexpr std::uint32_t sht_progbits = 1, sht_note = 7;

// One section-header entry; `bytes` are placed in the file and the entry
// points at them unless offset or size is given.
struct section {
  std::uint32_t type = sht_note;
  std::optional<bytes> content = std::nullopt;
  std::optional<std::uint64_t> offset = std::nullopt, size = std::nullopt;
  std::uint64_t align = 0;
};

// A relocatable object: the ELF header, the sections' bytes each at the
// next 8-byte boundary, then the section-header table (entry 0 first, as
// given), 16 bytes of 0xdd behind it.
struct SectionFile {
  Layout layout;
  std::vector<section> sections;
  std::optional<std::uint64_t> shoff = std::nullopt;  // e_shoff other than the table's place
  std::optional<std::uint16_t> shnum = std::nullopt;  // e_shnum other than the count

  bytes build() const {
    bool big = layout.big_endian;
    bytes file = layout.header().type(1).build();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> placed;
    for (const section& s : sections) {
      while (file.size() % 8 != 0) file.push_back(0xee);
      std::uint64_t at = file.size();
      if (s.content) file.insert(file.end(), s.content->begin(), s.content->end());
      placed.emplace_back(s.offset.value_or(at), s.size.value_or(s.content ? s.content->size() : 0));
    }
    while (file.size() % 8 != 0) file.push_back(0xee);
    std::uint64_t table = file.size();
    std::size_t stride = layout.is_64 ? 64 : 40;
    for (std::size_t i = 0; i < sections.size(); ++i) {
      std::size_t e = table + i * stride;
      file.resize(e + stride, 0);
      harness::put(file, e + 4, sections[i].type, 4, big);
      harness::put(file, e + (layout.is_64 ? 24 : 16), placed[i].first, layout.is_64 ? 8 : 4, big);
      harness::put(file, e + (layout.is_64 ? 32 : 20), placed[i].second, layout.is_64 ? 8 : 4, big);
      harness::put(file, e + (layout.is_64 ? 48 : 32), sections[i].align, layout.is_64 ? 8 : 4, big);
    }
    file.insert(file.end(), 16, 0xdd);
    harness::put(file, layout.is_64 ? 40 : 32, shoff.value_or(table), layout.is_64 ? 8 : 4, big);
    harness::put(file, layout.is_64 ? 60 : 48, shnum.value_or(static_cast<std::uint16_t>(sections.size())), 2, big);
    return file;
  }
};

bytes properties(const Layout& l, std::uint32_t value) {
  return l.segment().begin_properties().x86_features(value).end_properties().content();
}
bytes build_id(const Layout& l) { return l.segment().note(std::string("GNU", 4), 3, bytes(8, 0x5a)).content(); }

section null_section() { return {.type = 0}; }
section note_section(const Layout& l, bytes content) { return {.content = content, .align = l.note_align()}; }

const char past_end[] = "obj: Section header table runs past the end of the file\n";
const char invalid[] = "obj: Invalid SHT_NOTE section\n";

struct section_case {
  const char* what;
  std::function<SectionFile(const Layout&)> build;
  const char* features;  // what --show ends the line with, or null
  const char* message;   // what --show reports, or null
};

void PrintTo(const section_case& c, std::ostream* os) { *os << c.what; }

const std::uint32_t ibt_shstk = notes::ibt | notes::shstk;

const section_case section_cases[] = {
    {"FoundInTheNoteSection",
     [](const Layout& l) { return SectionFile{l, {null_section(), note_section(l, properties(l, ibt_shstk))}}; },
     "ibt shstk", nullptr},
    {"FoundInTheSecondNoteSection",
     [](const Layout& l) {
       return SectionFile{l, {null_section(), note_section(l, build_id(l)), note_section(l, properties(l, notes::ibt))}};
     },
     "ibt", nullptr},
    // The linker ORs the properties of the sections it links.
    {"NoteSectionsAreOred",
     [](const Layout& l) {
       return SectionFile{
           l, {null_section(), note_section(l, properties(l, notes::shstk)), note_section(l, properties(l, notes::ibt))}};
     },
     "ibt shstk", nullptr},
    {"ValueOfNoBitIsShown",
     [](const Layout& l) { return SectionFile{l, {null_section(), note_section(l, properties(l, 0))}}; }, "none",
     nullptr},
    {"OtherSectionTypesAreNotRead",
     [](const Layout& l) {
       return SectionFile{
           l, {null_section(), {.type = sht_progbits, .content = properties(l, notes::ibt), .align = l.note_align()}}};
     },
     nullptr, nullptr},
    {"NoTable",
     [](const Layout& l) {
       SectionFile f{l, {null_section(), note_section(l, properties(l, notes::ibt))}};
       f.shoff = 0;
       return f;
     },
     nullptr, nullptr},
    {"EmptyTable",
     [](const Layout& l) {
       SectionFile f{l, {null_section(), note_section(l, properties(l, notes::ibt))}};
       f.shnum = 0;  // section 0's sh_size is 0: no sections
       return f;
     },
     nullptr, nullptr},
    {"ExtendedNumbering",
     [](const Layout& l) {
       SectionFile f{l, {{.type = 0, .size = 3}, note_section(l, build_id(l)), note_section(l, properties(l, notes::ibt))}};
       f.shnum = 0;
       return f;
     },
     "ibt", nullptr},
    {"ExtendedCountPastTheEnd",
     [](const Layout& l) {
       SectionFile f{l, {{.type = 0, .size = 4}, note_section(l, properties(l, notes::ibt))}};
       f.shnum = 0;
       return f;
     },
     nullptr, past_end},
    {"ExtendedCountThatWouldWrap",
     [](const Layout& l) {
       SectionFile f{l, {{.type = 0, .size = l.is_64 ? 0x0400000000000001 : 0xffffffff},
                         note_section(l, properties(l, notes::ibt))}};
       f.shnum = 0;
       return f;
     },
     nullptr, past_end},
    {"EntryZeroPastTheEnd",
     [](const Layout& l) {
       SectionFile f{l, {}};
       f.shnum = 0;
       f.shoff = 80;  // inside the file, but no whole entry behind it
       return f;
     },
     nullptr, past_end},
    {"CountPastTheEnd",
     [](const Layout& l) {
       SectionFile f{l, {null_section(), note_section(l, properties(l, notes::ibt))}};
       f.shnum = 3;
       return f;
     },
     nullptr, past_end},
    {"OffsetPastTheEnd",
     [](const Layout& l) {
       SectionFile f{l, {null_section(), note_section(l, properties(l, notes::ibt))}};
       f.shoff = 0xfffffff0;
       return f;
     },
     nullptr, past_end},
    {"NoteSectionPastTheEnd",
     [](const Layout& l) {
       return SectionFile{l, {null_section(), {.content = properties(l, notes::ibt), .size = 4096, .align = l.note_align()}}};
     },
     nullptr, invalid},
    {"NoteSectionOffsetThatWouldWrap",
     [](const Layout& l) {
       return SectionFile{l, {null_section(), {.offset = 0xfffffff0, .size = 0x20, .align = l.note_align()}}};
     },
     nullptr, invalid},
    {"EmptyNoteSectionAnywhere",
     [](const Layout& l) {
       return SectionFile{l, {null_section(), {.offset = 0xfffffff0, .size = 0, .align = 3},
                              note_section(l, properties(l, notes::ibt))}};
     },
     "ibt", nullptr},
    {"AlignmentNotAPowerOfTwo",
     [](const Layout& l) {
       return SectionFile{l, {null_section(), {.content = properties(l, notes::ibt), .align = 12}}};
     },
     nullptr, invalid},
    {"AlignmentZeroIsNone",
     [](const Layout& l) {
       return SectionFile{l, {null_section(), {.content = l.segment(1)
                                                              .begin_properties()
                                                              .x86_features(notes::shstk)
                                                              .end_properties()
                                                              .content(),
                                               .align = 0}}};
     },
     "shstk", nullptr},
    {"NoteCutShort",
     [](const Layout& l) {
       bytes b = properties(l, notes::ibt);
       b.resize(b.size() - 4);
       return SectionFile{l, {null_section(), note_section(l, b)}};
     },
     nullptr, invalid},
};

// Every layout's alignment honoured: the note of an ELFCLASS64 object is
// laid out with 8-byte padding, that of an ELFCLASS32 one with 4.
const Layout four_layouts[] = {notes::layouts[0], notes::layouts[1], notes::layouts[2], notes::layouts[3]};

class SectionNotes : public testing::TestWithParam<std::tuple<section_case, Layout>> {};

TEST_P(SectionNotes, AreShownAndPreviewedWithoutTheirMessages) {
  const auto& [c, l] = GetParam();
  bytes file = c.build(l).build();
  harness::ScratchDir dir;
  dir.write("obj", file);
  std::string header = std::string(l.is_64 ? "ELF64" : "ELF32") + (l.big_endian ? " MSB" : " LSB") + ", machine " +
                       (l.is_64 ? "x86_64" : "i386") + ", type rel, osabi ";
  std::string tail = c.features ? std::string(", x86 features ") + c.features : "";

  harness::run_result shown = harness::run_tool({"--show", "obj"}, {.cwd = dir.path()});
  EXPECT_EQ(shown.out, "obj: " + header + "none, abiversion 0" + tail + "\n");
  EXPECT_EQ(shown.err, c.message ? harness::diag(c.message) : "");
  EXPECT_EQ(shown.status, c.message ? 1 : 0);

  // The edit never reads a relocatable object's notes: neither does its
  // preview report them.
  harness::run_result previewed =
      harness::run_tool({"--show", "--output-osabi", "Linux", "--enable-x86-feature", "ibt", "obj"}, {.cwd = dir.path()});
  EXPECT_EQ(previewed.out, "obj: " + header + "Linux, abiversion 0" + tail + "\n");
  EXPECT_EQ(previewed.err, "");
  EXPECT_EQ(previewed.status, 0);
  EXPECT_EQ(harness::read_file(dir / "obj"), file);
}

INSTANTIATE_TEST_SUITE_P(Files, SectionNotes,
                         testing::Combine(testing::ValuesIn(section_cases), testing::ValuesIn(four_layouts)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).what) + "_" + std::get<1>(info.param).name;
                         });

// A member is read within its own bytes: a table or a note section that
// lies in the next member is past the member's end.
TEST(SectionNotesInArchives, AreReadWithinTheMember) {
  const Layout l = notes::layouts[2];
  bytes whole = SectionFile{l, {null_section(), note_section(l, properties(l, ibt_shstk))}}.build();
  bytes cut = whole;
  cut.resize(cut.size() - 16 - 64);  // the last entry lies in the next member
  // The note section lies in the members behind, inside the archive.
  bytes note_outside = SectionFile{l, {null_section(), {.offset = 0x200, .size = 0x20, .align = 8}}}.build();
  bytes archive = artest::ArBuilder::ordinary()
                      .member("outside.o/", note_outside)
                      .member("cut.o/", cut)
                      .member("whole.o/", whole)
                      .member("whole2.o/", whole)
                      .build();
  ASSERT_GT(archive.size(), 8 + 60 + 0x220u);
  harness::ScratchDir dir;
  dir.write("lib.a", archive);

  harness::run_result r = harness::run_tool({"--show", "lib.a"}, {.cwd = dir.path()});
  const std::string line = "ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0";
  EXPECT_EQ(r.out, "lib.a(outside.o): " + line + "\nlib.a(cut.o): " + line + "\nlib.a(whole.o): " + line +
                       ", x86 features ibt shstk\nlib.a(whole2.o): " + line + ", x86 features ibt shstk\n");
  EXPECT_EQ(r.err, harness::diag("lib.a(outside.o): Invalid SHT_NOTE section\n") +
                       harness::diag("lib.a(cut.o): Section header table runs past the end of the file\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(harness::read_file(dir / "lib.a"), archive);
}

// Objects from the system's compiler, with and without -fcf-protection,
// for both classes where the compiler makes both, alone and in libraries
// made by the system's archiver: every line agrees with readelf.
class RealObjectAudit : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/cc", "/usr/bin/ar", harness::readelf_path})
      if (access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool;
    dir.write("f.c", "int f(int x) { return x + 1; }\n");
    compile({"-fcf-protection=full"}, "full.o");
    compile({"-fcf-protection=branch"}, "branch.o");
    compile({"-fcf-protection=none"}, "none.o");
    objects = {"full.o", "branch.o", "none.o"};
    if (harness::run_program({"/usr/bin/cc", "-m32", "-fcf-protection=full", "-c", "-o", "full32.o", "f.c"},
                             {.cwd = dir.path()})
            .status == 0)
      objects.push_back("full32.o");
    std::vector<std::string> ar{"/usr/bin/ar", "rcs", "libf.a"};
    ar.insert(ar.end(), objects.begin(), objects.end());
    run(ar);
    run({"/usr/bin/ar", "rcT", "libthin.a", "none.o", "full.o", "libf.a"});
  }

  void compile(std::vector<std::string> flags, const std::string& out) {
    std::vector<std::string> argv{"/usr/bin/cc", "-O1", "-c", "-o", out, "f.c"};
    argv.insert(argv.begin() + 1, flags.begin(), flags.end());
    run(argv);
  }
  void run(const std::vector<std::string>& argv) {
    harness::run_result r = harness::run_program(argv, {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  }

  std::vector<std::string> operands() const {
    std::vector<std::string> o = objects;
    o.push_back("libf.a");
    o.push_back("libthin.a");
    return o;
  }
  std::string readelf_lines() const {
    std::string lines;
    for (const std::string& operand : operands()) lines += harness::readelf_show_lines(operand, dir.path());
    return lines;
  }

  harness::ScratchDir dir;
  std::vector<std::string> objects;
};

TEST_F(RealObjectAudit, EveryMemberAgreesWithReadelf) {
  std::vector<std::string> args{"--show"};
  for (const std::string& o : operands()) args.push_back(o);
  harness::run_result r = harness::run_tool(args, {.cwd = dir.path()});
  EXPECT_EQ(r.out, readelf_lines());
  EXPECT_NE(r.out.find("libf.a(full.o): ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0, x86 features ibt shstk\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("libthin.a[libf.a(branch.o)]: ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0, x86 features ibt\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("libthin.a[none.o]: ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The manual's audit: the members that would unmark a program.
TEST_F(RealObjectAudit, GrepListsTheMembersThatUnmarkAProgram) {
  harness::run_result r = harness::run_program(
      {"/bin/sh", "-c", harness::tool_path() + " --show libf.a | grep -v 'x86 features ibt shstk'"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, "libf.a(branch.o): ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0, x86 features ibt\n"
                   "libf.a(none.o): ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0\n");
}

// Members never get the feature pass; the preview of a feature edit on a
// library shows their bits as they stay.
TEST_F(RealObjectAudit, PreviewOfAFeatureEditShowsMembersUnchanged) {
  harness::run_result shown = harness::run_tool({"--show", "libf.a", "libthin.a"}, {.cwd = dir.path()});
  harness::run_result previewed =
      harness::run_tool({"--show", "--disable-x86-feature", "shstk", "libf.a", "libthin.a"}, {.cwd = dir.path()});
  EXPECT_EQ(previewed.out, shown.out);
  EXPECT_EQ(previewed.err, "");
  EXPECT_EQ(previewed.status, 0);
}

}  // namespace
