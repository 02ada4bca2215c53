// The x86 ISA level where programs get it from: relocatable objects made by
// the system's compiler with -march=x86-64-v3 -mneeded, static libraries of
// them (ordinary, thin and nested), and a startup file marked for v3, as a
// crt1.o built for a newer CPU is. The linker ORs their levels into every
// program it links; once they are lowered in place, a program linked
// against them afterwards needs x86-64-baseline only, readelf agrees, and
// the program runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "readelf.h"

namespace {

using harness::run_program;

const char gcc[] = "/usr/bin/gcc";
const char ar[] = "/usr/bin/ar";
const char ld[] = "/usr/bin/ld";
const char objcopy[] = "/usr/bin/objcopy";
const char crt1[] = "/usr/lib/x86_64-linux-gnu/crt1.o";

const char main_c[] = R"(#include <stdio.h>
int f(int), g(int);
int main(void) { printf("started %d\n", f(2) + g(3)); return 0; }
)";

class RealLibraries : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {gcc, ar, ld, objcopy, crt1, harness::readelf_path})
      if (access(tool, R_OK) != 0) GTEST_SKIP() << "needs " << tool;
    dir.write("main.c", main_c);
    dir.write("f.c", "int f(int x) { return x * 3; }\n");
    dir.write("g.c", "int g(int x) { return x + 4; }\n");
    dir.write("mark.c", "");
    for (const char* unit : {"f", "g", "mark"}) {
      std::string c = std::string(unit) + ".c", o = std::string(unit) + ".o";
      run({gcc, "-O2", "-march=x86-64-v3", "-mneeded", "-c", "-o", o, c});
      if (HasFatalFailure()) return;
      if (harness::readelf_isa_needed(dir / o) != "baseline v2 v3")
        GTEST_SKIP() << "the compiler does not mark " << o << " for x86-64-v3";
    }
    // The startup file as a newer CPU's toolchain leaves it: this system's
    // crt1.o, linked with an object that needs v3.
    std::filesystem::create_directory(dir / "crt");
    run({ld, "-r", "-o", "crt/crt1.o", crt1, "mark.o"});
    if (HasFatalFailure()) return;
    if (harness::readelf_isa_needed(dir / "crt/crt1.o") != "baseline v2 v3")
      GTEST_SKIP() << "ld -r did not keep the level of its inputs";
    run({ar, "rcs", "libv3.a", "f.o", "g.o"});
    // A thin archive of copies, and a thin archive that holds an ordinary
    // one: its members are nested.
    std::filesystem::create_directory(dir / "thin");
    std::filesystem::create_directory(dir / "nest");
    for (const char* o : {"f.o", "g.o"}) {
      std::filesystem::copy_file(dir / o, dir / "thin" / o);
      std::filesystem::copy_file(dir / o, dir / "nest" / o);
    }
    run({ar, "rcT", "thin/libthin.a", "thin/f.o", "thin/g.o"});
    run({ar, "rcs", "nest/libinner.a", "nest/f.o", "nest/g.o"});
    run({ar, "rcT", "nest/libouter.a", "nest/libinner.a"});
  }

  void run(const std::vector<std::string>& argv) {
    harness::run_result r = run_program(argv, {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  }
  harness::run_result tool(const std::vector<std::string>& args) { return harness::run_tool(args, {.cwd = dir.path()}); }

  // Links main.c with the marked startup file and `library`.
  std::optional<std::string> link(const std::string& out, const std::string& library) {
    harness::run_result r =
        run_program({gcc, "-no-pie", "-B", "crt/", "-o", out, "main.c", library}, {.cwd = dir.path()});
    if (r.status != 0) return std::nullopt;
    return harness::readelf_isa_needed(dir / out);
  }

  harness::ScratchDir dir;
};

TEST_F(RealLibraries, AreLoweredAndAProgramLinkedAfterwardsNeedsBaselineOnly) {
  std::optional<std::string> before = link("before", "libv3.a");
  if (!before) GTEST_SKIP() << "the compiler cannot link with -B crt/ -no-pie";
  ASSERT_EQ(before, "baseline v2 v3");

  harness::run_result edit = tool({"--x86-isa-needed", "baseline", "crt/crt1.o", "libv3.a"});
  EXPECT_EQ(edit.err, "");
  EXPECT_EQ(edit.out, "");
  EXPECT_EQ(edit.status, 0);

  EXPECT_EQ(harness::readelf_isa_needed(dir / "crt/crt1.o"), "baseline");
  EXPECT_EQ(harness::readelf_show_lines("libv3.a", dir.path()),
            "libv3.a(f.o): ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0, x86 isa needed baseline\n"
            "libv3.a(g.o): ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0, x86 isa needed baseline\n");
  harness::run_result shown = tool({"--show", "crt/crt1.o", "libv3.a"});
  EXPECT_EQ(shown.out, harness::readelf_show_lines("crt/crt1.o", dir.path()) +
                           harness::readelf_show_lines("libv3.a", dir.path()));
  // The archive's symbol table still serves the linker.
  EXPECT_EQ(link("after", "libv3.a"), "baseline");
  harness::run_result started = run_program({(dir / "after").string()});
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out, "started 13\n");

  // The same level again changes nothing.
  harness::bytes library = harness::read_file(dir / "libv3.a"), startup = harness::read_file(dir / "crt/crt1.o");
  EXPECT_EQ(tool({"--x86-isa-needed", "baseline", "crt/crt1.o", "libv3.a"}).status, 0);
  EXPECT_EQ(harness::read_file(dir / "libv3.a"), library);
  EXPECT_EQ(harness::read_file(dir / "crt/crt1.o"), startup);
}

