// --x86-isa-needed in relocatable objects, built byte by byte in every
// class and byte order: the level is found in the SHT_NOTE sections as
// --show reads them, and every instance of it is set, each only where it
// differs, all of them or none. The same objects as members of ordinary,
// thin and nested archives; the feature options leave objects as they are.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "../archive/ar_builder.h"
#include "note_builder.h"

namespace {

using harness::bytes;
using notes::Layout;
using notes::NoteSegment;

using notes::Relocatable;
using notes::Section;
using notes::relocatable;
using notes::sht_note;
using notes::sht_progbits;

NoteSegment levels(const Layout& l, std::initializer_list<std::uint32_t> values) {
  NoteSegment s = l.segment();
  s.begin_properties();
  for (std::uint32_t v : values) s.isa_needed(v);
  return s.end_properties();
}

// A note section that the walk finds invalid: a note whose descriptor runs
// past the section's end.
NoteSegment damaged(const Layout& l) {
  NoteSegment s = l.segment();
  s.note_header(4, 0x1000, notes::nt_gnu_property_type_0).raw({'G', 'N', 'U', 0});
  return s;
}

struct RelCase {
  const char* name;
  std::function<Relocatable(const Layout&)> build;
  std::vector<std::string> args;
  // The value each ISA instance holds afterwards, in order; empty: all stay.
  std::vector<std::uint32_t> after;
  int status = 0;
  std::string err = "";  // after "obj: "
};

void PrintTo(const RelCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> to_v2{"--x86-isa-needed", "v2"};

const RelCase rel_cases[] = {
    {"SetsEveryInstanceInOneNote",
     [](const Layout& l) { return relocatable(l, {{levels(l, {notes::isa_v4, notes::isa_v3})}}); }, to_v2,
     {notes::isa_v2, notes::isa_v2}},
    {"SetsOnlyTheInstancesThatDiffer",
     [](const Layout& l) { return relocatable(l, {{levels(l, {notes::isa_v2, notes::isa_v4, notes::isa_v2})}}); },
     to_v2, {notes::isa_v2, notes::isa_v2, notes::isa_v2}},
    {"SetsInstancesInEverySection",
     [](const Layout& l) {
       return relocatable(l, {{levels(l, {notes::isa_v4})},
                              {l.segment().note(std::string("GNU", 4), notes::nt_gnu_build_id, bytes(8, 0x5a))},
                              {levels(l, {notes::isa_v3})}});
     },
     {"--x86-isa-needed", "baseline"}, {notes::isa_baseline, notes::isa_baseline}},
    {"RaisesTheLevel", [](const Layout& l) { return relocatable(l, {{levels(l, {notes::isa_baseline})}}); },
     {"--x86-isa-needed", "v4"}, {notes::isa_v4}},
    {"LeavesTheSameLevelAsItIs",
     [](const Layout& l) { return relocatable(l, {{levels(l, {notes::isa_v2})}, {levels(l, {notes::isa_v2})}}); },
     to_v2, {}},
    {"LeavesAnObjectWithoutThePropertyAsItIs",
     [](const Layout& l) {
       return relocatable(l, {{l.segment().begin_properties().x86_features(notes::ibt).end_properties()}});
     },
     to_v2, {}},
    {"ReadsNoSectionOfAnotherType",
     [](const Layout& l) { return relocatable(l, {{levels(l, {notes::isa_v4}), sht_progbits}}); }, to_v2, {}},
    {"LeavesTheFeatureBitsOfAnObject",
     [](const Layout& l) {
       return relocatable(
           l, {{l.segment().begin_properties().x86_features(notes::shstk).isa_needed(notes::isa_v4).end_properties()}});
     },
     {"--enable-x86-feature", "ibt", "--disable-x86-feature", "shstk", "--x86-isa-needed", "v2"}, {notes::isa_v2}},
    {"ReportsADamagedSectionBehindTheLevelAndWritesNothing",
     [](const Layout& l) { return relocatable(l, {{levels(l, {notes::isa_v4})}, {damaged(l)}}); }, to_v2, {}, 1,
     "Invalid SHT_NOTE section\n"},
    {"LeavesAnotherMachineAsItIsWithANotice",
     [](const Layout& l) { return relocatable(l, {{levels(l, {notes::isa_v4})}}, 21); }, to_v2, {}, 0,
     "Not an i386 nor x86-64 ELF file\n"},
};

const Layout four_layouts[] = {notes::layouts[0], notes::layouts[1], notes::layouts[2], notes::layouts[3]};

bytes expected_after(const Relocatable& r, const RelCase& c, const Layout& l) {
  bytes expected = r.file;
  for (std::size_t i = 0; i < c.after.size(); ++i)
    expected = notes::with_value(expected, r.isa_values.at(i), c.after[i], l.big_endian);
  return expected;
}

class IsaInRelocatable : public testing::TestWithParam<std::tuple<RelCase, Layout>> {};

TEST_P(IsaInRelocatable, IsSetInEveryInstance) {
  const auto& [c, l] = GetParam();
  Relocatable r = c.build(l);
  notes::Outcome o = notes::run_on(r.file, c.args);
  bytes expected = expected_after(r, c, l);
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.err, c.err.empty() ? "" : harness::diag("obj: " + c.err));
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(harness::changed_offsets(r.file, o.after), harness::changed_offsets(r.file, expected));
  EXPECT_EQ(o.after, expected);
}

// The same object as a member of an ordinary archive, between two others:
// the member's bytes change as the object's do, and nothing else does.
TEST_P(IsaInRelocatable, IsSetInAnArchiveMember) {
  const auto& [c, l] = GetParam();
  Relocatable r = c.build(l);
  // Members beside it that have no level to set.
  bytes other = relocatable(l, {{l.segment().begin_properties().x86_features(notes::ibt).end_properties()}}).file;
  artest::ArBuilder a = artest::ArBuilder::ordinary().member("a.o/", other).member("obj/", r.file).member("z.o/", other);
  bytes archive = a.build();
  bytes expected = archive;
  bytes object_after = expected_after(r, c, l);
  std::copy(object_after.begin(), object_after.end(), expected.begin() + static_cast<std::ptrdiff_t>(a.data_offset(1)));
  harness::ScratchDir dir;
  dir.write("lib.a", archive);
  std::vector<std::string> args = c.args;
  args.push_back("lib.a");
  harness::run_result run = harness::run_tool(args, {.cwd = dir.path()});
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.err, c.err.empty() ? "" : harness::diag("lib.a(obj): " + c.err));
  bytes after = harness::read_file(dir / "lib.a");
  EXPECT_EQ(harness::changed_offsets(archive, after), harness::changed_offsets(archive, expected));
  EXPECT_EQ(after, expected);
}

