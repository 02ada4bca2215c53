// The pass when the file cannot be examined or mapped. The status and the
// mapping calls are made to fail by the fault preload library; a file that
// shrank to nothing before the pass is handed to the pass directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "elf/elf.h"
#include "note_builder.h"
#include "x86prop/x86prop.h"

namespace {

using harness::bytes;
using harness::changed_offsets;
using notes::Built;

// The single feature value holds shstk but not ibt, so a pass that reaches it has exactly one bit
// to add when asked for ibt.
Built file_with_property() {
  notes::NoteSegment s(8, false);
  s.begin_properties().x86_features(notes::shstk).end_properties();
  return notes::NoteFile(harness::ElfBuilder().type(3)).add(s).build();
}

struct FaultCase {
  const char* name;
  const char* fault;
  std::vector<std::string> args;
  std::string message;
  // File offsets whose bytes must differ after the run; an empty list means the file stays as
  // built. Offset 7 is the OS ABI byte of e_ident: it is written before the pass fails and is not
  // rolled back.
  std::vector<std::size_t> changed;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in its
// messages.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

const FaultCase fault_cases[] = {
    {"StatFails", "fstat", {"--enable-x86-feature", "ibt"}, "obj: stat () failed\n", {}},
    {"MapFails", "mmap", {"--enable-x86-feature", "ibt"}, "obj: mmap () failed\n", {}},
    {"HeaderEditStaysWhenStatFails", "fstat", {"--output-osabi", "linux", "--enable-x86-feature", "ibt"},
     "obj: stat () failed\n", {7}},
    {"HeaderEditStaysWhenMapFails", "mmap", {"--output-osabi", "linux", "--enable-x86-feature", "ibt"},
     "obj: mmap () failed\n", {7}},
};

class Faults : public testing::TestWithParam<FaultCase> {};

TEST_P(Faults, FailTheFileAndLeaveTheNotesAlone) {
#ifdef HDRMEND_SANITIZED
  // GTEST_SKIP returns from the test body, so nothing below it runs in such a build.
  GTEST_SKIP() << "the fault library cannot be preloaded under the sanitizers";
#endif
  const FaultCase& c = GetParam();
  Built b = file_with_property();
  harness::ScratchDir dir;
  dir.write("obj", b.file);
  harness::run_options options;
  // Running inside the scratch directory lets the operand be plain "obj", the name the expected
  // messages begin with.
  options.cwd = dir.path();
  options.preload = {harness::fault_library_path()};
  options.env = {std::string("HDRMEND_FAULT=") + c.fault};
  std::vector<std::string> args = c.args;
  args.push_back("obj");

  harness::run_result r = harness::run_tool(args, options);

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, harness::diag(c.message));
  EXPECT_EQ(changed_offsets(b.file, harness::read_file(dir / "obj")), c.changed);
}

// The names become part of the test names, so each must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(Calls, Faults, testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The control for the cases above: with the library loaded but no call failing, the edit succeeds,
// so their failures come from the fault and not from preloading.
TEST(Faults, WithoutAFaultTheLibraryPassesTheCallsOn) {
#ifdef HDRMEND_SANITIZED
  GTEST_SKIP() << "the fault library cannot be preloaded under the sanitizers";
#endif
  Built b = file_with_property();
  harness::ScratchDir dir;
  dir.write("obj", b.file);
  harness::run_options options;
  options.cwd = dir.path();
  options.preload = {harness::fault_library_path()};
  options.env = {"HDRMEND_FAULT=fwrite64,mmap64,fstat64"};  // names no call answers to

  harness::run_result r = harness::run_tool({"--enable-x86-feature", "ibt", "obj"}, options);

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Adding ibt (1) to shstk (2) gives 3, which alters only the low byte; that byte comes first in
  // a little-endian value, so one offset is expected.
  EXPECT_EQ(changed_offsets(b.file, harness::read_file(dir / "obj")), harness::offsets({b.feature_values[0]}));
}

// A file that is empty when the pass comes to it cannot be mapped: mapping
// zero bytes is no mapping at all.
TEST(EmptyFile, CannotBeMappedAndFailsTheFile) {
  harness::ScratchDir dir;
  dir.write("empty", bytes{});
  file empty((dir / "empty").c_str(), file::access::update);
  ASSERT_TRUE(empty.is_open());
  // Filled in by hand, since an empty file has no header to read.
  header_image header;
  header.e_ident[ei_class] = elfclass64;
  header.e_type = et_dyn;
  header.e_machine = em_x86_64;
  edit_request request;
  request.features_on = notes::ibt;

  testing::internal::CaptureStderr();
  int status = edit_features("empty", empty, header, request);
  // Fetching the text also ends the capture, so it comes before the checks.
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, harness::diag("empty: mmap () failed\n"));
  EXPECT_EQ(harness::read_file(dir / "empty"), bytes{});
}

}  // namespace
