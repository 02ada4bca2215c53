// A header that cannot be written must be reported, never passed off as a
// success: failures of the write and of the close are injected for real, by
// a preload library or by the kernel's file-size limit.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

using namespace harness;

namespace {

bytes object() { return ElfBuilder().size(128).build(); }

struct fault_case {
  const char* what;
  const char* calls;  // the calls the preload library fails
  const char* error;  // the errno they fail with
  std::string reason; // the system's text for it
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.what; }

const fault_case fault_cases[] = {
    {"WriteFails", "pwrite", "5", "Input/output error"},
    {"DiskIsFull", "pwrite", "28", "No space left on device"},
    {"WriteMakesNoProgress", "pwrite", "0", "Input/output error"},
    {"CloseFails", "close", "5", "Input/output error"},
};

class HeaderWriteFault : public testing::TestWithParam<fault_case> {};

TEST_P(HeaderWriteFault, IsReportedAsAFailedUpdate) {
  SKIP_WHEN_SANITIZED();
  const fault_case& c = GetParam();
  ScratchDir dir;
  dir.write("a.o", object());
  run_result r = run_tool({"--output-osabi", "Linux", "a.o"},
                          {.cwd = dir.path(),
                           .env = {std::string("HDRMEND_FAULT=") + c.calls,
                                   std::string("HDRMEND_FAULT_ERRNO=") + c.error},
                           .preload = {fault_library_path()}});
  EXPECT_EQ(r.err, diag("a.o: Failed to update ELF header: " + c.reason + "\n"));
  EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderWriteFault, testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(HeaderWriteFault, RejectedObjectIsNeverClosedWithAFailure) {
  SKIP_WHEN_SANITIZED();
  // Nothing was written, so a failing close has nothing to lose.
  ScratchDir dir;
  dir.write("a.o", object());
  run_result r = run_tool({"--input-type", "rel", "--output-osabi", "Linux", "a.o"},
                          {.cwd = dir.path(), .env = {"HDRMEND_FAULT=close"}, .preload = {fault_library_path()}});
  EXPECT_EQ(r.err, diag("a.o: Unmatched e_type: 2 is not 1\n"));
  EXPECT_EQ(r.status, 1);
}

// Another writer changes a byte of the header between the tool's read and
// its write. A byte outside the requested fields keeps that writer's value:
// the write covers only the bytes that change, from the first to the last.
TEST(HeaderWriteFault, ChangeMadeBetweenTheReadAndTheWriteStays) {
  SKIP_WHEN_SANITIZED();
  struct {
    const char* what;
    std::size_t at;  // the byte the other writer changes
  } const cases[] = {{"EFlags", 48}, {"EMachine", 19}, {"EIdentClass", 4}};
  for (const auto& c : cases) {
    ScratchDir dir;
    const bytes before = object();
    dir.write("a.o", before);
    run_result r = run_tool({"--output-osabi", "Linux", "--output-abiversion", "1", "--output-type", "dyn", "a.o"},
                            {.cwd = dir.path(),
                             .env = {"HDRMEND_FAULT=meddle", "HDRMEND_MEDDLE_AT=" + std::to_string(c.at),
                                     "HDRMEND_MEDDLE_BYTE=0x5a"},
                             .preload = {fault_library_path()}});
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    bytes expected = before;
    expected[7] = 3;
    expected[8] = 1;
    expected[16] = 3;
    expected.at(c.at) = 0x5a;
    EXPECT_EQ(read_file(dir / "a.o"), expected) << c.what;
  }
}

TEST(HeaderWriteFault, FileSizeLimitStopsTheWrite) {
  // With RLIMIT_FSIZE at 0 the kernel refuses every write into the file.
  ScratchDir dir;
  dir.write("a.o", object());
  dir.write("b.o", object());
  run_result r = run_tool({"--output-osabi", "Linux", "a.o", "b.o"}, {.cwd = dir.path(), .file_size_limit = 0});
  EXPECT_EQ(r.err, diag("a.o: Failed to update ELF header: File too large\n") +
                       diag("b.o: Failed to update ELF header: File too large\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "a.o"), object());
}

}  // namespace
