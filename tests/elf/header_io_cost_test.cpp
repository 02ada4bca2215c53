// The header edit reads only the header: a 1 GB object (sparse, so it costs
// no disk) takes the same reads as a small one. strace counts the bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "harness.h"

using namespace harness;
namespace fs = std::filesystem;

namespace {

// Bytes read from and written to the descriptor the tool opened `path` on.
std::pair<long, long> io_on(const fs::path& log, const std::string& path) {
  std::ifstream in(log);
  std::string line, fd;
  long read_bytes = 0, written = 0;
  const std::regex open_re("openat\\(AT_FDCWD, \"" + path + "\", O_RDWR[^)]*\\)\\s+= (\\d+)");
  const std::regex read_re("^(?:read|pread64)\\((\\d+), .*\\s= (\\d+)$");
  const std::regex close_re("^close\\((\\d+)\\)");
  const std::regex write_re("^(?:write|pwrite64)\\((\\d+), .*\\s= (\\d+)$");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, open_re)) fd = m[1];
    else if (!fd.empty() && std::regex_search(line, m, close_re) && m[1] == fd) break;
    else if (!fd.empty() && std::regex_search(line, m, read_re) && m[1] == fd) read_bytes += std::stol(m[2]);
    else if (!fd.empty() && std::regex_search(line, m, write_re) && m[1] == fd) written += std::stol(m[2]);
  }
  return {read_bytes, written};
}

TEST(HeaderIoCost, HugeObjectReadsNoMoreThanASmallOne) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  ScratchDir dir;
  std::pair<long, long> cost[2];
  const std::uintmax_t sizes[2] = {4096, 1ull << 30};
  for (int i = 0; i < 2; ++i) {
    std::string name = "obj" + std::to_string(i);
    dir.write(name, ElfBuilder().build());
    fs::resize_file(dir / name, sizes[i]);
    run_result r = run_program({"/usr/bin/strace", "-o", (dir / "log").string(), "-e",
                                "trace=openat,read,pread64,write,pwrite64,close", tool_path(), "--output-osabi",
                                "FreeBSD", name},
                               // LeakSanitizer cannot run under ptrace.
                               {.cwd = dir.path(), .env = {"ASAN_OPTIONS=detect_leaks=0"}});
    ASSERT_EQ(r.status, 0) << r.err;
    cost[i] = io_on(dir / "log", name);
    std::ifstream obj(dir / name, std::ios::binary);
    char head[8] = {};
    obj.read(head, sizeof head);
    EXPECT_EQ(head[7], 9);
  }
  EXPECT_EQ(cost[0], cost[1]);
  EXPECT_LE(cost[1].first, 8192);
  EXPECT_EQ(cost[1].second, 64);
}

}  // namespace
