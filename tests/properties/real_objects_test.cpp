// Objects made by the system's compiler and linker: a 64-bit executable, a
// 64-bit shared object and a 32-bit static executable without a C library,
// all built with -fcf-protection=full and linked with -z ibt -z shstk (the
// C runtime's start files carry no property of their own, so without these
// the linker would drop the note). The edited files are read back with
// readelf, an ELF reader of its own, and run.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "note_builder.h"

namespace {

namespace fs = std::filesystem;
using harness::bytes;
using harness::run_program;

const char gcc[] = "/usr/bin/gcc";
const char readelf[] = "/usr/bin/readelf";

const char main64_c[] = R"(#include <stdio.h>
int answer(void);
int main(void) { printf("answer %d\n", answer()); return 0; }
)";
const char answer_c[] = "int answer(void) { return 42; }\n";
const char start32_c[] = R"(static const char message[] = "hello from 32 bits\n";
void _start(void) {
  int ignored;
  __asm__ volatile("int $0x80" : "=a"(ignored) : "a"(4), "b"(1), "c"(message), "d"(sizeof message - 1) : "memory");
  __asm__ volatile("int $0x80" : : "a"(1), "b"(0));
  for (;;) {
  }
}
)";

// The objects, built once for all tests.
struct Objects {
  harness::ScratchDir dir;
  std::string problem;        // why nothing could be built
  std::string problem32;      // why the 32-bit program could not be built
  bool can_run32 = false;     // whether this machine runs 32-bit programs
};

Objects* objects = nullptr;

std::string build(const std::vector<std::string>& args) {
  std::vector<std::string> argv{gcc, "-O1", "-fcf-protection=full", "-Wl,-z,ibt", "-Wl,-z,shstk"};
  argv.insert(argv.end(), args.begin(), args.end());
  harness::run_options options;
  options.cwd = objects->dir.path();
  harness::run_result r = run_program(argv, options);
  return r.status == 0 ? "" : "gcc failed: " + r.err;
}

// The x86 feature line that readelf -n prints for the file.
std::string feature_line(const fs::path& file) {
  harness::run_result r = run_program({readelf, "-n", file.string()});
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("x86 feature:");
    if (at != std::string::npos) return line.substr(at);
  }
  return "";
}

// Where the first property's value lies: readelf -S gives the file offset
// of .note.gnu.property; its note header and "GNU" take 16 bytes, and the
// property header 8 more.
std::size_t first_property_value(const fs::path& file) {
  harness::run_result r = run_program({readelf, "-SW", file.string()});
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line.substr(line.find(']') + 1));
    std::string name, type, addr, off;
    words >> name >> type >> addr >> off;
    if (name == ".note.gnu.property") return std::stoul(off, nullptr, 16) + 16 + 8;
  }
  return 0;
}

class RealObjects : public testing::Test {
 public:
  static void SetUpTestSuite() {
    objects = new Objects;
    if (!fs::exists(gcc) || !fs::exists(readelf)) {
      objects->problem = "needs gcc and readelf";
      return;
    }
    objects->dir.write("main64.c", main64_c);
    objects->dir.write("answer.c", answer_c);
    objects->dir.write("start32.c", start32_c);
    objects->problem = build({"-shared", "-fPIC", "-o", "libanswer.so", "answer.c"});
    if (objects->problem.empty())
      objects->problem = build({"-o", "prog64", "main64.c", "-L.", "-lanswer", "-Wl,-rpath,$ORIGIN"});
    objects->problem32 = build({"-m32", "-nostdlib", "-static", "-o", "prog32", "start32.c"});
    if (objects->problem32.empty())
      objects->can_run32 = run_program({(objects->dir / "prog32").string()}).status == 0;
  }
  static void TearDownTestSuite() {
    delete objects;
    objects = nullptr;
  }

  void SetUp() override {
    if (!objects->problem.empty()) GTEST_SKIP() << objects->problem;
  }

  // Edits `name` in the build directory and checks, with readelf, that
  // the feature line went from `before` to `after` and that only the
  // value's bytes changed.
  void edit_and_check(const std::string& name, const std::vector<std::string>& options, const std::string& before,
                      std::uint32_t after_value, const std::string& after) {
    fs::path file = objects->dir / name;
    ASSERT_EQ(feature_line(file), before);
    bytes original = harness::read_file(file);
    std::size_t value = first_property_value(file);
    ASSERT_NE(value, 0u);
    ASSERT_EQ(harness::get(original, value - 8, 4, false), notes::x86_feature_1_and);

    std::vector<std::string> args = options;
    args.push_back(file.string());
    harness::run_result r = harness::run_tool(args);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(feature_line(file), after);
    bytes expected = notes::with_value(original, value, after_value, false);
    EXPECT_EQ(harness::changed_offsets(original, harness::read_file(file)),
              harness::changed_offsets(original, expected));
    EXPECT_EQ(harness::read_file(file), expected);
  }

  const std::vector<std::string> drop_ibt_add_lam = {"--disable-x86-feature", "ibt", "--enable-x86-feature",
                                                     "lam_u57"};
  const std::vector<std::string> restore = {"--enable-x86-feature", "ibt", "--disable-x86-feature", "lam_u57"};
};

TEST_F(RealObjects, Executable64IsEditedAndStillRuns) {
  edit_and_check("prog64", drop_ibt_add_lam, "x86 feature: IBT, SHSTK", notes::shstk | notes::lam_u57,
                 "x86 feature: SHSTK, LAM_U57");
  harness::run_result r = run_program({(objects->dir / "prog64").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "answer 42\n");
  edit_and_check("prog64", restore, "x86 feature: SHSTK, LAM_U57", notes::ibt | notes::shstk,
                 "x86 feature: IBT, SHSTK");
}

TEST_F(RealObjects, SharedObject64IsEditedAndStillLoads) {
  edit_and_check("libanswer.so", drop_ibt_add_lam, "x86 feature: IBT, SHSTK", notes::shstk | notes::lam_u57,
                 "x86 feature: SHSTK, LAM_U57");
  harness::run_result r = run_program({(objects->dir / "prog64").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "answer 42\n");
  edit_and_check("libanswer.so", restore, "x86 feature: SHSTK, LAM_U57", notes::ibt | notes::shstk,
                 "x86 feature: IBT, SHSTK");
}

TEST_F(RealObjects, Executable32WithoutCLibraryIsEditedAndStillRuns) {
  if (!objects->problem32.empty()) GTEST_SKIP() << objects->problem32;
  edit_and_check("prog32", {"--disable-x86-feature", "shstk", "--enable-x86-feature", "lam_u48"},
                 "x86 feature: IBT, SHSTK", notes::ibt | notes::lam_u48, "x86 feature: IBT, LAM_U48");
  if (!objects->can_run32) GTEST_SKIP() << "this machine does not run 32-bit programs";
  harness::run_result r = run_program({(objects->dir / "prog32").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hello from 32 bits\n");
}

}  // namespace