TEST_F(RealLibraries, ThinAndNestedMembersAreLowered) {
  harness::run_result edit = tool({"--x86-isa-needed", "v2", "thin/libthin.a", "nest/libouter.a"});
  EXPECT_EQ(edit.err, "");
  EXPECT_EQ(edit.status, 0);
  for (const char* o : {"thin/f.o", "thin/g.o"}) EXPECT_EQ(harness::readelf_isa_needed(dir / o), "baseline v2") << o;
  // The ordinary archive inside was edited in place; the loose copies the
  // thin archive was made from are not its members.
  EXPECT_EQ(harness::readelf_show_lines("nest/libinner.a", dir.path()),
            "nest/libinner.a(f.o): ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0, x86 isa needed baseline v2\n"
            "nest/libinner.a(g.o): ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0, x86 isa needed baseline v2\n");
  EXPECT_EQ(harness::readelf_isa_needed(dir / "nest/f.o"), "baseline v2 v3");
  harness::run_result shown = tool({"--show", "thin/libthin.a", "nest/libouter.a"});
  EXPECT_EQ(shown.out, harness::readelf_show_lines("thin/libthin.a", dir.path()) +
                           harness::readelf_show_lines("nest/libouter.a", dir.path()));
  EXPECT_EQ(shown.status, 0);

  std::optional<std::string> linked = link("thin_linked", "thin/libthin.a");
  if (!linked) GTEST_SKIP() << "the compiler cannot link with -B crt/ -no-pie";
  // The startup file still says v3, and the linker ORs it in.
  EXPECT_EQ(linked, "baseline v2 v3");
  ASSERT_EQ(tool({"--x86-isa-needed", "v2", "crt/crt1.o"}).status, 0);
  EXPECT_EQ(link("thin_linked", "thin/libthin.a"), "baseline v2");
  EXPECT_EQ(run_program({(dir / "thin_linked").string()}).out, "started 13\n");
}

