// The properties at the end of a --show line, one test for every machine
// and property: the words written out for values of each property, and
// every row of the property table shown as readelf -n reads it, with each
// of its named bits, all of them and a bit without a name, in every class
// and byte order, for executables and shared objects. The files are only
// read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "note_builder.h"
#include "properties/properties.h"
#include "readelf.h"

namespace {

using harness::bytes;
using notes::Layout;

constexpr std::uint16_t et_exec = 2, et_dyn = 3;

// A file of the layout's class and byte order, of `machine` and `type`,
// with one PT_NOTE segment holding one property of `pr_type` and a
// PT_GNU_PROPERTY entry covering the same bytes, as the linker lays them
// out.
bytes with_property(const Layout& l, std::uint16_t machine, std::uint16_t type, std::uint32_t pr_type,
                    std::uint32_t value) {
  notes::NoteSegment s = l.segment();
  s.begin_properties().property(pr_type, s.word(value)).end_properties();
  return notes::NoteFile(l.header().machine(machine).type(type))
      .add(s)
      .cover(0, notes::pt_gnu_property)
      .build()
      .file;
}

const char* type_name(std::uint16_t type) { return type == et_exec ? "exec" : "dyn"; }

std::string header_text(const Layout& l, const std::string& machine, std::uint16_t type) {
  return std::string(l.is_64 ? "ELF64" : "ELF32") + (l.big_endian ? " MSB" : " LSB") + ", machine " + machine +
         ", type " + type_name(type) + ", osabi none, abiversion 0";
}

const Layout plain_layouts[] = {notes::layouts[0], notes::layouts[1], notes::layouts[2], notes::layouts[3]};

class ReadelfTest {
 public:
  static bool missing() { return access(harness::readelf_path, X_OK) != 0; }
};

// ---- Values of each property, and the words of their line ----------------

// A machine as a case names it: its number in each class, and how the
// line names it.
struct machine_case {
  std::uint16_t em32, em64;
  const char* shown32;
  const char* shown64;
};
constexpr machine_case x86{3, 62, "i386", "x86_64"};
constexpr machine_case aarch64{183, 183, "aarch64", "aarch64"};

struct value_case {
  const char* name;
  machine_case machine;
  std::uint32_t pr_type;
  std::uint32_t value;
  const char* shown;  // the end of the line
};

void PrintTo(const value_case& c, std::ostream* os) { *os << c.name; }

const value_case value_cases[] = {
    {"X86None", x86, notes::x86_feature_1_and, 0, "x86 features none"},
    {"X86Ibt", x86, notes::x86_feature_1_and, notes::ibt, "x86 features ibt"},
    {"X86IbtShstk", x86, notes::x86_feature_1_and, notes::ibt | notes::shstk, "x86 features ibt shstk"},
    {"X86All", x86, notes::x86_feature_1_and, 0xf, "x86 features ibt shstk lam_u48 lam_u57"},
    {"X86ShstkLamU57", x86, notes::x86_feature_1_and, notes::shstk | notes::lam_u57, "x86 features shstk lam_u57"},
    {"X86NamedAndRest", x86, notes::x86_feature_1_and, 0x13, "x86 features ibt shstk 0x10"},
    {"X86RestOnly", x86, notes::x86_feature_1_and, 0x30, "x86 features 0x30"},
    {"X86EveryBit", x86, notes::x86_feature_1_and, 0xffffffff, "x86 features ibt shstk lam_u48 lam_u57 0xfffffff0"},
    {"IsaBaseline", x86, notes::x86_isa_1_needed, notes::isa_baseline, "x86 isa needed baseline"},
    {"IsaV3", x86, notes::x86_isa_1_needed, notes::isa_v3, "x86 isa needed baseline v2 v3"},
    {"IsaV4Alone", x86, notes::x86_isa_1_needed, 8, "x86 isa needed v4"},
    {"IsaNamedAndRest", x86, notes::x86_isa_1_needed, 0x12, "x86 isa needed v2 0x10"},
    // The rows of what the code uses and needs (pr_types 0xc0010002,
    // 0xc0010001, 0xc0008001), shown and never edited.
    {"IsaUsedBaselineV3", x86, 0xc0010002, 0x5, "x86 isa used baseline v3"},
    {"IsaUsedNamedAndRest", x86, 0xc0010002, 0x28, "x86 isa used v4 0x20"},
    {"FeaturesUsedX86XmmYmm", x86, 0xc0010001, 0x19, "x86 features used x86 xmm ymm"},
    {"FeaturesUsedEveryNamedBit", x86, 0xc0010001, 0xfff,
     "x86 features used x86 x87 mmx xmm ymm zmm fxsr xsave xsaveopt xsavec tmm mask"},
    {"FeaturesNeededNamedAndRest", x86, 0xc0008001, 0x1c02, "x86 features needed x87 tmm mask 0x1000"},
    {"FeaturesNeededNone", x86, 0xc0008001, 0, "x86 features needed none"},
    {"AArch64None", aarch64, notes::aarch64_feature_1_and, 0, "aarch64 features none"},
    {"AArch64Bti", aarch64, notes::aarch64_feature_1_and, notes::bti, "aarch64 features bti"},
    {"AArch64Pac", aarch64, notes::aarch64_feature_1_and, notes::pac, "aarch64 features pac"},
    {"AArch64BtiPac", aarch64, notes::aarch64_feature_1_and, notes::bti | notes::pac, "aarch64 features bti pac"},
    {"AArch64Gcs", aarch64, notes::aarch64_feature_1_and, notes::gcs, "aarch64 features gcs"},
    {"AArch64All", aarch64, notes::aarch64_feature_1_and, 0x7, "aarch64 features bti pac gcs"},
    {"AArch64NamedAndRest", aarch64, notes::aarch64_feature_1_and, 0x9, "aarch64 features bti 0x8"},
    {"AArch64RestOnly", aarch64, notes::aarch64_feature_1_and, 0x30, "aarch64 features 0x30"},
    {"AArch64EveryBit", aarch64, notes::aarch64_feature_1_and, 0xffffffff,
     "aarch64 features bti pac gcs 0xfffffff8"},
};

class ShownPropertyValues : public testing::TestWithParam<std::tuple<value_case, Layout>> {
 protected:
  void SetUp() override {
    if (ReadelfTest::missing()) GTEST_SKIP() << "needs readelf";
  }
};

TEST_P(ShownPropertyValues, EndTheLineAsReadelfReadsThem) {
  const auto& [c, l] = GetParam();
  for (std::uint16_t type : {et_exec, et_dyn}) {
    bytes file = with_property(l, l.is_64 ? c.machine.em64 : c.machine.em32, type, c.pr_type, c.value);
    notes::ShownRun s = notes::show_beside_readelf(file);
    std::string machine = l.is_64 ? c.machine.shown64 : c.machine.shown32;
    EXPECT_EQ(s.result.out, "obj: " + header_text(l, machine, type) + ", " + c.shown + "\n");
    EXPECT_EQ(s.result.out, s.readelf_line);
    EXPECT_EQ(s.result.err, "");
    EXPECT_EQ(s.result.status, 0);
    EXPECT_EQ(s.after, file);
  }
}

INSTANTIATE_TEST_SUITE_P(Values, ShownPropertyValues,
                         testing::Combine(testing::ValuesIn(value_cases), testing::ValuesIn(plain_layouts)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// ---- Every row of the property table --------------------------------------

// The values a row is shown with: each of its named bits alone, all of
// them, and all of them with the highest bit, which no row names.
std::vector<std::uint32_t> values_of(const hdrmend::property_row& row) {
  std::vector<std::uint32_t> values;
  std::uint32_t all = 0;
  for (const hdrmend::keyword& k : row.keywords)
    if (!k.alias) {
      values.push_back(k.value);
      all |= k.value;
    }
  values.push_back(all);
  values.push_back(all | 0x80000000u);
  return values;
}

class ShownPropertyRows : public testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    if (ReadelfTest::missing()) GTEST_SKIP() << "needs readelf";
  }
};

// readelf is the oracle: a row added to the table is shown here as soon
// as readelf_show_line knows how readelf prints it.
TEST_P(ShownPropertyRows, EveryRowEndsTheLineAsReadelfReadsIt) {
  const Layout& l = GetParam();
  for (const hdrmend::property_row& row : hdrmend::property_rows)
    for (std::uint16_t machine : row.machine->machines) {
      // A class the machine has: i386 objects are 32-bit, x86-64 ones
      // 64-bit; AArch64 has both.
      if ((machine == 3 && l.is_64) || (machine == 62 && !l.is_64)) continue;
      for (std::uint32_t value : values_of(row))
        for (std::uint16_t type : {et_exec, et_dyn}) {
          bytes file = with_property(l, machine, type, row.pr_type, value);
          notes::ShownRun s = notes::show_beside_readelf(file);
          std::string where = std::string(row.label) + ", machine " + std::to_string(machine) + ", value " +
                              std::to_string(value) + ", type " + type_name(type);
          EXPECT_EQ(s.result.out, s.readelf_line) << where;
          EXPECT_NE(s.readelf_line.find(", " + std::string(row.label) + " "), std::string::npos)
              << where << ": readelf shows no such property; teach readelf_show_line its words";
          EXPECT_EQ(s.result.err, "") << where;
          EXPECT_EQ(s.result.status, 0) << where;
          EXPECT_EQ(s.after, file) << where;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ShownPropertyRows, testing::ValuesIn(plain_layouts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
