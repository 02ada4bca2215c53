// AArch64 objects from the cross compiler, built with
// -mbranch-protection=standard, =bti, =pac-ret and none: relocatable
// objects, static programs and shared objects without the C library's start
// files (which carry no property, so the linker would drop the note), and a
// static library of the relocatable objects. readelf -n reads them before
// and after every edit, and the edited programs still run under qemu.
//
// Then the kernel and the loader act on the edited bit, for real: qemu's
// user mode, with -cpu max, maps a marked static program's code as guarded
// pages as Linux does, and the C library's loader guards each marked
// library it loads; an indirect call that lands in a function without a
// landing pad there dies with SIGILL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "note_builder.h"
#include "readelf.h"

namespace {

namespace fs = std::filesystem;
using harness::bytes;
using harness::run_program;

const char cross_gcc[] = "/usr/bin/aarch64-linux-gnu-gcc";
const char cross_ar[] = "/usr/bin/aarch64-linux-gnu-ar";
const char qemu[] = "/usr/bin/qemu-aarch64";
const char sysroot[] = "/usr/aarch64-linux-gnu";
constexpr int killed_by_sigill = 128 + 4;

// Two system calls are all a program without the C library needs.
const char syscalls_c[] = R"(static long sys3(long n, long a, long b, long c) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
  return x0;
}
static void say(const char* text, long size) { sys3(64, 1, (long)text, size); }
static void leave(void) {
  sys3(93, 0, 0, 0);
  for (;;) {
  }
}
)";

// A program whose entry point calls a function through a pointer, as the
// kernel starts it: the call must land on a landing pad when the program's
// code is guarded. LANDING is the callee's attribute.
std::string program_c(const std::string& landing) {
  return std::string(syscalls_c) + landing + R"( __attribute__((noinline)) int answer(int x) { return x + 1; }
int (*volatile call)(int) = answer;
void _start(void) {
  static const char text[] = "answer 42\n";
  if (call(41) == 42) say(text, sizeof text - 1);
  leave();
}
)";
}
const std::string padded_c = program_c("");
const std::string bare_c = program_c("__attribute__((target(\"branch-protection=none\")))");

// A library whose function is called through a pointer by a program of the
// C library.
const char library_c[] = R"(__attribute__((target("branch-protection=none"), noinline)) int bare(int x) { return x + 1; }
int (*bare_pointer(void))(int) { return bare; }
)";
const char user_c[] = R"(#include <stdio.h>
int (*bare_pointer(void))(int);
int main(void) {
  int (*volatile f)(int) = bare_pointer();
  printf("answer %d\n", f(41));
  return 0;
}
)";

std::string missing_cross_tools() {
  for (const char* tool : {cross_gcc, cross_ar, harness::readelf_path})
    if (access(tool, X_OK) != 0)
      return std::string("needs ") + tool +
             " (Debian packages gcc-aarch64-linux-gnu and libc6-dev-arm64-cross)";
  return "";
}

bool have_qemu() { return access(qemu, X_OK) == 0 && fs::exists(fs::path(sysroot) / "lib"); }
const char no_qemu[] = "needs qemu-aarch64 and the arm64 C library (Debian packages qemu-user, libc6-arm64-cross)";

harness::run_result cross_compile(const harness::ScratchDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {cross_gcc, "-O1"});
  return run_program(args, {.cwd = dir.path()});
}

harness::run_result run_aarch64(const fs::path& program) {
  return run_program({qemu, "-cpu", "max", "-L", sysroot, program.string()}, {.cwd = program.parent_path()});
}

// Where the first property's value lies: readelf -S gives the file offset
// of .note.gnu.property; its note header and "GNU" take 16 bytes, and the
// property header 8 more.
std::size_t first_property_value(const fs::path& file) {
  harness::run_result r = run_program({harness::readelf_path, "-SW", file.string()});
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(']') == std::string::npos) continue;
    std::istringstream words(line.substr(line.find(']') + 1));
    std::string name, type, addr, off;
    words >> name >> type >> addr >> off;
    if (name == ".note.gnu.property") return std::stoul(off, nullptr, 16) + 16 + 8;
  }
  return 0;
}

// One way of building, what readelf -n shows for it and its value.
struct Flavour {
  const char* name;
  const char* option;
  std::optional<std::string> features;  // none: the objects carry no property
  std::uint32_t value = 0;
};

void PrintTo(const Flavour& f, std::ostream* os) { *os << f.name; }

