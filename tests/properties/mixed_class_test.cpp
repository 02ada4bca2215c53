// A multilib tree of 32-bit and 64-bit programs, each marked for x86-64-v3,
// fixed in one run whatever order its files come in: a run that changes no
// machine holds no object to the class of the objects before it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "note_builder.h"

namespace {

using harness::bytes;
using notes::Built;
using notes::Layout;

// A shared object of the layout's machine (i386 for ELFCLASS32, x86-64 for
// ELFCLASS64) that needs x86-64-v3.
Built v3_library(const Layout& l) {
  // The segment is a temporary that lives until the end of this statement, so build() has to stay
  // in the same chain as add(). The offset of the ISA word ends up in isa_values, which the tests
  // use to work out the expected bytes.
  return notes::NoteFile(l.header().type(3))
      .add(l.segment().begin_properties().isa_needed(notes::isa_v3).end_properties())
      .build();
}

// The name serves as the path below the scratch directory, as the operand and as the prefix of the
// --show line. The layout is held by reference and must outlive the entry.
struct TreeFile {
  const char* name;
  const Layout& layout;
};

// The indices matter: entry 0 must be 32-bit and entry 2 64-bit, both little-endian, because later
// tests pass a literal false for the byte order of these two files.
const TreeFile lib32{"lib32/libv3_32.so", notes::layouts[0]};
const TreeFile lib64{"lib/libv3.so", notes::layouts[2]};
// Adds a change of byte order between two objects of the same class.
const TreeFile lib64be{"lib/libv3be.so", notes::layouts[3]};

struct OrderCase {
  const char* name;
  std::vector<TreeFile> files;
};

// GoogleTest finds this by argument-dependent lookup; otherwise it would print the parameter as
// raw bytes.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

// The entries are copied from the three constants above, which therefore have to be defined first.
// The first order changes class once, the other two change it twice.
const OrderCase orders[] = {
    {"ThirtyTwoBitFirst", {lib32, lib64, lib64be}},
    {"SixtyFourBitFirst", {lib64, lib32, lib64be}},
    {"ThirtyTwoBitBetween", {lib64be, lib32, lib64}},
};

class MixedClassTree : public testing::TestWithParam<OrderCase> {
 protected:
  void SetUp() override {
    // built and operands grow in step with the files of the parameter, so one index means the same
    // file in all three.
    for (const TreeFile& f : GetParam().files) {
      built.push_back(v3_library(f.layout));
      dir.write(f.name, built.back().file);
      operands.push_back(f.name);
    }
  }

  harness::run_result run(std::vector<std::string> args) {
    args.insert(args.end(), operands.begin(), operands.end());
    // The tool runs inside the scratch directory, so the relative names work as operands and
    // appear unchanged in its output.
    return harness::run_tool(args, {.cwd = dir.path()});
  }

