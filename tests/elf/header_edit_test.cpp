// The header check and update, run through the built tool on byte-built
// objects of both classes and byte orders. Each case states its files, the
// options, the exact stderr and status, and every byte that must change.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

// One operand: the bytes it holds before the run and how they must differ afterwards. Empty
// changes means the object must come through untouched, as rejected objects do.
struct object_file {
  std::string name;
  bytes content;
  // Offset 7 is the OSABI and 8 the ABI version. The type takes 16 and 17 and the machine 18 and
  // 19, with the low byte first in little-endian objects and last in big-endian ones.
  std::map<std::size_t, unsigned char> changes;  // offset -> new byte
};

// One run of the tool over all the files of the case, so what the tool remembers from one object
// to the next, such as a fixed input class, is tested too.
struct header_case {
  // Also becomes the name of the test, so it must be unique in the table and made of letters,
  // digits and underscores.
  const char* what;
  std::vector<std::string> options;
  // The order matters when a machine is written, because the first object may then fix the input
  // class for those after it.
  std::vector<object_file> files;  // also the operands, in this order
  // The whole of stderr, with the messages in operand order; empty when every object is accepted.
  std::string err;
  int status;
};

// A 64-bit x86_64 executable, the starting point of most 64-bit cases. The builder is returned by
// value, so a case can chain further setters without affecting another.
ElfBuilder exec64() { return ElfBuilder().type(2).machine(62).size(200); }
// Works on its own copy. The cases cut a 64-bit object to 20 bytes, well inside its 64-byte
// header, and a 32-bit one to 51, a single byte short of its 52-byte header.
bytes truncated(bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// The 32-bit counterpart of exec64, an i386 executable.
ElfBuilder exec32() { return ElfBuilder().elf32().type(2).machine(3).size(120); }

// Changes list only bytes that really differ. In BigEndian64AllFourFields the type goes from
// 0x0003 to 0x0001, so only offset 17 changes, while the machine goes from 0x1234 to 0x003e and
// both 18 and 19 do. OutputMachineAlreadySetSkipsEverything shows that an object already holding
// the output machine gets neither the input type check nor the new OSABI. When one object is
// rejected the others are still handled, but the status is 1.
const header_case header_cases[] = {
    {"BigEndian64ForeignMachineToX86_64", {"--output-mach", "x86_64"},
     {{"be.o", ElfBuilder().big_endian().machine(21).size(100).build(), {{19, 0x3e}}}}, "", 0},
    {"LittleEndian32AllFourFields",
     {"--output-mach", "i386", "--output-type", "dyn", "--output-osabi", "FreeBSD", "--output-abiversion", "7"},
     {{"a.o", ElfBuilder().elf32().type(1).machine(62).build(),
       {{7, 9}, {8, 7}, {16, 3}, {18, 3}}}},
     "", 0},
    {"BigEndian64AllFourFields",
     {"--output-mach", "x86-64", "--output-type", "rel", "--output-osabi", "Linux", "--output-abiversion", "0x10"},
     {{"b.o", ElfBuilder().big_endian().type(3).machine(0x1234).build(),
       {{7, 3}, {8, 0x10}, {17, 1}, {18, 0x00}, {19, 0x3e}}}},
     "", 0},
    {"BigEndian32Type", {"--output-type", "rel"},
     {{"c.o", exec32().big_endian().build(), {{17, 1}}}}, "", 0},
    {"LittleEndian32Machine", {"--output-mach", "iamcu"},
     {{"d.o", exec32().build(), {{18, 6}}}}, "", 0},
    {"DataNoneReadAsLittleEndian", {"--output-type", "dyn"},
     {{"e.o", exec64().data_encoding(0).build(), {{16, 3}}}}, "", 0},
    {"DataUndefinedReadAsLittleEndian", {"--input-type", "exec", "--output-type", "dyn"},
     {{"e.o", exec64().data_encoding(3).build(), {{16, 3}}}}, "", 0},
    {"AbiVersion255", {"--output-abiversion", "255"},
     {{"f.o", exec64().build(), {{8, 0xff}}}}, "", 0},
    {"FeatureOptionsAloneRewriteNothing", {"--enable-x86-feature", "ibt"},
     {{"g.o", ElfBuilder().type(1).size(80).build(), {}}}, "", 0},
    {"MatchingInputValuesAccepted",
     {"--input-mach", "x86_64", "--input-type", "exec", "--input-osabi", "none", "--input-abiversion", "0",
      "--output-osabi", "NetBSD"},
     {{"h.o", exec64().build(), {{7, 2}}}}, "", 0},
    {"OutputMachineAlreadySetSkipsEverything",
     {"--output-mach", "x86_64", "--output-osabi", "Linux", "--input-type", "rel"},
     {{"i.o", exec64().build(), {}}}, "", 0},
    {"ClassZeroRejected", {"--output-osabi", "Linux"},
     {{"j.o", exec64().ei_class(0).build(), {}}}, diag("j.o: Failed to read ELF header\n"), 1},
    {"ClassThreeRejected", {"--output-osabi", "Linux"},
     {{"j.o", exec64().ei_class(3).build(), {}}}, diag("j.o: Failed to read ELF header\n"), 1},
    {"TwentyByteObjectRejected", {"--output-osabi", "Linux"},
     {{"k.o", truncated(exec64().build(), 20), {}}},
     diag("k.o: Failed to read ELF header\n"), 1},
    {"Truncated32BitHeaderRejected", {"--output-osabi", "Linux"},
     {{"k.o", truncated(exec32().build(), 51), {}}},
     diag("k.o: Failed to read ELF header\n"), 1},
    {"NoElfMagicRejected", {"--output-osabi", "Linux"},
     {{"notes.txt", bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}, {}}},
     diag("notes.txt: Failed to read ELF header\n"), 1},
    {"VersionZeroUnsupported", {"--output-osabi", "Linux"},
     {{"l.o", exec64().ei_version(0).build(), {}}}, diag("l.o: Unsupported EI_VERSION: 0 is not 1\n"), 1},
    {"UnmatchedType", {"--input-type", "exec", "--output-osabi", "Linux"},
     {{"m.so", exec64().type(3).build(), {}}}, diag("m.so: Unmatched e_type: 3 is not 2\n"), 1},
    {"UnmatchedMachine", {"--input-mach", "x86_64", "--output-osabi", "Linux"},
     {{"n.o", exec64().machine(40).build(), {}}}, diag("n.o: Unmatched e_machine: 40 is not 62\n"), 1},
    {"UnmatchedOsabi", {"--input-osabi", "Solaris", "--output-osabi", "Linux"},
     {{"o.o", exec64().osabi(9).build(), {}}}, diag("o.o: Unmatched EI_OSABI: 9 is not 6\n"), 1},
    {"UnmatchedAbiVersion", {"--input-abiversion", "2", "--output-osabi", "Linux"},
     {{"p.o", exec64().abiversion(1).build(), {}}}, diag("p.o: Unmatched EI_ABIVERSION: 1 is not 2\n"), 1},
    {"InputMachineFixesClass", {"--input-mach", "i386", "--output-osabi", "Linux"},
     {{"q.o", exec64().machine(3).build(), {}}}, diag("q.o: Unmatched input EI_CLASS: 2 is not 1\n"), 1},
    {"OutputMachineNeeds64Bit", {"--output-mach", "l1om"},
     {{"r.o", exec32().build(), {}}}, diag("r.o: Unmatched output EI_CLASS: 1 is not 2\n"), 1},
    // A run that writes no machine sets no class rule: the objects' order
    // does not matter.
    {"FirstI386ObjectFixesNoClassWithoutOutputMachine", {"--output-osabi", "Linux"},
     {{"i386.o", exec32().build(), {{7, 3}}}, {"x86_64.o", exec64().build(), {{7, 3}}}}, "", 0},
    {"FirstL1omObjectFixesNoClassWithoutOutputMachine", {"--output-abiversion", "1"},
     {{"l1om.o", exec64().machine(180).build(), {{8, 1}}}, {"i386.o", exec32().build(), {{8, 1}}}}, "", 0},
    {"ObjectOfTheOtherClassThanItsMachineWithoutOutputMachine", {"--output-type", "dyn"},
     {{"q.o", exec64().machine(3).build(), {{16, 3}}}, {"k1om32.o", exec32().machine(181).build(), {{16, 3}}}},
     "", 0},
    {"FirstObjectEitherClassAcceptsBoth", {"--output-osabi", "Linux"},
     {{"x86_64.o", exec64().build(), {{7, 3}}}, {"i386.o", exec32().build(), {{7, 3}}}}, "", 0},
    {"ElfClass32X86_64AcceptedFirst", {"--output-osabi", "Linux"},
     {{"x32.o", exec32().machine(62).build(), {{7, 3}}}, {"i386.o", exec32().build(), {{7, 3}}}}, "", 0},
    // The class rule of a machine change: the first object's machine, or
    // the machine named by --input-mach, fixes the input class for the run
    // (i386 and IAMCU ELFCLASS32, L1OM and K1OM ELFCLASS64, any other
    // machine either), and --output-mach fixes the output class the same
    // way. An object that already has the output machine is not checked.
    {"FirstObjectFixesClassFor32Bit", {"--output-mach", "x86_64", "--output-osabi", "Linux"},
     {{"i386.o", exec32().build(), {{7, 3}, {18, 0x3e}}}, {"l1om.o", exec64().machine(180).build(), {}}},
     diag("l1om.o: Unmatched input EI_CLASS: 2 is not 1\n"), 1},
    {"FirstIamcuObjectFixesClassFor32Bit", {"--output-mach", "none", "--output-osabi", "Linux"},
     {{"iamcu.o", exec32().machine(6).build(), {{7, 3}, {18, 0}}}, {"x86_64.o", exec64().build(), {}}},
     diag("x86_64.o: Unmatched input EI_CLASS: 2 is not 1\n"), 1},
    {"FirstL1omObjectFixesClassFor64Bit", {"--output-mach", "x86_64", "--output-osabi", "Linux"},
     {{"l1om.o", exec64().machine(180).build(), {{7, 3}, {18, 0x3e}}}, {"i386.o", exec32().build(), {}},
      {"x86_64.o", exec64().build(), {}}},
     diag("i386.o: Unmatched input EI_CLASS: 1 is not 2\n"), 1},
    {"FirstK1omObjectFixesClassFor64Bit", {"--output-mach", "x86_64", "--output-osabi", "Linux"},
     {{"k1om.o", exec64().machine(181).build(), {{7, 3}, {18, 0x3e}}}, {"i386.o", exec32().build(), {}}},
     diag("i386.o: Unmatched input EI_CLASS: 1 is not 2\n"), 1},
    {"FirstObjectOfAnotherMachineAcceptsBoth", {"--output-mach", "x86_64", "--output-osabi", "Linux"},
     {{"sparc.o", exec32().machine(2).build(), {{7, 3}, {18, 0x3e}}},
      {"l1om.o", exec64().machine(180).build(), {{7, 3}, {18, 0x3e}}}, {"i386.o", exec32().build(), {{7, 3}, {18, 0x3e}}}},
     "", 0},
    {"FirstObjectOfMachineNoneAcceptsBoth", {"--output-mach", "x86_64", "--output-osabi", "Linux"},
     {{"none.o", exec64().machine(0).build(), {{7, 3}, {18, 0x3e}}}, {"i386.o", exec32().build(), {{7, 3}, {18, 0x3e}}}},
     "", 0},
    {"ClassFixedByAnObjectThatFailsItStaysFixed", {"--output-mach", "none", "--output-osabi", "Linux"},
     {{"q.o", exec64().machine(3).build(), {}}, {"x86_64.o", exec64().build(), {}},
      {"i386.o", exec32().build(), {{7, 3}, {18, 0}}}},
     diag("q.o: Unmatched input EI_CLASS: 2 is not 1\n") + diag("x86_64.o: Unmatched input EI_CLASS: 2 is not 1\n"),
     1},
    {"ObjectThatFailsFixesNoClassWithoutOutputMachine", {"--output-osabi", "Linux"},
     {{"q.o", exec64().machine(3).build(), {{7, 3}}}, {"x86_64.o", exec64().build(), {{7, 3}}},
      {"i386.o", exec32().build(), {{7, 3}}}},
     "", 0},
    {"InputMachineIamcuFixesClass", {"--input-mach", "iamcu", "--output-osabi", "Linux"},
     {{"iamcu.o", exec32().machine(6).build(), {{7, 3}}}, {"iamcu64.o", exec64().machine(6).build(), {}}},
     diag("iamcu64.o: Unmatched input EI_CLASS: 2 is not 1\n"), 1},
    {"InputMachineK1omFixesClass", {"--input-mach", "k1om", "--output-osabi", "Linux"},
     {{"k1om32.o", exec32().machine(181).build(), {}}},
     diag("k1om32.o: Unmatched input EI_CLASS: 1 is not 2\n"), 1},
    {"InputMachineX86_64AcceptsBoth", {"--input-mach", "x86_64", "--output-osabi", "Linux"},
     {{"x32.o", exec32().machine(62).build(), {{7, 3}}}, {"x86_64.o", exec64().build(), {{7, 3}}}}, "", 0},
    {"OutputMachineI386Needs32Bit", {"--output-mach", "i386"},
     {{"x86_64.o", exec64().build(), {}}, {"x32.o", exec32().machine(62).build(), {{18, 3}}}},
     diag("x86_64.o: Unmatched output EI_CLASS: 2 is not 1\n"), 1},
    {"OutputMachineIamcuNeeds32Bit", {"--output-mach", "iamcu"},
     {{"x86_64.o", exec64().build(), {}}}, diag("x86_64.o: Unmatched output EI_CLASS: 2 is not 1\n"), 1},
    {"OutputMachineK1omNeeds64Bit", {"--output-mach", "k1om"},
     {{"x86_64.o", exec64().build(), {{18, 181}}}, {"x32.o", exec32().machine(62).build(), {}}},
     diag("x32.o: Unmatched output EI_CLASS: 1 is not 2\n"), 1},
    {"OutputMachineX86_64TakesEitherClass", {"--output-mach", "x86_64"},
     {{"sparc.o", exec32().machine(2).build(), {{18, 0x3e}}}, {"l1om.o", exec64().machine(180).build(), {{18, 0x3e}}}},
     "", 0},
    {"RejectedObjectDoesNotStopTheNext", {"--input-type", "rel", "--output-abiversion", "1"},
     {{"exec.o", exec64().build(), {}}, {"rel.o", exec64().type(1).build(), {{8, 1}}}},
     diag("exec.o: Unmatched e_type: 2 is not 1\n"), 1},
};