const Flavour flavours[] = {
    {"Standard", "-mbranch-protection=standard", "bti pac", notes::bti | notes::pac},
    {"Bti", "-mbranch-protection=bti", "bti", notes::bti},
    {"PacRet", "-mbranch-protection=pac-ret", "pac", notes::pac},
    {"None", "-mbranch-protection=none", std::nullopt},
};

// The objects, built once for all tests: for each flavour F, F.o, F (a
// static program) and libF.so; libflavours.a holds the four F.o.
struct Objects {
  harness::ScratchDir dir;
  std::string problem;
};
Objects* objects = nullptr;

class AArch64RealObjects : public testing::TestWithParam<Flavour> {
 public:
  static void SetUpTestSuite() {
    objects = new Objects;
    objects->problem = missing_cross_tools();
    if (!objects->problem.empty()) return;
    const harness::ScratchDir& dir = objects->dir;
    dir.write("prog.c", padded_c);
    std::vector<std::string> members = {"rcD", "libflavours.a"};
    for (const Flavour& f : flavours) {
      std::string n = f.name;
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{f.option, "-c", "-o", n + ".o", "prog.c"},
            std::vector<std::string>{f.option, "-static", "-nostdlib", "-o", n, "prog.c"},
            std::vector<std::string>{f.option, "-shared", "-fPIC", "-nostdlib", "-o", "lib" + n + ".so", "prog.c"}}) {
        harness::run_result r = cross_compile(dir, args);
        if (r.status != 0) {
          objects->problem = "the cross compiler failed: " + r.err;
          return;
        }
      }
      members.push_back(n + ".o");
    }
    members.insert(members.begin(), cross_ar);
    harness::run_result r = run_program(members, {.cwd = dir.path()});
    if (r.status != 0) objects->problem = "the cross archiver failed: " + r.err;
  }
  static void TearDownTestSuite() {
    delete objects;
    objects = nullptr;
  }

 protected:
  void SetUp() override {
    if (!objects->problem.empty()) GTEST_SKIP() << objects->problem;
  }

  static fs::path path(const std::string& name) { return objects->dir / name; }
  static harness::run_result tool(const std::vector<std::string>& args) {
    return harness::run_tool(args, {.cwd = objects->dir.path()});
  }
};

TEST_P(AArch64RealObjects, AreShownAsReadelfReadsThem) {
  const Flavour& f = GetParam();
  std::string n = f.name;
  for (const std::string& file : {n + ".o", n, "lib" + n + ".so"}) {
    ASSERT_EQ(harness::readelf_aarch64_features(path(file)), f.features) << file;
    harness::run_result shown = tool({"--show", file});
    EXPECT_EQ(shown.out, harness::readelf_show_line(path(file), file));
    std::string tail = f.features ? ", aarch64 features " + *f.features + "\n" : ", abiversion 0\n";
    EXPECT_TRUE(shown.out.ends_with(tail)) << shown.out;
    EXPECT_EQ(shown.err, "");
    EXPECT_EQ(shown.status, 0);
  }
}

TEST_P(AArch64RealObjects, AreSetAndClearedInProgramsAndSharedObjects) {
  const Flavour& f = GetParam();
  std::string n = f.name;
  for (const std::string& file : {n, "lib" + n + ".so"}) {
    bytes original = harness::read_file(path(file));
    std::vector<std::string> flip = {"--aarch64-disable-feature", "bti", "--aarch64-enable-feature", "gcs",
                                     "--aarch64-enable-feature", "pac", file};
    harness::run_result edit = tool(flip);
    EXPECT_EQ(edit.status, 0) << edit.err;
    EXPECT_EQ(edit.err, "");
    EXPECT_EQ(edit.out, "");
    bytes after = harness::read_file(path(file));
    if (!f.features) {
      // Nothing to change: the property is never added.
      EXPECT_EQ(after, original) << file;
      continue;
    }
    std::size_t value = first_property_value(path(file));
    ASSERT_NE(value, 0u) << file;
    ASSERT_EQ(harness::get(original, value - 8, 4, false), notes::aarch64_feature_1_and) << file;
    std::uint32_t edited = (f.value & ~notes::bti) | notes::pac | notes::gcs;
    EXPECT_EQ(after, notes::with_value(original, value, edited, false)) << file;
    EXPECT_EQ(harness::readelf_aarch64_features(path(file)), "pac gcs") << file;
    EXPECT_EQ(tool({"--show", file}).out, harness::readelf_show_line(path(file), file));

    if (file == n && have_qemu()) {
      harness::run_result ran = run_aarch64(path(file));
      EXPECT_EQ(ran.status, 0) << ran.err;
      EXPECT_EQ(ran.out, "answer 42\n");
    }

    // The same edit again writes nothing; the way back restores every byte.
    EXPECT_EQ(tool(flip).status, 0);
    EXPECT_EQ(harness::read_file(path(file)), after);
    std::vector<std::string> back;
    for (std::uint32_t bit : {notes::bti, notes::pac, notes::gcs}) {
      back.push_back((f.value & bit) != 0 ? "--aarch64-enable-feature" : "--aarch64-disable-feature");
      back.push_back(bit == notes::bti ? "bti" : bit == notes::pac ? "pac" : "gcs");
    }
    back.push_back(file);
    EXPECT_EQ(tool(back).status, 0);
    EXPECT_EQ(harness::read_file(path(file)), original) << file;
    EXPECT_EQ(harness::readelf_aarch64_features(path(file)), f.features);
  }
}