INSTANTIATE_TEST_SUITE_P(Objects, IsaInRelocatable,
                         testing::Combine(testing::ValuesIn(rel_cases), testing::ValuesIn(four_layouts)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// ---- Archives ---------------------------------------------------------------

// Two instances in each object, reached through a thin archive: one member
// a file of its own, the other inside a nested ordinary archive.
TEST(IsaInThinArchive, SetsEveryInstanceOfEveryMember) {
  const Layout& l = notes::layouts[2];
  Relocatable loose = relocatable(l, {{levels(l, {notes::isa_v4})}, {levels(l, {notes::isa_v3})}});
  Relocatable packed = relocatable(l, {{levels(l, {notes::isa_v3, notes::isa_v4})}});
  artest::ArBuilder inner = artest::ArBuilder::ordinary().member("p.o/", packed.file);
  bytes nested = inner.build();
  std::string table = "sub/nested.a/\n";
  // The nested member's header lies at offset 8 of sub/nested.a.
  bytes thin = artest::ArBuilder::thin()
                   .name_table(table)
                   .header("loose.o/", std::to_string(loose.file.size()))
                   .header("/0:8", std::to_string(packed.file.size()))
                   .build();
  harness::ScratchDir dir;
  dir.write("t.a", thin);
  dir.write("loose.o", loose.file);
  dir.write("sub/nested.a", nested);

  harness::run_result shown = harness::run_tool({"--show", "--x86-isa-needed", "v2", "t.a"}, {.cwd = dir.path()});
  const std::string line = "ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0, x86 isa needed ";
  EXPECT_EQ(shown.out, "t.a[loose.o]: " + line + "baseline v2\nt.a[sub/nested.a(p.o)]: " + line + "baseline v2\n");
  EXPECT_EQ(shown.err, "");
  EXPECT_EQ(harness::read_file(dir / "loose.o"), loose.file);
  EXPECT_EQ(harness::read_file(dir / "sub/nested.a"), nested);

  harness::run_result r = harness::run_tool({"--x86-isa-needed", "v2", "t.a"}, {.cwd = dir.path()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  bytes loose_after = loose.file;
  for (std::size_t at : loose.isa_values) loose_after = notes::with_value(loose_after, at, notes::isa_v2, false);
  bytes nested_after = nested;
  for (std::size_t at : packed.isa_values)
    nested_after = notes::with_value(nested_after, inner.data_offset(0) + at, notes::isa_v2, false);
  EXPECT_EQ(harness::read_file(dir / "loose.o"), loose_after);
  EXPECT_EQ(harness::read_file(dir / "sub/nested.a"), nested_after);
  EXPECT_EQ(harness::read_file(dir / "t.a"), thin);
}

// ---- Show and preview -----------------------------------------------------

// --show prints the OR of the instances, as the linker takes them; the
// preview prints what the edit would leave and writes nothing.
TEST(IsaInRelocatableShown, IsTheOrOfTheInstancesAndPreviewed) {
  for (const Layout& l : four_layouts) {
    Relocatable r = relocatable(l, {{levels(l, {notes::isa_baseline, 0x10})}, {levels(l, {notes::isa_v3})}});
    harness::ScratchDir dir;
    dir.write("obj", r.file);
    std::string header = std::string(l.is_64 ? "ELF64" : "ELF32") + (l.big_endian ? " MSB" : " LSB") + ", machine " +
                         (l.is_64 ? "x86_64" : "i386") + ", type rel, osabi none, abiversion 0, x86 isa needed ";
    harness::run_result shown = harness::run_tool({"--show", "obj"}, {.cwd = dir.path()});
    EXPECT_EQ(shown.out, "obj: " + header + "baseline v2 v3 0x10\n") << l.name;
    harness::run_result previewed = harness::run_tool({"--show", "--x86-isa-needed", "v2", "obj"}, {.cwd = dir.path()});
    EXPECT_EQ(previewed.out, "obj: " + header + "baseline v2\n") << l.name;
    EXPECT_EQ(previewed.err, "");
    EXPECT_EQ(previewed.status, 0);
    EXPECT_EQ(harness::read_file(dir / "obj"), r.file);
  }
}

// ---- Never half written ---------------------------------------------------

// The second instance's write fails: the first gets its old value back,
// and the object is as it was.
TEST(IsaInRelocatableFaults, AFailedWriteLeavesEveryInstanceAsItWas) {
  SKIP_WHEN_SANITIZED();
  const Layout& l = notes::layouts[2];
  Relocatable r = relocatable(l, {{levels(l, {notes::isa_v4})}, {levels(l, {notes::isa_v4})}});
  harness::ScratchDir dir;
  dir.write("obj", r.file);
  harness::run_options options;
  options.cwd = dir.path();
  options.preload = {harness::fault_library_path()};
  options.env = {"HDRMEND_FAULT=pwrite", "HDRMEND_FAULT_WRITE_AT=" + std::to_string(r.isa_values.at(1))};
  harness::run_result run = harness::run_tool({"--x86-isa-needed", "v2", "obj"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, harness::diag("obj: Failed to update x86 feature property: Input/output error\n"));
  EXPECT_EQ(harness::read_file(dir / "obj"), r.file);
}

}  // namespace
