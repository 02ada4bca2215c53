// The x86 ISA level of programs made by the system's compiler and linker:
// marked with -z x86-64-v2, -v3, -v4 and with -march=x86-64-v3 -mneeded,
// and one marked for IBT and SHSTK as well, whose feature bits must come
// through untouched. readelf reads the property back, --show agrees with
// it, and every program still runs after its level is lowered. On a CPU
// without AVX-512 (this one, or qemu's user-mode CPU where this one has
// it) the loader refuses a program marked v4 until it is lowered to v3.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "note_builder.h"
#include "readelf.h"

namespace {

using harness::run_program;

const char gcc[] = "/usr/bin/gcc";
const char ar[] = "/usr/bin/ar";

const char main_c[] = R"(#include <stdio.h>
int main(void) { puts("started"); return 0; }
)";

bool cpu_has(const std::string& flag) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);)
    if (line.rfind("flags", 0) == 0 && (line + " ").find(" " + flag + " ") != std::string::npos) return true;
  return false;
}

struct Marked {
  const char* name;
  std::vector<std::string> flags;
  std::string isa;       // what readelf -n shows once built
  bool cet = false;      // also marked for IBT and SHSTK
};

void PrintTo(const Marked& m, std::ostream* os) { *os << m.name; }

const Marked marked[] = {
    {"LinkedForV2", {"-Wl,-z,x86-64-v2"}, "baseline v2"},
    {"LinkedForV3", {"-Wl,-z,x86-64-v3"}, "baseline v3"},
    {"LinkedForV4", {"-Wl,-z,x86-64-v4"}, "baseline v4"},
    {"CompiledForV3", {"-march=x86-64-v3", "-mneeded"}, "baseline v2 v3"},
    {"MarkedForCetAndV3",
     {"-fcf-protection=full", "-Wl,-z,ibt", "-Wl,-z,shstk", "-Wl,-z,x86-64-v3"},
     "baseline v3",
     true},
};