TEST_P(AArch64RealObjects, RelocatableObjectsAreLeftAlone) {
  std::string file = std::string(GetParam().name) + ".o";
  bytes original = harness::read_file(path(file));
  harness::run_result edit = tool({"--aarch64-enable-feature", "gcs", "--aarch64-disable-feature", "bti", file});
  EXPECT_EQ(edit.status, 0);
  EXPECT_EQ(edit.err, "");
  EXPECT_EQ(harness::read_file(path(file)), original);
}

INSTANTIATE_TEST_SUITE_P(Flavours, AArch64RealObjects, testing::ValuesIn(flavours),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AArch64RealObjects, StaticLibraryMembersAreShownAndLeftAlone) {
  bytes original = harness::read_file(path("libflavours.a"));
  harness::run_result shown = tool({"--show", "libflavours.a"});
  EXPECT_EQ(shown.out, harness::readelf_show_lines("libflavours.a", objects->dir.path()));
  EXPECT_EQ(shown.out,
            "libflavours.a(Standard.o): ELF64 LSB, machine 183, type rel, osabi none, abiversion 0, "
            "aarch64 features bti pac\n"
            "libflavours.a(Bti.o): ELF64 LSB, machine 183, type rel, osabi none, abiversion 0, aarch64 features bti\n"
            "libflavours.a(PacRet.o): ELF64 LSB, machine 183, type rel, osabi none, abiversion 0, "
            "aarch64 features pac\n"
            "libflavours.a(None.o): ELF64 LSB, machine 183, type rel, osabi none, abiversion 0\n");
  EXPECT_EQ(shown.status, 0) << shown.err;

  harness::run_result edit = tool({"--aarch64-disable-feature", "pac", "libflavours.a"});
  EXPECT_EQ(edit.status, 0);
  EXPECT_EQ(edit.err, "");
  EXPECT_EQ(harness::read_file(path("libflavours.a")), original);

  // A header edit reaches the members; their properties stay.
  harness::ScratchDir copy;
  harness::write_file(copy / "lib.a", original);
  harness::run_result header = harness::run_tool(
      {"--output-osabi", "Linux", "--aarch64-disable-feature", "pac", "lib.a"}, {.cwd = copy.path()});
  EXPECT_EQ(header.status, 0) << header.err;
  harness::run_result after = harness::run_tool({"--show", "lib.a"}, {.cwd = copy.path()});
  EXPECT_EQ(after.out, harness::readelf_show_lines("lib.a", copy.path()));
  EXPECT_NE(after.out.find("lib.a(Standard.o): ELF64 LSB, machine 183, type rel, osabi Linux, abiversion 0, "
                           "aarch64 features bti pac\n"),
            std::string::npos)
      << after.out;
}

