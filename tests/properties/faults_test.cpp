// The pass when the file cannot be examined, read or written. The status,
// the reads and the writes are made to fail by the fault preload library; a
// file that shrank since its header was read is handed to the pass
// directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "elf/elf.h"
#include "note_builder.h"
#include "properties/properties.h"

using namespace hdrmend;


namespace {

using harness::bytes;
using harness::changed_offsets;
using notes::Built;

Built file_with_property() {
  notes::NoteSegment s(8, false, 8);
  s.begin_properties().x86_features(notes::shstk).end_properties();
  return notes::NoteFile(harness::ElfBuilder().type(3)).add(s).build();
}

// Where a read fails: the program-header table (right behind the header)
// or the note segment (right behind the table); no function: every call.
std::string read_fails_at_table(const Built&) { return "HDRMEND_FAULT_READ_AT=64"; }
std::string read_fails_at_notes(const Built&) { return "HDRMEND_FAULT_READ_AT=" + std::to_string(64 + 56); }
// The write of the value fails; the header's write, if any, goes through.
std::string write_fails_at_value(const Built& b) {
  return "HDRMEND_FAULT_WRITE_AT=" + std::to_string(b.feature_values.at(0));
}
std::string write_errno(const char* e) { return std::string("HDRMEND_FAULT_ERRNO=") + e; }
// Only the feature pass's status call fails.
const std::string pass_stat = "HDRMEND_FAULT_STAT_SKIP=1";

struct FaultCase {
  const char* name;
  const char* fault;
  std::string (*where)(const Built&);  // the fault's setting, or nullptr
  std::vector<std::string> env;
  std::vector<std::string> args;
  int status;
  std::string message;  // empty: none
  bool osabi_changes;   // byte 7, by the header edit before the pass
  bool value_changes;   // the low byte of the feature value
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> enable_ibt = {"--enable-x86-feature", "ibt"};
const std::vector<std::string> osabi_and_ibt = {"--output-osabi", "linux", "--enable-x86-feature", "ibt"};
const std::vector<std::string> same_machine_and_ibt = {"--output-mach", "x86_64", "--enable-x86-feature", "ibt"};
const std::string unreadable = "obj: Failed to read x86 feature property: Input/output error\n";

const FaultCase fault_cases[] = {
    // The first status call is the check of the file opened; the pass's own follows.
    {"StatFails", "fstat", nullptr, {pass_stat}, enable_ibt, 1, "obj: stat () failed\n", false, false},
    {"HeaderEditStaysWhenStatFails", "fstat", nullptr, {pass_stat}, osabi_and_ibt, 1, "obj: stat () failed\n", true,
     false},
    {"NothingChangesWhenTheOpenedFileHasNoStatus", "fstat", nullptr, {}, osabi_and_ibt, 1, "obj: stat () failed\n",
     false, false},
    {"ReadOfTheProgramHeadersFails", "pread", read_fails_at_table, {}, enable_ibt, 1, unreadable, false, false},
    {"ReadOfTheNotesFails", "pread", read_fails_at_notes, {}, enable_ibt, 1, unreadable, false, false},
    {"HeaderEditStaysWhenReadFails", "pread", read_fails_at_table, {}, osabi_and_ibt, 1, unreadable, true, false},
    {"WriteFails", "pwrite", write_fails_at_value, {}, enable_ibt, 1,
     "obj: Failed to update x86 feature property: Input/output error\n", false, false},
    {"WriteFindsTheDiskFull", "pwrite", write_fails_at_value, {write_errno("28")}, enable_ibt, 1,
     "obj: Failed to update x86 feature property: No space left on device\n", false, false},
    {"WriteFindsTheFileTooLarge", "pwrite", write_fails_at_value, {write_errno("27")}, enable_ibt, 1,
     "obj: Failed to update x86 feature property: File too large\n", false, false},
    {"WriteMakesNoProgress", "pwrite", write_fails_at_value, {write_errno("0")}, enable_ibt, 1,
     "obj: Failed to update x86 feature property: Input/output error\n", false, false},
    {"HeaderEditStaysWhenTheWriteFails", "pwrite", write_fails_at_value, {}, osabi_and_ibt, 1,
     "obj: Failed to update x86 feature property: Input/output error\n", true, false},
    // A failing close fails the update of a header that was written; an
    // object that already has the output machine keeps its header untouched,
    // and then the close does not judge the value written on its own.
    {"CloseFailsAfterTheHeaderAndTheValueWereWritten", "close", nullptr, {}, osabi_and_ibt, 1,
     "obj: Failed to update ELF header: Input/output error\n", true, true},
    {"CloseFailsAfterOnlyTheValueWasWritten", "close", nullptr, {}, same_machine_and_ibt, 0, "", false, true},
};

class Faults : public testing::TestWithParam<FaultCase> {};

TEST_P(Faults, AreReportedAndLeaveTheNotesAlone) {
  SKIP_WHEN_SANITIZED();
  const FaultCase& c = GetParam();
  Built b = file_with_property();
  ASSERT_EQ(b.feature_values.at(0), 64u + 56 + 24);  // the table and the segment where the cases expect them
  harness::ScratchDir dir;
  dir.write("obj", b.file);
  harness::run_options options;
  options.cwd = dir.path();
  options.preload = {harness::fault_library_path()};
  options.env = c.env;
  options.env.push_back(std::string("HDRMEND_FAULT=") + c.fault);
  if (c.where != nullptr) options.env.push_back(c.where(b));
  std::vector<std::string> args = c.args;
  args.push_back("obj");

  harness::run_result r = harness::run_tool(args, options);

  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.message.empty() ? "" : harness::diag(c.message));
  std::vector<std::size_t> changed;
  if (c.osabi_changes) changed.push_back(7);
  if (c.value_changes) changed.push_back(b.feature_values[0]);
  EXPECT_EQ(changed_offsets(b.file, harness::read_file(dir / "obj")), changed);
}

INSTANTIATE_TEST_SUITE_P(Calls, Faults, testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Faults, WithoutAFaultTheLibraryPassesTheCallsOn) {
  SKIP_WHEN_SANITIZED();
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
  EXPECT_EQ(changed_offsets(b.file, harness::read_file(dir / "obj")), harness::offsets({b.feature_values[0]}));
}

// A file that is empty when the pass comes to it holds no program-header
// table, whatever its header said when it was read.
TEST(EmptyFile, HoldsNoTableAndFailsTheFile) {
  harness::ScratchDir dir;
  dir.write("empty", bytes{});
  run_context run;
  file empty(run, (dir / "empty").c_str(), file::access::update);
  ASSERT_TRUE(empty.is_open());
  header_image header;
  header.raw[ei_class] = elfclass64;
  header.e_type = et_dyn;
  header.e_machine = em_x86_64;
  header.e_phoff = 64;
  header.e_phnum = 1;
  property_request request;
  request[x86_features].set = notes::ibt;

  testing::internal::CaptureStderr();
  int status = edit_properties("empty", {empty}, header, request, false) ? 0 : 1;
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, harness::diag("empty: Program header table runs past the end of the file\n"));
  EXPECT_EQ(harness::read_file(dir / "empty"), bytes{});
}

}  // namespace
