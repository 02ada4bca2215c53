// Program-property notes in regions whose alignment is not the class's,
// made by the system's assembler and linker and read back by readelf.
// Inside the note the properties are padded as readelf, the linkers and the
// loader pad them, to 8 bytes in ELFCLASS64 and to 4 in ELFCLASS32, while
// the note's own name and descriptor keep the region's alignment:
//   - a 64-bit object whose note section is declared `.p2align 2`, as
//     hand-written assembly often declares it (sh_addralign 4);
//   - the program GNU ld links from it (PT_NOTE and PT_GNU_PROPERTY with
//     p_align 4);
//   - 32-bit programs whose note segment has p_align 8, linked without a C
//     library (as --32, ld -m elf_i386), so that no 32-bit libc is needed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "note_builder.h"
#include "readelf.h"

namespace {

using harness::bytes;
using harness::run_program;

const char as_path[] = "/usr/bin/as";
const char ld_path[] = "/usr/bin/ld";

// IBT|SHSTK and the ISA baseline, each property padded to 8 bytes by a
// word of its own: the section asks for no more than 4-byte alignment.
const char cet_baseline_64[] = R"(	.section .note.gnu.property,"a",@note
	.p2align 2
	.long 4              # n_namesz
	.long 32             # n_descsz
	.long 5              # NT_GNU_PROPERTY_TYPE_0
	.asciz "GNU"
	.long 0xc0000002     # GNU_PROPERTY_X86_FEATURE_1_AND
	.long 4
	.long 3              # IBT | SHSTK
	.long 0
	.long 0xc0008002     # GNU_PROPERTY_X86_ISA_1_NEEDED
	.long 4
	.long 1              # baseline
	.long 0
	.text
	.globl _start
_start:
	mov $60, %eax
	xor %edi, %edi
	syscall
)";

// The stack size and SHSTK, 12 bytes each, in a section aligned to 8 that
// ld merges into .note.gnu.property.
const char stack_shstk_32[] = R"(	.section .note.gnu.property,"a",@note
	.p2align 3
	.long 4
	.long 24
	.long 5
	.asciz "GNU"
	.long 1              # GNU_PROPERTY_STACK_SIZE
	.long 4
	.long 0x100000
	.long 0xc0000002     # GNU_PROPERTY_X86_FEATURE_1_AND
	.long 4
	.long 2              # SHSTK
	.text
	.globl _start
_start:
	movl $1, %eax
	xorl %ebx, %ebx
	int $0x80
)";

// The same properties with no feature bit set, in a note section of
// another name, which ld copies as it is (it drops a merged feature
// property of 0): the note ends padded to 8 as the segment's alignment
// asks.
const char stack_none_32[] = R"(	.section .note.x86,"a",@note
	.p2align 3
	.long 4
	.long 24
	.long 5
	.asciz "GNU"
	.long 1              # GNU_PROPERTY_STACK_SIZE
	.long 4
	.long 0x100000
	.long 0xc0000002     # GNU_PROPERTY_X86_FEATURE_1_AND
	.long 4
	.long 0
	.text
	.globl _start
_start:
	movl $1, %eax
	xorl %ebx, %ebx
	int $0x80
)";

struct Built {
  harness::ScratchDir dir;
  std::string problem;  // why the objects could not be made
};

Built* built = nullptr;

std::string make(const std::vector<std::string>& argv) {
  harness::run_options options;
  options.cwd = built->dir.path();
  harness::run_result r = run_program(argv, options);
  return r.status == 0 ? "" : argv[0] + " failed: " + r.err;
}

// readelf -W's lines for `file` with `option` (-S, -l).
std::vector<std::string> readelf_lines(const std::string& option, const std::string& file) {
  harness::run_result r = run_program({harness::readelf_path, option + "W", (built->dir / file).string()});
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The file offset and alignment of section `name`, as readelf -S gives
// them ("[Nr] Name Type Address Off Size ES Flg Lk Inf Al").
struct section_place {
  std::size_t offset = 0;
  unsigned long align = 0;
};
section_place section(const std::string& file, const std::string& name) {
  for (const std::string& line : readelf_lines("-S", file)) {
    std::size_t bracket = line.find(']');
    if (bracket == std::string::npos) continue;
    std::istringstream words(line.substr(bracket + 1));
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() < 10 || w[0] != name) continue;
    return {std::stoul(w[3], nullptr, 16), std::stoul(w.back())};
  }
  return {};
}

// The p_align of every program header of type `type` ("NOTE",
// "GNU_PROPERTY"), in table order.
std::vector<unsigned long> segment_aligns(const std::string& file, const std::string& type) {
  std::vector<unsigned long> aligns;
  for (const std::string& line : readelf_lines("-l", file)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() >= 8 && w[0] == type) aligns.push_back(std::stoul(w.back(), nullptr, 16));
  }
  return aligns;
}