// A section-header table that cannot be read gets the AArch64 message.
TEST_F(AArch64RealObjects, UnreadableSectionHeadersAreReportedUnderTheAArch64Property) {
  SKIP_WHEN_SANITIZED();
  harness::run_result header = run_program({harness::readelf_path, "-h", path("Standard.o").string()});
  std::size_t at = header.out.find("Start of section headers:");
  ASSERT_NE(at, std::string::npos) << header.out;
  std::string shoff = std::to_string(std::stoul(header.out.substr(at + 25)));
  harness::run_result r = harness::run_tool(
      {"--show", "Standard.o"}, {.cwd = objects->dir.path(),
                                 .env = {"HDRMEND_FAULT=pread", "HDRMEND_FAULT_READ_AT=" + shoff},
                                 .preload = {harness::fault_library_path()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Standard.o: ELF64 LSB, machine 183, type rel, osabi none, abiversion 0\n");
  EXPECT_EQ(r.err, harness::diag("Standard.o: Failed to read AArch64 feature property: Input/output error\n"));
}

// ---- The kernel and the loader, under qemu ----------------------------------

class BranchTargets : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string problem = missing_cross_tools(); !problem.empty()) GTEST_SKIP() << problem;
    if (!have_qemu()) GTEST_SKIP() << no_qemu;
    dir.write("bare.c", bare_c);
    dir.write("padded.c", padded_c);
  }

  // A static program without the C library, built from `source`.
  fs::path build(const std::string& name, const std::string& source, std::vector<std::string> options) {
    options.insert(options.end(), {"-static", "-nostdlib", "-o", name, source});
    harness::run_result r = cross_compile(dir, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir / name;
  }

  // A program built with landing pads everywhere and marked: when it does
  // not run, the machine refuses more than missing landing pads.
  void expect_guarded_pages_work() {
    fs::path padded = build("padded", "padded.c", {"-mbranch-protection=standard", "-Wl,-z,force-bti"});
    ASSERT_EQ(harness::readelf_aarch64_features(padded), "bti pac");
    harness::run_result r = run_aarch64(padded);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "answer 42\n");
  }

  harness::run_result tool(const std::vector<std::string>& args) {
    return harness::run_tool(args, {.cwd = dir.path()});
  }

  harness::ScratchDir dir;
};

TEST_F(BranchTargets, ForcedBtiKillsAProgramWithoutLandingPadsUntilItIsCleared) {
  expect_guarded_pages_work();
  fs::path prog = build("prog", "bare.c", {"-mbranch-protection=standard", "-Wl,-z,force-bti"});
  ASSERT_EQ(harness::readelf_aarch64_features(prog), "bti pac");

  harness::run_result died = run_aarch64(prog);
  if (died.status == 0) GTEST_SKIP() << "this qemu does not guard the pages of a program marked for BTI";
  EXPECT_EQ(died.status, killed_by_sigill) << died.err;
  EXPECT_EQ(died.out, "");

  harness::run_result edit = tool({"--aarch64-disable-feature", "bti", "prog"});
  ASSERT_EQ(edit.status, 0) << edit.err;
  EXPECT_EQ(harness::readelf_aarch64_features(prog), "pac");
  harness::run_result ran = run_aarch64(prog);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "answer 42\n");
}

TEST_F(BranchTargets, EnabledBtiKillsAnUnmarkedProgramWithoutLandingPads) {
  expect_guarded_pages_work();
  fs::path prog = build("prog", "bare.c", {"-mbranch-protection=pac-ret"});
  ASSERT_EQ(harness::readelf_aarch64_features(prog), "pac");
  harness::run_result ran = run_aarch64(prog);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "answer 42\n");

  harness::run_result edit = tool({"--aarch64-enable-feature", "bti", "prog"});
  ASSERT_EQ(edit.status, 0) << edit.err;
  EXPECT_EQ(harness::readelf_aarch64_features(prog), "bti pac");
  harness::run_result died = run_aarch64(prog);
  EXPECT_EQ(died.status, killed_by_sigill) << died.err;
  EXPECT_EQ(died.out, "");
}

// The C library's loader guards a library it loads when the library's
// property says bti, whatever the program says.
TEST_F(BranchTargets, TheLoaderGuardsALibraryByItsBit) {
  dir.write("library.c", library_c);
  dir.write("user.c", user_c);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-mbranch-protection=pac-ret", "-shared", "-fPIC", "-nostdlib", "-o", "libbare.so",
                                 "library.c"},
        std::vector<std::string>{"-o", "user", "user.c", "-L.", "-lbare", "-Wl,-rpath,$ORIGIN"}}) {
    harness::run_result r = cross_compile(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ASSERT_EQ(harness::readelf_aarch64_features(dir / "libbare.so"), "pac");
  harness::run_result ran = run_aarch64(dir / "user");
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "answer 42\n");

  ASSERT_EQ(tool({"--aarch64-enable-feature", "bti", "libbare.so"}).status, 0);
  EXPECT_EQ(harness::readelf_aarch64_features(dir / "libbare.so"), "bti pac");
  harness::run_result died = run_aarch64(dir / "user");
  if (died.status == 0) GTEST_SKIP() << "this C library's loader does not guard the pages of marked libraries";
  EXPECT_EQ(died.status, killed_by_sigill) << died.err;
  EXPECT_EQ(died.out, "");

  ASSERT_EQ(tool({"--aarch64-disable-feature", "bti", "libbare.so"}).status, 0);
  ran = run_aarch64(dir / "user");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "answer 42\n");
}

// ---- Where the kernel reads the property ------------------------------------