// GoogleTest finds this by argument type and prints the case name in its messages instead of a
// dump of the struct.
void PrintTo(const header_case& c, std::ostream* os) { *os << c.what; }

// Holds no state; each case makes its own directory and files in the test body.
class HeaderEdit : public testing::TestWithParam<header_case> {};

TEST_P(HeaderEdit, ChangesExactlyTheRequestedBytes) {
  const header_case& c = GetParam();
  // A fresh directory for each case, so names such as i386.o can be used again in other cases.
  ScratchDir dir;
  std::vector<std::string> args = c.options;
  // Writes the files and appends their names after the options, keeping the table's order, which
  // decides which object the tool sees first.
  for (const auto& f : c.files) {
    dir.write(f.name, f.content);
    args.push_back(f.name);
  }
  // Running inside the directory lets the operands be bare names, and so the expected messages can
  // say "j.o: ..." without a path that changes from run to run.
  run_result r = run_tool(args, {.cwd = dir.path()});
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, c.status);
  // Rejected files are checked as well, since a failing object must keep every byte.
  for (const auto& f : c.files) {
    bytes after = read_file(dir / f.name);
    bytes expected = f.content;
    // at() throws for an offset beyond the object, so a wrong row fails the test instead of
    // writing outside the buffer.
    for (auto [offset, value] : f.changes) expected.at(offset) = value;
    // Built by comparing contents, not from the keys of changes, so a row that names a byte's old
    // value adds no offset. For x86_64.o in OutputMachineK1omNeeds64Bit, 62 becomes 181 and the
    // list is just 18.
    std::vector<std::size_t> want;
    for (std::size_t i = 0; i < expected.size(); ++i)
      if (expected[i] != f.content[i]) want.push_back(i);
    // The offsets alone would not notice a right place with a wrong value; the full comparison
    // below does, and also catches a changed length. This one gives the shorter message when a
    // stray byte was written.
    EXPECT_EQ(changed_offsets(f.content, after), want) << f.name;
    EXPECT_EQ(after, expected) << f.name;
  }
}