class ClassPadding : public testing::Test {
 public:
  static void SetUpTestSuite() {
    built = new Built;
    for (const char* tool : {as_path, ld_path, harness::readelf_path})
      if (access(tool, X_OK) != 0) {
        built->problem = std::string("needs ") + tool;
        return;
      }
    built->dir.write("cet_baseline_64.s", cet_baseline_64);
    built->dir.write("stack_shstk_32.s", stack_shstk_32);
    built->dir.write("stack_none_32.s", stack_none_32);
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {as_path, "--64", "-o", "obj64.o", "cet_baseline_64.s"},
             {ld_path, "-o", "prog64", "obj64.o"},
             {as_path, "--32", "-o", "stack_shstk_32.o", "stack_shstk_32.s"},
             {ld_path, "-m", "elf_i386", "-o", "shstk32", "stack_shstk_32.o"},
             {as_path, "--32", "-o", "stack_none_32.o", "stack_none_32.s"},
             {ld_path, "-m", "elf_i386", "-o", "none32", "stack_none_32.o"},
         }) {
      built->problem = make(step);
      if (!built->problem.empty()) return;
    }
  }
  static void TearDownTestSuite() {
    delete built;
    built = nullptr;
  }

  void SetUp() override {
    if (!built->problem.empty()) GTEST_SKIP() << built->problem;
  }

  // Runs the tool in the objects' directory, on `file` by that name.
  static harness::run_result run(std::vector<std::string> args, const std::string& file) {
    args.push_back(file);
    harness::run_options options;
    options.cwd = built->dir.path();
    return harness::run_tool(args, options);
  }

  // --show of `file` prints the line readelf reads, which ends with
  // `properties`, and changes nothing.
  static void shown_as_readelf_reads(const std::string& file, const std::string& properties) {
    std::string line = harness::readelf_show_line(built->dir / file, file);
    ASSERT_NE(line.find(", " + properties + "\n"), std::string::npos) << line;
    bytes before = harness::read_file(built->dir / file);
    harness::run_result r = run({"--show"}, file);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(harness::read_file(built->dir / file), before);
  }
};

TEST_F(ClassPadding, ObjectWithNoteSectionAlignedTo4IsShown) {
  ASSERT_EQ(section("obj64.o", ".note.gnu.property").align, 4u);
  shown_as_readelf_reads("obj64.o", "x86 features ibt shstk, x86 isa needed baseline");
}

TEST_F(ClassPadding, ProgramWithNoteSegmentsAlignedTo4IsShownAndEdited) {
  ASSERT_EQ(segment_aligns("prog64", "NOTE"), std::vector<unsigned long>{4});
  ASSERT_EQ(segment_aligns("prog64", "GNU_PROPERTY"), std::vector<unsigned long>{4});
  shown_as_readelf_reads("prog64", "x86 features ibt shstk, x86 isa needed baseline");

  // The ISA value lies behind the note header and name (16 bytes), the
  // feature property padded to 8 (16 bytes) and its own header (8 bytes).
  std::size_t isa_value = section("prog64", ".note.gnu.property").offset + 16 + 16 + 8;
  bytes before = harness::read_file(built->dir / "prog64");
  ASSERT_EQ(harness::get(before, isa_value - 8, 4, false), notes::x86_isa_1_needed);
  harness::run_result r = run({"--x86-isa-needed", "v3"}, "prog64");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(harness::readelf_isa_needed(built->dir / "prog64"), "baseline v2 v3");
  EXPECT_EQ(harness::readelf_features(built->dir / "prog64"), "ibt shstk");
  EXPECT_EQ(harness::read_file(built->dir / "prog64"), notes::with_value(before, isa_value, notes::isa_v3, false));
}

// A 32-bit program whose note segment has p_align 8, and where its feature
// value lies: behind the note header and name (16 bytes), the 12-byte
// stack-size property and the feature property's header (8 bytes).
struct Program32 {
  const char* name;
  const char* file;
  const char* section;      // the note's section
  std::uint32_t before;     // the feature value as linked
  const char* shown;        // readelf's features before the edit
  const char* after;        // readelf's features after --enable-x86-feature ibt
};

void PrintTo(const Program32& p, std::ostream* os) { *os << p.name; }

const Program32 programs32[] = {
    {"MergedByLd", "shstk32", ".note.gnu.property", notes::shstk, "shstk", "ibt shstk"},
    {"CopiedByLd", "none32", ".note.x86", 0, "none", "ibt"},
};

class ClassPadding32 : public ClassPadding, public testing::WithParamInterface<Program32> {};

TEST_P(ClassPadding32, NoteSegmentAlignedTo8IsEdited) {
  const Program32& p = GetParam();
  ASSERT_EQ(segment_aligns(p.file, "NOTE"), std::vector<unsigned long>{8});
  ASSERT_EQ(harness::readelf_features(built->dir / p.file), std::string(p.shown));
  shown_as_readelf_reads(p.file, std::string("x86 features ") + p.shown);

  std::size_t value = section(p.file, p.section).offset + 16 + 12 + 8;
  bytes before = harness::read_file(built->dir / p.file);
  ASSERT_EQ(harness::get(before, value - 8, 4, false), notes::x86_feature_1_and);
  ASSERT_EQ(harness::get(before, value, 4, false), p.before);
  harness::run_result r = run({"--enable-x86-feature", "ibt"}, p.file);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(harness::readelf_features(built->dir / p.file), std::string(p.after));
  EXPECT_EQ(harness::read_file(built->dir / p.file), notes::with_value(before, value, p.before | notes::ibt, false));
}

INSTANTIATE_TEST_SUITE_P(Programs, ClassPadding32, testing::ValuesIn(programs32),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