// The program-header entries of an ELF64 LSB program, as (offset of the
// entry, p_type, p_offset).
struct entry_at {
  std::size_t at;
  std::uint32_t type;
  std::uint64_t offset;
};
std::vector<entry_at> program_headers(const bytes& file) {
  std::vector<entry_at> entries;
  std::size_t phoff = harness::get(file, 0x20, 8, false), phnum = harness::get(file, 0x38, 2, false);
  for (std::size_t i = 0; i < phnum; ++i) {
    std::size_t at = phoff + i * 56;
    entries.push_back({at, static_cast<std::uint32_t>(harness::get(file, at, 4, false)), harness::get(file, at + 8, 8, false)});
  }
  return entries;
}
constexpr std::uint32_t pt_null = 0;

// The kernel reads PT_GNU_PROPERTY only: a program whose note no PT_NOTE
// entry covers any more is still guarded, and the tool reads and clears
// its bit there.
TEST_F(BranchTargets, ForcedBtiWhoseNoteOnlyPtGnuPropertyCoversIsClearedThere) {
  expect_guarded_pages_work();
  fs::path prog = build("prog", "bare.c", {"-mbranch-protection=standard", "-Wl,-z,force-bti"});
  bytes file = harness::read_file(prog);
  std::optional<std::uint64_t> property_at;
  for (const entry_at& e : program_headers(file))
    if (e.type == notes::pt_gnu_property) property_at = e.offset;
  ASSERT_TRUE(property_at) << "the linker wrote no PT_GNU_PROPERTY entry";
  int dropped = 0;
  for (const entry_at& e : program_headers(file)) {
    if (e.type != notes::pt_note || e.offset != *property_at) continue;
    harness::put(file, e.at, pt_null, 4, false);
    ++dropped;
  }
  ASSERT_EQ(dropped, 1);
  harness::write_file(prog, file);
  ASSERT_EQ(harness::readelf_aarch64_features(prog), "bti pac");

  harness::run_result shown = tool({"--show", "prog"});
  EXPECT_EQ(shown.out, "prog: ELF64 LSB, machine 183, type exec, osabi none, abiversion 0, aarch64 features bti pac\n");
  EXPECT_EQ(shown.status, 0) << shown.err;
  harness::run_result died = run_aarch64(prog);
  if (died.status == 0) GTEST_SKIP() << "this qemu does not guard the pages of a program marked for BTI";
  EXPECT_EQ(died.status, killed_by_sigill) << died.err;

  harness::run_result edit = tool({"--aarch64-disable-feature", "bti", "prog"});
  EXPECT_EQ(edit.status, 0) << edit.err;
  EXPECT_EQ(edit.err, "");
  std::size_t value = first_property_value(prog);
  EXPECT_EQ(harness::read_file(prog), notes::with_value(file, value, notes::pac, false));
  EXPECT_EQ(harness::readelf_aarch64_features(prog), "pac");
  harness::run_result ran = run_aarch64(prog);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "answer 42\n");
}

// A PT_GNU_PROPERTY too small for a note: qemu refuses to run the program
// as the kernel does, and the tool says so and writes nothing, though its
// PT_NOTE still leads to a valid note.
TEST_F(BranchTargets, AnInvalidPtGnuPropertyIsRefusedByQemuAndReported) {
  fs::path prog = build("prog", "padded.c", {"-mbranch-protection=standard", "-Wl,-z,force-bti"});
  ASSERT_EQ(run_aarch64(prog).status, 0);
  bytes file = harness::read_file(prog);
  int shrunk = 0;
  for (const entry_at& e : program_headers(file)) {
    if (e.type != notes::pt_gnu_property) continue;
    harness::put(file, e.at + 32, 8, 8, false);  // p_filesz
    ++shrunk;
  }
  ASSERT_EQ(shrunk, 1);
  harness::write_file(prog, file);

  harness::run_result refused = run_aarch64(prog);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("PT_GNU_PROPERTY"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");

  const std::string invalid = harness::diag("prog: Invalid PT_GNU_PROPERTY segment\n");
  harness::run_result shown = tool({"--show", "prog"});
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(shown.err, invalid);
  EXPECT_EQ(shown.out, "prog: ELF64 LSB, machine 183, type exec, osabi none, abiversion 0\n");
  harness::run_result check = tool({"--check", "--aarch64-disable-feature", "bti", "prog"});
  EXPECT_EQ(check.status, 2);
  EXPECT_EQ(check.err, invalid);
  harness::run_result edit = tool({"--aarch64-disable-feature", "bti", "prog"});
  EXPECT_EQ(edit.status, 1);
  EXPECT_EQ(edit.err, invalid);
  EXPECT_EQ(harness::read_file(prog), file);
}

}  // namespace
