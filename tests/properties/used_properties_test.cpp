// What an x86 object's code uses and needs, as the assembler records it:
// the ISA-1 used property (0xc0010002) and the feature-2 needed and used
// properties (0xc0008001, 0xc0010001). They are shown by --show and
// --json, as readelf reads them, and never edited: no option names them,
// and the edits of the other properties leave their bytes alone. An edit
// of the ISA level needed below the highest level used warns, and still
// writes; under a CPU without that level's instructions the program linked
// from the lowered object then dies with SIGILL, which is why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "note_builder.h"
#include "readelf.h"

namespace {

using harness::bytes;
using harness::run_program;
using notes::Built;
using notes::Layout;
using notes::NoteSegment;

constexpr std::uint32_t feature_2_needed = 0xc0008001, isa_1_used = 0xc0010002, feature_2_used = 0xc0010001;
// Bits of the feature-2 properties, as readelf names them.
constexpr std::uint32_t f2_x86 = 1, f2_x87 = 2, f2_xmm = 8, f2_ymm = 0x10, f2_tmm = 0x400, f2_mask = 0x800;

// A program-property note with every x86 property, in pr_type order as the
// assembler and the linker write them; a property given as none is left out.
struct x86_values {
  std::optional<std::uint32_t> features, needed, isa_needed, used, isa_used;
};

NoteSegment x86_note(const Layout& l, const x86_values& v) {
  NoteSegment s = l.segment();
  s.begin_properties();
  if (v.features) s.x86_features(*v.features);
  if (v.needed) s.property(feature_2_needed, s.word(*v.needed));
  if (v.isa_needed) s.isa_needed(*v.isa_needed);
  if (v.used) s.property(feature_2_used, s.word(*v.used));
  if (v.isa_used) s.property(isa_1_used, s.word(*v.isa_used));
  return s.end_properties();
}

Built program(const Layout& l, const x86_values& v) { return l.file().add(x86_note(l, v)).build(); }

// The header part of the line of a program of `l`, as Layout builds it.
std::string header_text(const Layout& l) {
  return std::string(l.is_64 ? "ELF64" : "ELF32") + (l.big_endian ? " MSB" : " LSB") +
         (l.is_64 ? ", machine x86_64" : ", machine i386") + ", type exec, osabi none, abiversion 0";
}

const x86_values every_property{notes::ibt, f2_x87 | f2_tmm | f2_mask, notes::isa_v3,
                                f2_x86 | f2_xmm | f2_ymm | 0x1000, notes::isa_baseline | 4};
const char every_property_text[] =
    ", x86 features ibt, x86 isa needed baseline v2 v3, x86 isa used baseline v3, x86 features needed x87 tmm mask, "
    "x86 features used x86 xmm ymm 0x1000";

class UsedProperties : public testing::TestWithParam<Layout> {};

// The line names them after the ISA level needed, as readelf reads them.
TEST_P(UsedProperties, AreShownAsReadelfReadsThem) {
  const Layout& l = GetParam();
  Built b = program(l, every_property);
  notes::Outcome o = notes::run_on(b.file, {"--show"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "obj: " + header_text(l) + every_property_text + "\n");
  EXPECT_EQ(o.after, b.file);
  if (access(harness::readelf_path, X_OK) != 0) GTEST_SKIP() << "needs " << harness::readelf_path;
  harness::ScratchDir dir;
  EXPECT_EQ(o.out, harness::readelf_show_line(dir.write("obj", b.file), "obj"));
}

// Each is a JSON member of its own, named by its label.
TEST_P(UsedProperties, AreMembersOfTheJsonLine) {
  const Layout& l = GetParam();
  notes::Outcome o = notes::run_on(program(l, every_property).file, {"--show", "--json"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("\"x86_isa_needed\":{\"value\":7,\"keywords\":[\"baseline\",\"v2\",\"v3\"],\"unnamed\":0},"
                       "\"x86_isa_used\":{\"value\":5,\"keywords\":[\"baseline\",\"v3\"],\"unnamed\":0},"
                       "\"x86_features_needed\":{\"value\":3074,\"keywords\":[\"x87\",\"tmm\",\"mask\"],\"unnamed\":0},"
                       "\"x86_features_used\":{\"value\":4121,\"keywords\":[\"x86\",\"xmm\",\"ymm\"],\"unnamed\":4096}}\n"),
            std::string::npos)
      << o.out;
}

// No option edits them: each edit changes its own value and nothing else,
// and an option named for them is no option.
TEST_P(UsedProperties, AreNeverEdited) {
  const Layout& l = GetParam();
  Built b = program(l, every_property);
  struct edit_case {
    std::vector<std::string> args;
    std::vector<std::size_t> changed;
  };
  const edit_case edits[] = {
      {{"--enable-x86-feature", "shstk"}, {b.feature_values[0]}},
      {{"--disable-x86-feature", "ibt"}, {b.feature_values[0]}},
      {{"--x86-isa-needed", "v4"}, {b.isa_values[0]}},
      {{"--output-osabi", "Linux"}, {7}},
  };
  for (const edit_case& e : edits) {
    SCOPED_TRACE(harness::command_line(e.args));
    notes::Outcome o = notes::run_on(b.file, e.args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    std::vector<std::size_t> changed = harness::changed_offsets(b.file, o.after);
    ASSERT_FALSE(changed.empty());
    // Only bytes of the one value (or the header byte) change.
    EXPECT_GE(changed.front(), e.changed[0]);
    EXPECT_LE(changed.back(), e.changed[0] + (e.changed[0] == 7 ? 0 : 3));
  }
  for (const char* option : {"--x86-isa-used", "--x86-features-used", "--x86-features-needed"}) {
    SCOPED_TRACE(option);
    notes::Outcome o = notes::run_on(b.file, {option, "x86"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(std::string("unrecognized option '") + option + "'"), std::string::npos) << o.err;
    EXPECT_EQ(o.after, b.file);
  }
}

// In a relocatable object each is the OR of its instances, as the linker
// takes them.
TEST_P(UsedProperties, AreTheOrOfTheirInstancesInARelocatableObject) {
  const Layout& l = GetParam();
  notes::Relocatable r = notes::relocatable(
      l, {{x86_note(l, {std::nullopt, std::nullopt, notes::isa_v2, f2_x86, notes::isa_baseline})},
          {x86_note(l, {std::nullopt, f2_mask, std::nullopt, f2_xmm | f2_ymm, 4})},
          {x86_note(l, {std::nullopt, f2_x87, std::nullopt, std::nullopt, std::nullopt})}});
  notes::Outcome o = notes::run_on(r.file, {"--show"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "obj: " + std::string(l.is_64 ? "ELF64" : "ELF32") + (l.big_endian ? " MSB" : " LSB") +
                       (l.is_64 ? ", machine x86_64" : ", machine i386") +
                       ", type rel, osabi none, abiversion 0, x86 isa needed baseline v2, x86 isa used baseline v3, "
                       "x86 features needed x87 mask, x86 features used x86 xmm ymm\n");
}

INSTANTIATE_TEST_SUITE_P(Layouts, UsedProperties, testing::ValuesIn(notes::layouts),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The warning below the level used -------------------------------------

struct below_case {
  const char* name;
  x86_values values;
  const char* level;    // --x86-isa-needed's value
  const char* warned;   // the level the warning names; null: none
  std::optional<std::uint32_t> written;  // the new ISA-needed value; none: unchanged
};

void PrintTo(const below_case& c, std::ostream* os) { *os << c.name; }

const below_case below_cases[] = {
    {"BaselineBelowV3Warns", {std::nullopt, std::nullopt, notes::isa_v3, std::nullopt, 5}, "baseline", "v3", 1},
    {"V2BelowV3Warns", {std::nullopt, std::nullopt, notes::isa_v3, std::nullopt, 5}, "x86-64-v2", "v3", 3},
    {"TheHighestLevelUsedIsNamed", {std::nullopt, std::nullopt, notes::isa_v4, std::nullopt, 0xf}, "v2", "v4", 3},
    {"AnUnnamedLevelIsNamedInHex", {std::nullopt, std::nullopt, notes::isa_v4, std::nullopt, 0x21}, "v4", "0x20",
     std::nullopt},
    {"AWriteOfNothingStillWarns", {std::nullopt, std::nullopt, notes::isa_baseline, std::nullopt, 4}, "baseline", "v3",
     std::nullopt},
    {"TheLevelUsedIsNoWarning", {std::nullopt, std::nullopt, notes::isa_baseline, std::nullopt, 5}, "v3", nullptr, 7},
    {"AboveTheLevelUsedIsNoWarning", {std::nullopt, std::nullopt, notes::isa_v3, std::nullopt, 5}, "v4", nullptr,
     0xf},
    {"NoLevelUsedIsNoWarning", {std::nullopt, std::nullopt, notes::isa_v3, std::nullopt, 0}, "baseline", nullptr, 1},
    {"WithoutTheUsedPropertyNoWarning", {notes::ibt, std::nullopt, notes::isa_v3, f2_ymm, std::nullopt}, "baseline",
     nullptr, 1},
    {"WithoutTheNeededPropertyNothingIsSet", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5}, "baseline",
     nullptr, std::nullopt},
};

class BelowTheLevelUsed : public testing::TestWithParam<std::tuple<below_case, Layout>> {};

std::string warning_for(const below_case& c) {
  if (c.warned == nullptr) return "";
  return harness::warning_line(std::string("obj: x86 ISA level needed set below ") + c.warned +
                               ", which the code uses\n");
}

TEST_P(BelowTheLevelUsed, WarnsAndStillWrites) {
  const auto& [c, l] = GetParam();
  Built b = program(l, c.values);
  notes::Outcome o = notes::run_on(b.file, {"--x86-isa-needed", c.level});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, warning_for(c));
  bytes expected = c.written ? notes::with_value(b.file, b.isa_values[0], *c.written, l.big_endian) : b.file;
  EXPECT_EQ(harness::changed_offsets(b.file, o.after), harness::changed_offsets(b.file, expected));
  EXPECT_EQ(o.after, expected);
}

// A preview prints the same warning beside its line, and writes nothing.
TEST_P(BelowTheLevelUsed, IsWarnedInAPreview) {
  const auto& [c, l] = GetParam();
  Built b = program(l, c.values);
  notes::Outcome o = notes::run_on(b.file, {"--show", "--x86-isa-needed", c.level});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, warning_for(c));
  EXPECT_EQ(o.out.rfind("obj: " + header_text(l), 0), 0u) << o.out;
  EXPECT_EQ(o.after, b.file);
}

INSTANTIATE_TEST_SUITE_P(Cases, BelowTheLevelUsed,
                         testing::Combine(testing::ValuesIn(below_cases), testing::ValuesIn(notes::layouts)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A relocatable object's level used is the OR of its instances, and every
// instance of the level needed is set after the warning.
TEST(BelowTheLevelUsed, InARelocatableObjectTheHighestInstanceCounts) {
  const Layout& l = notes::layouts[2];
  notes::Relocatable r = notes::relocatable(
      l, {{x86_note(l, {std::nullopt, std::nullopt, notes::isa_v4, std::nullopt, notes::isa_baseline})},
          {x86_note(l, {std::nullopt, std::nullopt, notes::isa_v2, std::nullopt, 8})}});
  notes::Outcome o = notes::run_on(r.file, {"--x86-isa-needed", "v3"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, harness::warning_line("obj: x86 ISA level needed set below v4, which the code uses\n"));
  bytes expected = notes::with_value(notes::with_value(r.file, r.isa_values[0], notes::isa_v3, false),
                                     r.isa_values[1], notes::isa_v3, false);
  EXPECT_EQ(o.after, expected);
}

// A level used that cannot be read is no warning, and no failure: the
// edit's own walk decides, as it did before the property was read.
TEST(BelowTheLevelUsed, AnUnreadableLevelUsedIsNoWarning) {
  const Layout& l = notes::layouts[2];
  NoteSegment s = l.segment();
  s.begin_properties().isa_needed(notes::isa_v3).property(isa_1_used, {4, 0, 0, 0, 0, 0, 0, 0}).end_properties();
  Built b = l.file().add(s).build();
  notes::Outcome o = notes::run_on(b.file, {"--x86-isa-needed", "baseline"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.after, notes::with_value(b.file, b.isa_values[0], notes::isa_baseline, false));
}

// ---- Real objects ----------------------------------------------------------

const char gcc[] = "/usr/bin/gcc";
const char qemu[] = "/usr/bin/qemu-x86_64";

// Code that the compiler vectorises with AVX2 for x86-64-v3.
const char dot_c[] = R"(float dot(const float *a, const float *b, int n) {
  float s = 0;
  for (int i = 0; i < n; i++) s += a[i] * b[i];
  return s;
}
int main(int argc, char **argv) {
  (void)argv;
  float a[256], b[256];
  for (int i = 0; i < 256; i++) { a[i] = (float)(i * argc); b[i] = (float)(256 - i); }
  return dot(a, b, 256) > 0 ? 0 : 1;
}
)";

class RealUsedProperties : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {gcc, harness::readelf_path})
      if (access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool;
    dir.write("dot.c", dot_c);
    harness::run_result r = run_program(
        {gcc, "-O3", "-march=x86-64-v3", "-mneeded", "-Wa,-mx86-used-note=yes", "-c", "dot.c"}, {.cwd = dir.path()});
    if (r.status != 0) GTEST_SKIP() << "the toolchain cannot build with these options: " << r.err;
    std::string notes = run_program({harness::readelf_path, "-n", "dot.o"}, {.cwd = dir.path()}).out;
    if (notes.find("x86 ISA used: ") == std::string::npos)
      GTEST_SKIP() << "the assembler recorded no ISA used property: " << notes;
  }

  harness::run_result tool(const std::vector<std::string>& args) { return harness::run_tool(args, {.cwd = dir.path()}); }

  harness::ScratchDir dir;
};

// --show agrees with readelf on every property of the object, before and
// after the level is lowered; the lowering warns, naming v3.
TEST_F(RealUsedProperties, AreShownAsReadelfReadsThemAndTheLoweringWarns) {
  harness::run_result shown = tool({"--show", "dot.o"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, harness::readelf_show_line(dir / "dot.o", "dot.o"));
  EXPECT_NE(shown.out.find(", x86 isa used baseline v3, x86 features used x86 xmm ymm"), std::string::npos)
      << shown.out;

  harness::run_result edit = tool({"--x86-isa-needed", "baseline", "dot.o"});
  EXPECT_EQ(edit.status, 0);
  EXPECT_EQ(edit.err, harness::warning_line("dot.o: x86 ISA level needed set below v3, which the code uses\n"));
  EXPECT_EQ(harness::readelf_isa_needed(dir / "dot.o"), "baseline");
  EXPECT_EQ(tool({"--show", "dot.o"}).out, harness::readelf_show_line(dir / "dot.o", "dot.o"));
}

// Why the warning exists: on a CPU of level v2 (qemu's Nehalem) the loader
// refuses the program linked from the object as it was, and the program
// linked from the lowered object starts and dies at its first AVX
// instruction.
TEST_F(RealUsedProperties, TheProgramOfTheLoweredObjectDiesWithSigill) {
  if (access(qemu, X_OK) != 0) GTEST_SKIP() << "needs " << qemu << " (Debian package qemu-user)";
  ASSERT_EQ(run_program({gcc, "-o", "as_built", "dot.o"}, {.cwd = dir.path()}).status, 0);
  ASSERT_EQ(tool({"--x86-isa-needed", "baseline", "dot.o"}).status, 0);
  ASSERT_EQ(run_program({gcc, "-o", "lowered", "dot.o"}, {.cwd = dir.path()}).status, 0);

  harness::run_result refused = run_program({qemu, "-cpu", "Nehalem", (dir / "as_built").string()});
  if (refused.status == 0) GTEST_SKIP() << "the loader under qemu does not check the ISA level";
  EXPECT_EQ(refused.status, 127);
  EXPECT_NE(refused.err.find("CPU ISA level is lower than required"), std::string::npos) << refused.err;

  harness::run_result died = run_program({qemu, "-cpu", "Nehalem", (dir / "lowered").string()});
  EXPECT_EQ(died.status, 128 + SIGILL) << died.err;
  // On a CPU that has the instructions the same program runs.
  EXPECT_EQ(run_program({qemu, "-cpu", "max", (dir / "lowered").string()}).status, 0);
}

}  // namespace