// This system's own startup file, as it is installed: it already says
// baseline where it says anything, so lowering it to baseline writes
// nothing.
TEST_F(RealLibraries, TheSystemsStartupFileAsInstalledIsLeftAsItIs) {
  std::filesystem::copy_file(crt1, dir / "crt1.o");
  harness::bytes before = harness::read_file(dir / "crt1.o");
  std::optional<std::string> level = harness::readelf_isa_needed(dir / "crt1.o");
  harness::run_result edit = tool({"--x86-isa-needed", "baseline", "crt1.o"});
  EXPECT_EQ(edit.err, "");
  EXPECT_EQ(edit.status, 0);
  if (level == "baseline" || !level) {
    EXPECT_EQ(harness::read_file(dir / "crt1.o"), before);
  }
  EXPECT_EQ(harness::readelf_isa_needed(dir / "crt1.o"), level ? std::optional<std::string>("baseline") : std::nullopt);
}

// The preview shows the lowered level and leaves every byte.
TEST_F(RealLibraries, PreviewShowsTheLevelTheEditWouldLeave) {
  harness::bytes library = harness::read_file(dir / "libv3.a");
  harness::run_result r = tool({"--show", "--x86-isa-needed", "baseline", "libv3.a"});
  EXPECT_EQ(r.out,
            "libv3.a(f.o): ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0, x86 isa needed baseline\n"
            "libv3.a(g.o): ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0, x86 isa needed baseline\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(harness::read_file(dir / "libv3.a"), library);
}

// An object with a second program-property note of its own, added as a
// section of its own: --show prints the OR, as the linker takes it, and
// the edit sets both.
TEST_F(RealLibraries, EveryInstanceInAnObjectIsSet) {
  // A note that needs v4: owner "GNU", NT_GNU_PROPERTY_TYPE_0, x86 ISA-1
  // needed 0xf, padded to 8 bytes.
  const harness::bytes v4_note = {4, 0, 0, 0, 16, 0, 0, 0, 5, 0, 0, 0, 'G', 'N', 'U', 0,
                                  0x02, 0x80, 0x00, 0xc0, 4, 0, 0, 0, 0x0f, 0, 0, 0, 0, 0, 0, 0};
  dir.write("v4.note", v4_note);
  run({objcopy, "--add-section", ".note.extra=v4.note", "f.o", "two.o"});
  harness::run_result shown = tool({"--show", "two.o"});
  EXPECT_EQ(shown.out,
            "two.o: ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0, x86 isa needed baseline v2 v3 v4\n");
  harness::bytes before = harness::read_file(dir / "two.o");

  harness::run_result edit = tool({"--x86-isa-needed", "v2", "two.o"});
  EXPECT_EQ(edit.err, "");
  EXPECT_EQ(edit.status, 0);
  // Two values changed, one byte each: 7 to 3 and 0xf to 3.
  EXPECT_EQ(harness::changed_offsets(before, harness::read_file(dir / "two.o")).size(), 2u);
  harness::run_result notes = run_program({harness::readelf_path, "-n", "two.o"}, {.cwd = dir.path()});
  std::size_t first = notes.out.find("x86 ISA needed: x86-64-baseline, x86-64-v2\n");
  ASSERT_NE(first, std::string::npos) << notes.out;
  EXPECT_NE(notes.out.find("x86 ISA needed: x86-64-baseline, x86-64-v2\n", first + 1), std::string::npos) << notes.out;
  EXPECT_EQ(tool({"--show", "two.o"}).out,
            "two.o: ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0, x86 isa needed baseline v2\n");
}

// The feature options keep to programs: an object's IBT and SHSTK bits say
// what its code was built with.
TEST_F(RealLibraries, FeatureBitsOfObjectsStayWithTheLevelLowered) {
  run({gcc, "-O2", "-fcf-protection=full", "-march=x86-64-v3", "-mneeded", "-c", "-o", "cet.o", "f.c"});
  ASSERT_EQ(harness::readelf_features(dir / "cet.o"), "ibt shstk");
  harness::run_result edit =
      tool({"--disable-x86-feature", "shstk", "--x86-isa-needed", "baseline", "cet.o"});
  EXPECT_EQ(edit.err, "");
  EXPECT_EQ(edit.status, 0);
  EXPECT_EQ(harness::readelf_features(dir / "cet.o"), "ibt shstk");
  EXPECT_EQ(harness::readelf_isa_needed(dir / "cet.o"), "baseline");
}

}  // namespace
