// What every fuzz target of hdrmend shares: reading a fuzzed edit request
// and a framed set of files out of the input, a per-process sandbox
// directory for those files, a record of what the tool does to them (files
// it opens, bytes it writes where), the captured diagnostics, and the check
// of the invariant that matters most to users:
//
//   after a run, no file has changed its size, and the only bytes that may
//   differ are bytes 7, 8 and 16 to 19 at the start of an object the tool
//   accepted (each holding its old value or the requested one) and the
//   4-byte property values of the object's machine (the x86 feature value
//   and ISA level, or the AArch64 feature value) inside a PT_NOTE segment
//   of a plain file whose feature pass succeeded.
//
// The records come from the seam the tool's file type offers (file_calls in
// support.h), so they depend on no routine's C++ signature. The sandbox is
// enforced, not hoped for: the targets are linked with --wrap for fopen,
// fopen64, open, open64, stat and stat64, and every path outside the
// sandbox reads as missing, so a hostile thin archive can never make a fuzz
// run touch a real file of the machine.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "elf/elf.h"

using namespace hdrmend;


namespace fuzz {

using bytes = std::string;

// Takes bytes off the front of the input; past its end every byte is 0.
class byte_reader {
 public:
  byte_reader(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  std::uint8_t byte();
  std::uint32_t u32();
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// The edit request, encoded from the tables. Only what option parsing can
// produce is encoded: for the machine, type and OS/ABI fields, a byte that
// picks a value of a keyword of the field or none (-1); for each ABI
// version, a flag byte and a value of 0 to 255; the class fields that the
// machines imply (want_class may also be fixed up front in a run that
// writes a machine, as an earlier object of the run would fix it); then,
// for every property row of bits that an option changes, in table order,
// two disjoint masks of any bits to set and to clear.
edit_request read_request(byte_reader& in);
bytes encode_request(const edit_request& r);

// Behind the request, one byte for each property row of levels that an
// option sets: 0 for no level, 1 to n (modulo n + 1) for its n levels,
// as its keywords that are no alias name them.
void read_levels(byte_reader& in, edit_request& r);
bytes encode_levels(const edit_request& r);

// A value of the request as a number, -1 when it is not given.
template <typename T>
int given(const std::optional<T>& value) {
  return value ? static_cast<int>(*value) : -1;
}

// Files framed in one byte string: sections separated by section_mark,
// each "name\n" followed by the content. Names are relative paths of
// letters, digits, '.', '_', '-' and '/', without "..", at most 64 bytes;
// a section with another name, or a repeated one, is dropped.
inline constexpr std::string_view section_mark = "\n%%%%\n";
struct named_file {
  std::string name;
  bytes content;
};
std::vector<named_file> read_sections(std::string_view text);
bytes encode_sections(const std::vector<named_file>& files);

// The per-process sandbox directory. A scope empties it, makes it the
// current directory, starts recording and capturing, and on leaving goes
// back to the directory the fuzzer runs in. Its run, whose files go
// through the watching table, is one input's: nothing of it reaches the
// next input.
const std::string& sandbox_root();
class sandbox_scope {
 public:
  sandbox_scope();
  ~sandbox_scope();
  sandbox_scope(const sandbox_scope&) = delete;
  sandbox_scope& operator=(const sandbox_scope&) = delete;

  run_context& run() { return run_; }

 private:
  int saved_cwd_;
  run_context run_;
};
// True when the path lies inside the sandbox: relative without "..", or
// absolute below sandbox_root() without "..".
bool inside_sandbox(const char* path);

void write_file(const std::string& name, const bytes& content);
// Every regular file below the sandbox, by path relative to it.
std::map<std::string, bytes> snapshot();

// What the tool did during the current scope, as the file calls show it
// (support.h's file_calls, which a scope replaces by its own watching
// table): every write through a file object, and every file opened for
// update or, by any other call, for writing.
struct write_call {
  std::string file;  // relative to the sandbox
  std::uint64_t offset = 0;
  std::uint64_t size = 0;  // the bytes that were written
};
struct open_call {
  std::string path;
  std::string mode;
};
std::vector<write_call>& writes();
std::vector<open_call>& write_opens();
// Diagnostics written to stderr since the scope began.
std::string captured_diagnostics();
// Number of lines the tool's diagnostic routine began ("hdrmend: Error: ").
std::size_t diagnostic_count(const std::string& text);
// Number of those that fail their file: all but the note that the feature
// pass passes over an object of another machine.
std::size_t failure_count(const std::string& text);

// Fails the input: prints what was found and aborts, so the fuzzer keeps
// the input as a crash.
[[noreturn]] void finding(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The invariant for one file, given by name as the records name it, judged
// by the shared checker (tests/harness/changed_bytes.h) on the objects the
// writes show: each write of a header is an accepted object, which in an
// archive (a file beginning with an archive magic) must start right behind
// a member header and end inside that member, as must one anywhere but
// at the start of a file (a nested archive is read where a thin archive
// points, whatever its first bytes). With `archives` false, a buffer that begins with
// an archive magic is still taken for a plain object, and its header may
// start anywhere (the header target edits anywhere in a buffer). A 4-byte
// write is a property value: it must lie inside a PT_NOTE segment of the
// one plain file `feature_file` names, an executable or shared object
// whose header the run accepted, of a machine with a property row the
// request changes (i386, x86-64, AArch64).
void check_file(const std::string& name, const bytes& before, const bytes& after, const edit_request& r,
                bool archives = true, const std::string& feature_file = "");
// The invariant for the files of `before` and what the sandbox holds now:
// also no file appeared or vanished and none but those was opened for
// writing.
void check_invariant(const std::map<std::string, bytes>& before, const edit_request& r,
                     const std::string& feature_file = "");

// Previews the edit `r` of `operand` with the driver's own code, its lines
// going to a buffer, and checks what every preview holds: no file changed
// and none opened for writing. Returns the preview's result and messages,
// and empties the scope's records, so that the edit run after it is
// judged alone. The caller compares both with the edit's.
struct preview_result {
  bool handled = false;
  std::string diagnostics;
};
preview_result run_preview(const std::string& operand, const edit_request& r);

}  // namespace fuzz
