// The x86 features at the end of a --show line, read back with readelf -n:
// not shown for a file that has no x86 feature-1 AND property or is no
// i386 or x86-64 executable or shared object (shown_properties_test.cpp
// shows the values of every property); a
// property that cannot be read gets the feature pass's message.
// Objects from the system's compiler are shown before and after an edit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "note_builder.h"
#include "readelf.h"

namespace {

using harness::bytes;
using notes::Layout;

const char cc[] = "/usr/bin/cc";
const char ar[] = "/usr/bin/ar";

bytes with_property(harness::ElfBuilder header, const Layout& l, std::uint32_t value) {
  return notes::NoteFile(header).add(l.segment().begin_properties().x86_features(value).end_properties()).build().file;
}

const Layout plain_layouts[] = {notes::layouts[0], notes::layouts[1], notes::layouts[2], notes::layouts[3]};

// The values of each property at the end of the line: shown_properties_test.cpp.

// Files that show no features, though they may hold the property: a
// relocatable object's notes are read through its sections only, as the
// linker reads them, so a PT_NOTE segment of one is passed over.
struct unshown_case {
  const char* what;
  std::function<bytes(const Layout&)> build;
};

void PrintTo(const unshown_case& c, std::ostream* os) { *os << c.what; }

const unshown_case unshown_cases[] = {
    {"NoProperty",
     [](const Layout& l) {
       notes::NoteSegment s = l.segment();
       s.begin_properties().property(notes::x86_isa_1_needed, s.word(1)).end_properties();
       return l.file().add(s).build().file;
     }},
    {"NoProgramHeaders", [](const Layout& l) { return l.header().size(200).build(); }},
    {"RelocatableObjectWithASegmentOnly", [](const Layout& l) { return with_property(l.header().type(1), l, notes::ibt); }},
    {"CoreFile", [](const Layout& l) { return with_property(l.header().type(4), l, notes::ibt); }},
    {"IamcuSharedObject", [](const Layout& l) { return with_property(l.header().machine(6).type(3), l, notes::ibt); }},
    {"OtherMachine", [](const Layout& l) { return with_property(l.header().machine(21), l, notes::ibt); }},
};

class UnshownFeatures : public testing::TestWithParam<std::tuple<unshown_case, Layout>> {
 protected:
  void SetUp() override {
    if (access(harness::readelf_path, X_OK) != 0) GTEST_SKIP() << "needs readelf";
  }
};

TEST_P(UnshownFeatures, LeaveTheLineWithoutFeatures) {
  const auto& [c, l] = GetParam();
  bytes file = c.build(l);
  notes::ShownRun s = notes::show_beside_readelf(file);
  EXPECT_EQ(s.result.out.find("x86 features"), std::string::npos) << s.result.out;
  // readelf also reads the segments of a relocatable object.
  std::string readelf_header = s.readelf_line.substr(0, s.readelf_line.find(", x86 features"));
  if (readelf_header.back() != '\n') readelf_header += '\n';
  EXPECT_EQ(s.result.out, readelf_header);
  EXPECT_EQ(s.result.err, "");
  EXPECT_EQ(s.result.status, 0);
  EXPECT_EQ(s.after, file);
}

INSTANTIATE_TEST_SUITE_P(Files, UnshownFeatures,
                         testing::Combine(testing::ValuesIn(unshown_cases), testing::ValuesIn(plain_layouts)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).what) + "_" + std::get<1>(info.param).name;
                         });

// A property the lookup cannot read: the feature pass's message, as an
// edit of the features gives it, and the line without the features.
class UnreadableProperty : public testing::TestWithParam<std::tuple<notes::FileCase, Layout>> {};

