// What the header edit of a plain object costs in I/O: the operand is
// stat-ed by name, opened and checked by its descriptor (fstat), then one
// read brings its magic and header and
// one write puts back the bytes that change, nothing more; an object that
// already holds every requested value is not written at all. The header
// edit reads only the header: a 1 GB object (sparse, so it costs no disk)
// takes the same reads as a small one. strace logs the calls made on the
// descriptor, from its open to its close.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

using namespace harness;
namespace fs = std::filesystem;

namespace {

// Every call that reads, writes, positions, reserves or examines a file.
const std::string traced_calls = "read,pread64,write,pwrite64,lseek,fallocate,fstat,newfstatat,statx";

// Bytes read from and written to the file.
std::pair<long, long> bytes_moved(const traced_run& run) {
  long read_bytes = 0, written = 0;
  for (const traced_call& c : run.calls) {
    if (c.name == "read" || c.name == "pread64") read_bytes += c.result;
    if (c.name == "write" || c.name == "pwrite64") written += c.result;
  }
  return {read_bytes, written};
}

// The calls by name; the C library makes fstat as newfstatat or statx on
// the descriptor, all "fstat" here.
std::vector<std::string> names(const traced_run& run) {
  std::vector<std::string> out;
  for (const traced_call& c : run.calls)
    out.push_back(c.name == "newfstatat" || c.name == "statx" ? "fstat" : c.name);
  return out;
}

struct CostCase {
  const char* name;
  std::vector<std::string> args;  // the operand, "obj", follows
  bytes object;
  std::vector<std::string> calls;  // on the descriptor, between its open and its close
  long bytes_written;
  std::vector<std::size_t> changed;
};

void PrintTo(const CostCase& c, std::ostream* os) { *os << c.name; }

const CostCase cost_cases[] = {
    {"ChangedObjectTakesOneReadAndOneWrite", {"--output-osabi", "FreeBSD"}, ElfBuilder().build(),
     {"fstat", "pread64", "pwrite64"}, 1, {7}},
    // Two fields apart: each its own write, nothing between them written.
    {"EachChangedFieldIsWrittenOnItsOwn", {"--output-osabi", "FreeBSD", "--output-type", "dyn"}, ElfBuilder().build(),
     {"fstat", "pread64", "pwrite64", "pwrite64"}, 2, {7, 16}},
    {"FieldsThatTouchAreOneWrite", {"--output-osabi", "FreeBSD", "--output-abiversion", "4"}, ElfBuilder().build(),
     {"fstat", "pread64", "pwrite64"}, 2, {7, 8}},
    {"OsabiAndMachineLeaveTheBytesBetweenThem",
     {"--output-osabi", "FreeBSD", "--output-mach", "l1om"}, ElfBuilder().build(),
     {"fstat", "pread64", "pwrite64", "pwrite64"}, 2, {7, 18}},
    {"ObjectThatHoldsEveryValueIsNotWritten", {"--output-osabi", "FreeBSD", "--output-type", "exec"},
     ElfBuilder().osabi(9).build(), {"fstat", "pread64"}, 0, {}},
    {"RequestedBytesThatAlreadyHoldTheirValueAreNotWritten", {"--output-osabi", "FreeBSD", "--output-type", "dyn"},
     ElfBuilder().osabi(9).build(), {"fstat", "pread64", "pwrite64"}, 1, {16}},
    {"ObjectWithTheOutputMachineIsNotWritten", {"--output-mach", "x86_64", "--output-osabi", "FreeBSD"},
     ElfBuilder().build(), {"fstat", "pread64"}, 0, {}},
};

class HeaderIoCost : public testing::TestWithParam<CostCase> {};

TEST_P(HeaderIoCost, WritesOnlyWhatChanges) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  const CostCase& c = GetParam();
  ScratchDir dir;
  dir.write("obj", c.object);
  std::vector<std::string> args = c.args;
  args.push_back("obj");
  traced_run run = trace_tool(args, dir, "obj", traced_calls);
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(names(run), c.calls);
  EXPECT_EQ(bytes_moved(run).second, c.bytes_written);
  EXPECT_EQ(changed_offsets(c.object, read_file(dir / "obj")), c.changed);
}

INSTANTIATE_TEST_SUITE_P(Objects, HeaderIoCost, testing::ValuesIn(cost_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderIoCost, HugeObjectReadsNoMoreThanASmallOne) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  ScratchDir dir;
  std::pair<long, long> cost[2];
  const std::uintmax_t sizes[2] = {4096, 1ull << 30};
  for (int i = 0; i < 2; ++i) {
    std::string name = "obj" + std::to_string(i);
    dir.write(name, ElfBuilder().build());
    fs::resize_file(dir / name, sizes[i]);
    traced_run run = trace_tool({"--output-osabi", "FreeBSD", name}, dir, name, "read,pread64,write,pwrite64");
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    cost[i] = bytes_moved(run);
    std::ifstream obj(dir / name, std::ios::binary);
    char head[8] = {};
    obj.read(head, sizeof head);
    EXPECT_EQ(head[7], 9);
  }
  EXPECT_EQ(cost[0], cost[1]);
  EXPECT_LE(cost[1].first, 8192);
  EXPECT_EQ(cost[1].second, 1);
}

}  // namespace
