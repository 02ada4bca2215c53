// Test harness: byte-exact ELF fixtures, a scratch directory, running the
// built tool, and comparing files byte by byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

// Tests that preload the fault library skip in the sanitizer build: a
// preloaded library does not mix with the sanitizer runtimes.
#ifdef HDRMEND_SANITIZED
#define SKIP_WHEN_SANITIZED() GTEST_SKIP() << "preloading does not mix with the sanitizer runtimes"
#else
#define SKIP_WHEN_SANITIZED() static_cast<void>(0)
#endif

namespace harness {

using bytes = std::vector<unsigned char>;

// Builds an ELF file header, optionally followed by more bytes. Every field
// is written in the chosen byte order; the default is a little-endian
// ELFCLASS64 x86-64 executable of exactly 64 bytes.
class ElfBuilder {
 public:
  ElfBuilder& elf32() { class_ = 1; return *this; }
  ElfBuilder& elf64() { class_ = 2; return *this; }
  ElfBuilder& big_endian() { data_ = 2; return *this; }
  ElfBuilder& data_encoding(unsigned char d) { data_ = d; return *this; }
  ElfBuilder& ei_class(unsigned char c) { class_ = c; return *this; }
  ElfBuilder& ei_version(unsigned char v) { version_ = v; return *this; }
  ElfBuilder& osabi(unsigned char v) { osabi_ = v; return *this; }
  ElfBuilder& abiversion(unsigned char v) { abiversion_ = v; return *this; }
  ElfBuilder& type(std::uint16_t t) { type_ = t; return *this; }
  ElfBuilder& machine(std::uint16_t m) { machine_ = m; return *this; }
  ElfBuilder& phoff(std::uint64_t off) { phoff_ = off; return *this; }
  ElfBuilder& phnum(std::uint16_t n) { phnum_ = n; return *this; }
  // Pads the file with a recognisable pattern up to `n` bytes.
  ElfBuilder& size(std::size_t n) { size_ = n; return *this; }

  bool is_64() const { return class_ != 1; }
  bool is_big() const { return data_ == 2; }
  std::size_t header_size() const { return is_64() ? 64 : 52; }

  bytes build() const;

 private:
  unsigned char class_ = 2, data_ = 1, version_ = 1, osabi_ = 0, abiversion_ = 0;
  std::uint16_t type_ = 2, machine_ = 62, phnum_ = 0;
  std::uint64_t phoff_ = 0;
  std::size_t size_ = 0;
};

// Stores `value` in `width` bytes at `offset`, growing the buffer if needed.
void put(bytes& b, std::size_t offset, std::uint64_t value, int width, bool big_endian);
std::uint64_t get(const bytes& b, std::size_t offset, int width, bool big_endian);
void append(bytes& b, const std::string& text);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes a file (creating parent directories) and returns its path.
  std::filesystem::path write(const std::string& name, const bytes& content) const;
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

bytes read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const bytes& content);

struct run_result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct run_options {
  std::filesystem::path cwd;              // empty: the current directory
  std::vector<std::string> env;           // extra NAME=VALUE settings
  std::vector<std::string> preload;       // shared objects for LD_PRELOAD
  long file_size_limit = -1;              // RLIMIT_FSIZE for the child, -1: none
  std::vector<int> closed;                // descriptors (0, 1, 2) closed in the child
  std::string argv0;                      // empty: the binary's path
  // Drop root privileges to uid/gid 65534, no other groups. The tool and
  // the preloaded libraries are run from copies in the temporary directory
  // where nobody cannot reach them where they were built (a checkout under
  // a folder of mode 0700).
  bool as_nobody = false;
};

// Runs the built hdrmend with `args`, stdin from /dev/null, and collects
// its status and both output streams.
run_result run_tool(const std::vector<std::string>& args, const run_options& options = {});
// Runs the built hdrmend with `args` in `dir` under the fault library,
// which logs every file opened for writing, and returns the run and the
// log: one line per open, the mode or flags, a blank and the path.
struct logged_run {
  run_result result;
  std::string opens;
};
logged_run run_logging_opens(const std::vector<std::string>& args, const ScratchDir& dir);
// Runs any program (for building fixtures with the system's tools).
run_result run_program(const std::vector<std::string>& argv, const run_options& options = {});

// One system call that strace logged, and what it returned.
struct traced_call {
  std::string name;  // read, pread64, write, pwrite64, lseek, ...
  long result = 0;
};
struct traced_run {
  run_result result;
  std::vector<traced_call> calls;  // on the descriptor `path` was opened on
};
// Runs the built hdrmend with `args` in `dir` under strace, tracing `calls`
// (a comma-separated list of call names) besides openat and close, and
// returns the run and the calls made on the descriptor that `path` was
// opened for update on, from that open to its close. LeakSanitizer is off:
// it cannot run under ptrace.
traced_run trace_tool(const std::vector<std::string>& args, const ScratchDir& dir, const std::string& path,
                      const std::string& calls);
// Runs the built hdrmend with `args` and `options` under strace, tracing
// `calls` (a comma-separated list of call names) in the tool's own process:
// a process it starts, as the fault library's other writer, is not
// followed. The environment and preloads of `options` reach the tool
// alone, not strace; the log is written to options.cwd, which must be set.
// Returns the run and every call traced, in order.
traced_run trace_whole_run(const std::vector<std::string>& args, const run_options& options,
                           const std::string& calls);
bool have_strace();

std::string tool_path();
std::string fault_library_path();

// A tmpfs mounted at `where` (created) with mount `options` ("size=1m") for
// one test, and unmounted when the object goes. The mount is made in a
// mount namespace of the test process's own, so it stays inside the test
// and the tool it runs. mounted() is false, with why() saying so, where
// that cannot be had (not root, no namespaces).
class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& where, const char* options);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
  std::string why_;
};

// Writes pages of a new file `p` until its file system has no block left.
void fill_file_system(const std::filesystem::path& p);
// The blocks left on the file system of `p`.
std::uint64_t free_blocks(const std::filesystem::path& p);

// The offsets at which two equally long byte strings differ; a size change
// is reported as the offset SIZE_MAX so that no test can miss it.
std::vector<std::size_t> changed_offsets(const bytes& before, const bytes& after);
std::vector<std::size_t> offset_range(std::size_t first, std::size_t count);
std::vector<std::size_t> offsets(std::initializer_list<std::size_t> list);

// The arguments of a run as they would be typed, each behind a blank: for
// the message of a failed test.
std::string command_line(const std::vector<std::string>& args);

// The expected stderr line for a diagnostic.
inline std::string diag(const std::string& text) { return "hdrmend: Error: " + text; }

}  // namespace harness