TEST_P(UnreadableProperty, IsReportedAsByAnEdit) {
  const auto& [c, l] = GetParam();
  notes::Built b = c.build(l);
  harness::ScratchDir dir;
  dir.write("obj", b.file);
  harness::run_result r = harness::run_tool({"--show", "obj"}, {.cwd = dir.path()});
  notes::Outcome edit = notes::run_on(b.file, {"--enable-x86-feature", "ibt"});

  EXPECT_EQ(r.out.substr(0, 5), "obj: ");
  EXPECT_EQ(r.out.find("x86 features"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, edit.err);
  EXPECT_NE(r.err, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(harness::read_file(dir / "obj"), b.file);
}

std::vector<notes::FileCase> unreadable_cases() {
  std::vector<notes::FileCase> cases = notes::invalid_segment_cases();
  for (notes::FileCase& c : notes::table_past_end_cases()) cases.push_back(std::move(c));
  return cases;
}

// The in-process tests of the lookup take every layout; two tell here that
// --show hands on what the lookup reports.
const Layout two_layouts[] = {notes::layouts[1], notes::layouts[2]};

INSTANTIATE_TEST_SUITE_P(Files, UnreadableProperty,
                         testing::Combine(testing::ValuesIn(unreadable_cases()), testing::ValuesIn(two_layouts)),
                         [](const auto& info) { return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name; });

// Programs from the system's compiler, built for IBT and SHSTK, shown, then
// edited and shown again; readelf reads the same each time.
class ShowRealPrograms : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {cc, ar, harness::readelf_path})
      if (access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool;
    dir.write("main.c", "int main(void) { return 0; }\n");
    dir.write("lib.c", "int answer(void) { return 42; }\n");
    build({"-o", "prog", "main.c"});
    build({"-shared", "-fPIC", "-o", "libanswer.so", "lib.c"});
  }

  void build(std::vector<std::string> args) {
    std::vector<std::string> argv{cc, "-O1", "-fcf-protection=full", "-Wl,-z,ibt", "-Wl,-z,shstk"};
    argv.insert(argv.end(), args.begin(), args.end());
    harness::run_result r = harness::run_program(argv, {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  harness::run_result run(const std::vector<std::string>& args) {
    return harness::run_tool(args, {.cwd = dir.path()});
  }

  std::string readelf_lines() {
    return harness::readelf_show_line(dir / "prog", "prog") +
           harness::readelf_show_line(dir / "libanswer.so", "libanswer.so");
  }

  harness::ScratchDir dir;
};

TEST_F(ShowRealPrograms, ShowTheirFeaturesBeforeAndAfterAnEdit) {
  harness::run_result before = run({"--show", "prog", "libanswer.so"});
  EXPECT_EQ(before.out, readelf_lines());
  EXPECT_NE(before.out.find("prog: ELF64 LSB, machine x86_64, type "), std::string::npos) << before.out;
  EXPECT_NE(before.out.find(", x86 features ibt shstk"), std::string::npos) << before.out;
  EXPECT_EQ(before.status, 0) << before.err;

  ASSERT_EQ(run({"--output-osabi", "Linux", "--disable-x86-feature", "shstk", "prog", "libanswer.so"}).status, 0);
  harness::run_result after = run({"--show", "prog", "libanswer.so"});
  EXPECT_EQ(after.out, readelf_lines());
  EXPECT_NE(after.out.find("osabi Linux, abiversion 0, x86 features ibt"), std::string::npos) << after.out;
  EXPECT_EQ(after.out.find("shstk"), std::string::npos) << after.out;
  EXPECT_EQ(after.status, 0) << after.err;
}

TEST_F(ShowRealPrograms, ArchiveMembersShowTheirFeatures) {
  harness::run_result r = harness::run_program({ar, "rc", "libp.a", "prog", "libanswer.so"}, {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  harness::run_result shown = run({"--show", "libp.a"});
  EXPECT_EQ(shown.out, harness::readelf_show_lines("libp.a", dir.path()));
  EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), '\n'), 2);
  EXPECT_NE(shown.out.find("libp.a(prog): "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("libp.a(libanswer.so): "), std::string::npos) << shown.out;
  // Both members are marked, each line saying so.
  std::istringstream lines(shown.out);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.find(", x86 features ibt shstk"), std::string::npos) << line;

  EXPECT_EQ(shown.status, 0) << shown.err;
}

}  // namespace
