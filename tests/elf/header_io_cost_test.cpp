// The header edit reads only the header: a 1 GB object (sparse, so it costs
// no disk) takes the same reads as a small one, and the file opened is
// checked once, by its descriptor. strace counts the calls and the bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness.h"

using namespace harness;
namespace fs = std::filesystem;

namespace {

// The status calls on the file: fstat, which the C library may make as
// newfstatat on the descriptor.
long status_calls(const traced_run& run) {
  long calls = 0;
  for (const traced_call& c : run.calls) calls += c.name == "fstat" || c.name == "newfstatat";
  return calls;
}

// Bytes read from and written to the file.
std::pair<long, long> bytes_moved(const traced_run& run) {
  long read_bytes = 0, written = 0;
  for (const traced_call& c : run.calls) {
    if (c.name == "read" || c.name == "pread64") read_bytes += c.result;
    if (c.name == "write" || c.name == "pwrite64") written += c.result;
  }
  return {read_bytes, written};
}

TEST(HeaderIoCost, HugeObjectReadsNoMoreThanASmallOne) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  ScratchDir dir;
  std::pair<long, long> cost[2];
  long status[2];
  const std::uintmax_t sizes[2] = {4096, 1ull << 30};
  for (int i = 0; i < 2; ++i) {
    std::string name = "obj" + std::to_string(i);
    dir.write(name, ElfBuilder().build());
    fs::resize_file(dir / name, sizes[i]);
    traced_run run =
        trace_tool({"--output-osabi", "FreeBSD", name}, dir, name, "read,pread64,write,pwrite64,fstat,newfstatat");
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    cost[i] = bytes_moved(run);
    status[i] = status_calls(run);
    std::ifstream obj(dir / name, std::ios::binary);
    char head[8] = {};
    obj.read(head, sizeof head);
    EXPECT_EQ(head[7], 9);
  }
  EXPECT_EQ(cost[0], cost[1]);
  EXPECT_LE(cost[1].first, 8192);
  EXPECT_EQ(cost[1].second, 64);
  EXPECT_EQ(status[0], 1);
  EXPECT_EQ(status[1], 1);
}

}  // namespace