// Uses what as the suffix of each test name, so a single case can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, HeaderEdit, testing::ValuesIn(header_cases),
                         [](const auto& info) { return std::string(info.param.what); });

// A real object from the system compiler, both classes where the compiler
// can make them: the edit changes only byte 7 and the object still links.
TEST(HeaderEditRealObject, CompilerObjectKeepsEverythingElse) {
  // Needs gcc and readelf at the fixed paths below.
  ScratchDir dir;
  dir.write("t.c", std::string("int answer(void) { return 42; }\n"));
  run_result cc = run_program({"/usr/bin/gcc", "-c", (dir / "t.c").string(), "-o", (dir / "t.o").string()});
  // Stops here if the compiler fails, because there would be no object to edit; its stderr goes
  // into the message.
  ASSERT_EQ(cc.status, 0) << cc.err;
  // Has to be read before the tool runs, as the edit is made in place.
  bytes before = read_file(dir / "t.o");
  // The input type check passes because -c yields a relocatable file, which is type rel.
  run_result r = run_tool({"--input-type", "rel", "--output-osabi", "FreeBSD", "t.o"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  bytes after = read_file(dir / "t.o");
  // Relies on the compiler leaving something other than 9 in byte 7. If it already wrote the
  // FreeBSD value, nothing would change and this check would fail.
  EXPECT_EQ(changed_offsets(before, after), offsets({7}));
  EXPECT_EQ(after[7], 9);
  // Lets a separate ELF reader confirm that the header still parses and that the value 9 is
  // understood as FreeBSD.
  run_result readelf = run_program({"/usr/bin/readelf", "-h", (dir / "t.o").string()});
  EXPECT_NE(readelf.out.find("FreeBSD"), std::string::npos) << readelf.out;
}

}  // namespace