class RealIsaLevel : public testing::TestWithParam<Marked> {
 protected:
  void SetUp() override {
    for (const char* tool : {gcc, harness::readelf_path})
      if (access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool;
    dir.write("main.c", main_c);
    std::vector<std::string> argv{gcc, "-O1", "-o", "prog", "main.c"};
    argv.insert(argv.end(), GetParam().flags.begin(), GetParam().flags.end());
    harness::run_result r = run_program(argv, {.cwd = dir.path()});
    if (r.status != 0) GTEST_SKIP() << "the toolchain cannot build with these options: " << r.err;
    std::optional<std::string> isa = harness::readelf_isa_needed(dir / "prog");
    if (isa != GetParam().isa)
      GTEST_SKIP() << "the linker did not mark the program as expected: " << isa.value_or("no property");
  }

  harness::run_result tool(const std::vector<std::string>& args) { return harness::run_tool(args, {.cwd = dir.path()}); }

  harness::ScratchDir dir;
};

TEST_P(RealIsaLevel, IsLoweredAsReadelfReadsItAndTheProgramRuns) {
  const Marked& m = GetParam();
  std::optional<std::string> features = harness::readelf_features(dir / "prog");
  if (m.cet) {
    ASSERT_EQ(features, "ibt shstk");
  }
  harness::bytes before = harness::read_file(dir / "prog");

  harness::run_result shown = tool({"--show", "prog"});
  EXPECT_EQ(shown.out, harness::readelf_show_line(dir / "prog", "prog"));
  EXPECT_NE(shown.out.find(", x86 isa needed " + m.isa + "\n"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.status, 0) << shown.err;

  harness::run_result edit = tool({"--x86-isa-needed", "baseline", "prog"});
  EXPECT_EQ(edit.status, 0) << edit.err;
  EXPECT_EQ(edit.err, "");
  harness::bytes after = harness::read_file(dir / "prog");
  std::vector<std::size_t> changed = harness::changed_offsets(before, after);
  ASSERT_FALSE(changed.empty());
  EXPECT_LE(changed.back() - changed.front(), 3u) << "only the one 4-byte value may change";

  EXPECT_EQ(harness::readelf_isa_needed(dir / "prog"), "baseline");
  EXPECT_EQ(harness::readelf_features(dir / "prog"), features);
  shown = tool({"--show", "prog"});
  EXPECT_EQ(shown.out, harness::readelf_show_line(dir / "prog", "prog"));

  harness::run_result ran = run_program({(dir / "prog").string()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "started\n");

  // The same level again changes nothing.
  EXPECT_EQ(tool({"--x86-isa-needed", "x86-64-baseline", "prog"}).status, 0);
  EXPECT_EQ(harness::read_file(dir / "prog"), after);
}

// The level reaches archive members too: the member's bytes become those
// of the program lowered on its own.
TEST_P(RealIsaLevel, IsLoweredInAnArchiveMember) {
  if (access(ar, X_OK) != 0) GTEST_SKIP() << "needs " << ar;
  ASSERT_EQ(run_program({ar, "rc", "libp.a", "prog"}, {.cwd = dir.path()}).status, 0);
  harness::bytes before = harness::read_file(dir / "libp.a");
  harness::bytes program = harness::read_file(dir / "prog");
  auto at = std::search(before.begin(), before.end(), program.begin(), program.end());
  ASSERT_NE(at, before.end());
  auto offset = static_cast<std::size_t>(at - before.begin());
  ASSERT_EQ(tool({"--x86-isa-needed", "baseline", "prog"}).status, 0);
  harness::bytes lowered = harness::read_file(dir / "prog");
  harness::bytes expected = before;
  std::copy(lowered.begin(), lowered.end(), expected.begin() + static_cast<std::ptrdiff_t>(offset));

  harness::run_result edit = tool({"--x86-isa-needed", "baseline", "libp.a"});
  EXPECT_EQ(edit.status, 0) << edit.err;
  EXPECT_EQ(edit.err, "");
  EXPECT_EQ(harness::changed_offsets(before, harness::read_file(dir / "libp.a")),
            harness::changed_offsets(before, expected));
  EXPECT_EQ(harness::read_file(dir / "libp.a"), expected);
}

INSTANTIATE_TEST_SUITE_P(Programs, RealIsaLevel, testing::ValuesIn(marked),
                         [](const auto& info) { return std::string(info.param.name); });

const char qemu[] = "/usr/bin/qemu-x86_64";

// The words that start a program on a CPU of level v3 but not v4 (AVX2
// without AVX-512): none where this CPU is one, else qemu's user-mode
// "max" CPU, which has AVX2 and lacks AVX-512. None at all, with the
// reason, where neither can be had.
std::optional<std::vector<std::string>> v3_cpu(std::string& why) {
  if (cpu_has("avx2") && !cpu_has("avx512f")) return std::vector<std::string>{};
  if (access(qemu, X_OK) == 0) return std::vector<std::string>{qemu, "-cpu", "max"};
  why = std::string("this CPU ") + (cpu_has("avx512f") ? "has AVX-512" : "lacks AVX2") + " and " + qemu +
        " (Debian package qemu-user) is missing";
  return std::nullopt;
}

// The loader's own check, for real: a program marked v4 does not start on a
// CPU without AVX-512, and starts once it says v3.
TEST(LoaderIsaCheck, RefusesAV4ProgramUntilItIsLoweredToV3) {
  for (const char* tool : {gcc, harness::readelf_path})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool;
  std::string why;
  std::optional<std::vector<std::string>> cpu = v3_cpu(why);
  if (!cpu) GTEST_SKIP() << why;
  harness::ScratchDir dir;
  dir.write("main.c", main_c);
  harness::run_result built = run_program({gcc, "-O1", "-Wl,-z,x86-64-v4", "-o", "prog", "main.c"}, {.cwd = dir.path()});
  if (built.status != 0) GTEST_SKIP() << "the linker cannot mark x86-64-v4: " << built.err;
  std::string prog = (dir / "prog").string();
  std::vector<std::string> run = *cpu;
  run.push_back(prog);

  harness::run_result refused = run_program(run);
  if (refused.status == 0)
    GTEST_SKIP() << "a program marked v4 started on " << (cpu->empty() ? "this CPU" : "qemu's CPU")
                 << ": its loader does not check the ISA level";
  EXPECT_EQ(refused.status, 127);
  EXPECT_NE(refused.err.find("CPU ISA level is lower than required"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");

  harness::run_result edit = harness::run_tool({"--x86-isa-needed", "v3", prog});
  ASSERT_EQ(edit.status, 0) << edit.err;
  EXPECT_EQ(harness::readelf_isa_needed(prog), "baseline v2 v3");
  harness::run_result started = run_program(run);
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out, "started\n");
}

}  // namespace