  // A new directory for each test, so no test sees files that another has already lowered.
  harness::ScratchDir dir;
  std::vector<Built> built;
  std::vector<std::string> operands;
};

TEST_P(MixedClassTree, IsLoweredToBaselineInAnyOrder) {
  harness::run_result r = run({"--x86-isa-needed", "baseline"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  const auto& files = GetParam().files;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Just the recorded ISA word is replaced, in the file's own byte order; any other changed byte
    // fails the comparison. at(0) throws if the builder recorded no value.
    bytes expected = notes::with_value(built[i].file, built[i].isa_values.at(0), notes::isa_baseline,
                                       files[i].layout.big_endian);
    EXPECT_EQ(harness::read_file(dir / files[i].name), expected) << files[i].name;
  }
}

TEST_P(MixedClassTree, IsRebrandedInAnyOrder) {
  harness::run_result r = run({"--output-osabi", "Linux"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const auto& files = GetParam().files;
  for (std::size_t i = 0; i < files.size(); ++i) {
    bytes expected = built[i].file;
    // Byte 7 of the ELF identification is EI_OSABI, and 3 is the value for Linux. A single byte
    // needs no care for byte order.
    expected[7] = 3;
    EXPECT_EQ(harness::read_file(dir / files[i].name), expected) << files[i].name;
  }
}

TEST_P(MixedClassTree, IsShownAndPreviewedInAnyOrder) {
  // One line for each file in operand order. The lines already say baseline although the files
  // still need v3, since --show reports the result of the edit without writing it.
  std::string lines;
  for (const TreeFile& f : GetParam().files)
    lines += std::string(f.name) + ": " + (f.layout.is_64 ? "ELF64" : "ELF32") + (f.layout.big_endian ? " MSB" : " LSB") +
             ", machine " + (f.layout.is_64 ? "x86_64" : "i386") +
             ", type dyn, osabi none, abiversion 0, x86 isa needed baseline\n";
  harness::run_result r = run({"--show", "--x86-isa-needed", "baseline"});
  EXPECT_EQ(r.out, lines);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  for (std::size_t i = 0; i < built.size(); ++i)
    EXPECT_EQ(harness::read_file(dir / GetParam().files[i].name), built[i].file);
}

INSTANTIATE_TEST_SUITE_P(Orders, MixedClassTree, testing::ValuesIn(orders),
                         [](const auto& info) { return std::string(info.param.name); });

// --input-mach still holds every object to the class its machine implies.
TEST(MixedClassTreeWithInputMachine, KeepsTheClassOfThatMachine) {
  harness::ScratchDir dir;
  Built b32 = v3_library(lib32.layout);
  // A 64-bit object that claims the i386 machine.
  Built odd = notes::NoteFile(notes::layouts[2].header().type(3).machine(3))
                  .add(notes::layouts[2].segment().begin_properties().isa_needed(notes::isa_v3).end_properties())
                  .build();
  // The mismatched object comes first, so the run also shows that its failure does not keep b.so
  // from being edited.
  dir.write("a.so", odd.file);
  dir.write("b.so", b32.file);
  harness::run_result r =
      harness::run_tool({"--input-mach", "i386", "--x86-isa-needed", "baseline", "a.so", "b.so"}, {.cwd = dir.path()});
  // Class 2 is ELFCLASS64 and class 1 is ELFCLASS32, the one that i386 implies.
  EXPECT_EQ(r.err, harness::diag("a.so: Unmatched input EI_CLASS: 2 is not 1\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(harness::read_file(dir / "a.so"), odd.file);
  EXPECT_EQ(harness::read_file(dir / "b.so"),
            notes::with_value(b32.file, b32.isa_values.at(0), notes::isa_baseline, false));
}

}  // namespace

namespace {

// The same through --recursive, whichever class the walk meets first.
TEST(MixedClassTreeWalked, IsLoweredWhateverClassComesFirst) {
  // "a" sorts before "m" and "z" after it, so a walk by name meets the 32-bit file first in one
  // round and the 64-bit file first in the other. Each round needs its own directory, or the
  // second would also find the first round's files.
  for (const char* first32 : {"a", "z"}) {
    harness::ScratchDir dir;
    Built b32 = v3_library(lib32.layout), b64 = v3_library(lib64.layout);
    std::string name32 = std::string("tree/") + first32 + "/libv3_32.so", name64 = "tree/m/libv3.so";
    dir.write(name32, b32.file);
    dir.write(name64, b64.file);
    harness::run_result r = harness::run_tool({"-r", "--x86-isa-needed", "baseline", "tree"}, {.cwd = dir.path()});
    EXPECT_EQ(r.err, "") << first32;
    EXPECT_EQ(r.status, 0) << first32;
    EXPECT_EQ(harness::read_file(dir / name32),
              notes::with_value(b32.file, b32.isa_values.at(0), notes::isa_baseline, false));
    EXPECT_EQ(harness::read_file(dir / name64),
              notes::with_value(b64.file, b64.isa_values.at(0), notes::isa_baseline, false));
  }
}

}  // namespace
