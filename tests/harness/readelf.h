// An independent reader for the lines of --show: what the system's readelf
// says of a file's ELF headers (readelf -h) and of its x86 properties
// (feature-1 AND, ISA-1 needed and used, feature-2 needed and used) and its
// AArch64 feature-1 AND property
// (readelf -n), put into the words --show uses. readelf knows
// nothing of the tool's keyword tables; the tables here translate readelf's
// own names, so a line that matches was read twice, by different code.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace harness {

inline constexpr char readelf_path[] = "/usr/bin/readelf";

// One object as readelf -h describes it.
struct readelf_header {
  std::string file;  // readelf's "File:" name (archive members), or empty
  std::string text;  // "ELF64 LSB, machine x86_64, type dyn, osabi none, abiversion 0"
  bool x86_executable_or_shared = false;
  // An i386 or x86-64 executable, shared object or relocatable object:
  // one whose line ends with its x86 features when it has them.
  bool x86_with_features = false;
  // The same for an AArch64 object and its AArch64 features.
  bool aarch64_with_features = false;
};

// Every header readelf -h finds in `path`, in its order: one for a plain
// file, one for each member of an archive (thin and nested ones too),
// named as readelf names them. readelf runs in `cwd` when it is given, so
// that it is handed `path` as the tool is.
std::vector<readelf_header> readelf_headers(const std::filesystem::path& path, const std::filesystem::path& cwd = {});

// The value of the x86 feature-1 AND property that readelf -n shows for a
// plain file, in the words --show uses ("ibt shstk", "none"); none when
// readelf shows no such property.
std::optional<std::string> readelf_features(const std::filesystem::path& path);

// The same for the x86 ISA-1 needed property ("baseline v2 v3").
std::optional<std::string> readelf_isa_needed(const std::filesystem::path& path);

// The same for the AArch64 feature-1 AND property ("bti pac").
std::optional<std::string> readelf_aarch64_features(const std::filesystem::path& path);

// The line --show prints for the plain file `path` under the name `name`,
// as readelf reads the file.
std::string readelf_show_line(const std::filesystem::path& path, const std::string& name);

// The lines --show prints for `path` (relative to `cwd`, as the tool is
// given it), a plain file or an archive of any kind, as readelf -h and
// readelf -n read it. A member of a thin archive that lies in a nested
// archive is read from that archive, since readelf -n does not reach it
// through the thin one.
std::string readelf_show_lines(const std::filesystem::path& path, const std::filesystem::path& cwd);

}  // namespace harness
