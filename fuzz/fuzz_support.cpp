#include "fuzz_support.h"

#include "cli/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "changed_bytes.h"
#include "support/support.h"

using namespace hdrmend;


namespace fs = std::filesystem;

// The real calls behind the wrapped ones (the linker's --wrap names).
extern "C" {
std::FILE* __real_fopen(const char* path, const char* mode);
std::FILE* __real_fopen64(const char* path, const char* mode);
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_stat(const char* path, struct stat* st);
int __real_stat64(const char* path, struct stat64* st);
}

namespace fuzz {

std::uint8_t byte_reader::byte() {
  if (rest_.empty()) return 0;
  auto b = static_cast<std::uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return b;
}

std::uint32_t byte_reader::u32() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
  return v;
}

namespace {

// The values option parsing can store for a field with keywords: the
// value of every keyword of its table, once each; index 0 is "not given".
std::vector<std::int32_t> field_values(std::size_t field) {
  std::vector<std::int32_t> values{-1};
  for (const keyword& k : header_fields[field].keywords)
    if (std::find(values.begin(), values.end(), static_cast<std::int32_t>(k.value)) == values.end())
      values.push_back(static_cast<std::int32_t>(k.value));
  return values;
}
const std::vector<std::int32_t> machines = field_values(field_machine);
const std::vector<std::int32_t> types = field_values(field_type);
const std::vector<std::int32_t> osabis = field_values(field_osabi);

std::int32_t pick(const std::vector<std::int32_t>& table, std::uint8_t selector) {
  return table[selector % table.size()];
}

std::uint8_t selector_of(const std::vector<std::int32_t>& table, std::int32_t value) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i] == value) return static_cast<std::uint8_t>(i);
  return 0;
}

// The property rows an option changes, of one kind, in table order.
std::vector<std::size_t> edited_rows(property_kind kind) {
  std::vector<std::size_t> rows;
  for (std::size_t p = 0; p < property_count; ++p) {
    if (property_rows[p].kind != kind) continue;
    for (const option_row& o : option_table())
      if ((o.does == option_action::property_set || o.does == option_action::property_clear) && o.row == p) {
        rows.push_back(p);
        break;
      }
  }
  return rows;
}
const std::vector<std::size_t> bit_rows = edited_rows(property_kind::bits);
const std::vector<std::size_t> level_rows = edited_rows(property_kind::level);

// The values a level option sets: for each level keyword that is no
// alias, the bits its kind's rule names (its bit and every bit below it).
std::vector<std::uint32_t> level_values(std::size_t row) {
  std::vector<std::uint32_t> values;
  for (const keyword& k : property_rows[row].keywords)
    if (!k.alias) values.push_back(rule_of(property_rows[row].kind).named(k.value));
  return values;
}

std::int32_t abiversion(std::uint8_t flag, std::uint8_t value) { return (flag & 1) ? value : -1; }

void put_u32(bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

template <typename T>
std::optional<T> unless_none(std::int32_t value) {
  if (value == -1) return std::nullopt;
  return static_cast<T>(value);
}

edit_request read_request(byte_reader& in) {
  edit_request r;
  r.header.fields[field_machine].wanted = unless_none<std::uint16_t>(pick(machines, in.byte()));
  r.header.fields[field_machine].written = unless_none<std::uint16_t>(pick(machines, in.byte()));
  r.header.fields[field_type].wanted = unless_none<std::uint16_t>(pick(types, in.byte()));
  r.header.fields[field_type].written = unless_none<std::uint16_t>(pick(types, in.byte()));
  r.header.fields[field_osabi].wanted = unless_none<std::uint8_t>(pick(osabis, in.byte()));
  r.header.fields[field_osabi].written = unless_none<std::uint8_t>(pick(osabis, in.byte()));
  std::uint8_t flag = in.byte();
  r.header.fields[field_abiversion].wanted = unless_none<std::uint8_t>(abiversion(flag, in.byte()));
  flag = in.byte();
  r.header.fields[field_abiversion].written = unless_none<std::uint8_t>(abiversion(flag, in.byte()));
  std::uint8_t fixed_class = in.byte() % 4;
  if (r.header.fields[field_machine].wanted)
    r.header.want_class = class_for_machine(static_cast<int>(*r.header.fields[field_machine].wanted));
  else if (fixed_class != 0 && r.header.fields[field_machine].written)
    r.header.want_class = fixed_class;
  if (r.header.fields[field_machine].written)
    r.header.new_class = class_for_machine(static_cast<int>(*r.header.fields[field_machine].written));
  for (std::size_t row : bit_rows) {
    r.properties[row].set = in.u32();
    r.properties[row].clear = in.u32() & ~r.properties[row].set;
  }
  return r;
}

bytes encode_request(const edit_request& r) {
  bytes out;
  out.push_back(static_cast<char>(selector_of(machines, given(r.header.fields[field_machine].wanted))));
  out.push_back(static_cast<char>(selector_of(machines, given(r.header.fields[field_machine].written))));
  out.push_back(static_cast<char>(selector_of(types, given(r.header.fields[field_type].wanted))));
  out.push_back(static_cast<char>(selector_of(types, given(r.header.fields[field_type].written))));
  out.push_back(static_cast<char>(selector_of(osabis, given(r.header.fields[field_osabi].wanted))));
  out.push_back(static_cast<char>(selector_of(osabis, given(r.header.fields[field_osabi].written))));
  out.push_back(r.header.fields[field_abiversion].wanted ? 1 : 0);
  out.push_back(static_cast<char>(r.header.fields[field_abiversion].wanted.value_or(0)));
  out.push_back(r.header.fields[field_abiversion].written ? 1 : 0);
  out.push_back(static_cast<char>(r.header.fields[field_abiversion].written.value_or(0)));
  out.push_back(static_cast<char>(!r.header.fields[field_machine].wanted && r.header.want_class ? *r.header.want_class : 0));
  for (std::size_t row : bit_rows) {
    put_u32(out, r.properties[row].set);
    put_u32(out, r.properties[row].clear);
  }
  return out;
}

void read_levels(byte_reader& in, edit_request& r) {
  for (std::size_t row : level_rows) {
    std::vector<std::uint32_t> values = level_values(row);
    if (std::size_t level = in.byte() % (values.size() + 1); level != 0)
      r.properties[row] = {values[level - 1], ~values[level - 1]};
  }
}

bytes encode_levels(const edit_request& r) {
  bytes out;
  for (std::size_t row : level_rows) {
    std::vector<std::uint32_t> values = level_values(row);
    char selector = 0;
    for (std::size_t i = 0; i < values.size(); ++i)
      if (r.properties[row].given() && r.properties[row].set == values[i]) selector = static_cast<char>(i + 1);
    out.push_back(selector);
  }
  return out;
}

namespace {

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.back() == '/') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-' || c == '/';
    if (!ok) return false;
  }
  if (name.find("//") != std::string_view::npos) return false;
  // No component may be "." or "..".
  std::size_t from = 0;
  while (from <= name.size()) {
    std::size_t to = name.find('/', from);
    if (to == std::string_view::npos) to = name.size();
    std::string_view part = name.substr(from, to - from);
    if (part == "." || part == "..") return false;
    from = to + 1;
  }
  return true;
}

}  // namespace

std::vector<named_file> read_sections(std::string_view text) {
  std::vector<named_file> files;
  std::set<std::string> names;
  while (true) {
    std::size_t mark = text.find(section_mark);
    std::string_view section = text.substr(0, mark);
    std::size_t newline = section.find('\n');
    if (newline != std::string_view::npos) {
      std::string name(section.substr(0, newline));
      bool clashes = false;
      // A file may not also be a directory of another file.
      for (const auto& other : names)
        if (other.starts_with(name + "/") || name.starts_with(other + "/")) clashes = true;
      if (valid_name(name) && !clashes && names.insert(name).second)
        files.push_back({name, bytes(section.substr(newline + 1))});
    }
    if (mark == std::string_view::npos) break;
    text.remove_prefix(mark + section_mark.size());
  }
  return files;
}

bytes encode_sections(const std::vector<named_file>& files) {
  bytes out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) out += section_mark;
    out += files[i].name + "\n" + files[i].content;
  }
  return out;
}

// --- sandbox and records ---------------------------------------------------

namespace {

std::vector<write_call> g_writes;
std::vector<open_call> g_opens;
bool g_recording = false;
// The file each descriptor a file object opened stands for.
std::map<int, std::string> g_descriptors;

char* g_diag_buffer = nullptr;
std::size_t g_diag_size = 0;
std::FILE* g_saved_stderr = nullptr;

bool has_dotdot(std::string_view p) {
  std::size_t from = 0;
  while (from <= p.size()) {
    std::size_t to = p.find('/', from);
    if (to == std::string_view::npos) to = p.size();
    if (p.substr(from, to - from) == "..") return true;
    from = to + 1;
  }
  return false;
}

// The path of an open descriptor, relative to the sandbox when inside it.
std::string descriptor_path(int fd) {
  if (fd < 0) return "<memory>";
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return "<unknown>";
  std::string path(target, static_cast<std::size_t>(n));
  const std::string& root = sandbox_root();
  if (path.starts_with(root + "/")) return path.substr(root.size() + 1);
  return path;
}

// The file calls while a scope records: the system's, watched.
int watched_open(const char* path, int flags) {
  int fd = system_file_calls.open(path, flags);
  if (fd >= 0) {
    std::string name = descriptor_path(fd);
    g_descriptors[fd] = name;
    if ((flags & O_ACCMODE) != O_RDONLY) g_opens.push_back({name, "update"});
  }
  return fd;
}

int watched_close(int fd) {
  g_descriptors.erase(fd);
  return system_file_calls.close(fd);
}

ssize_t watched_pwrite(int fd, const void* bytes, std::size_t size, off_t offset) {
  ssize_t put = system_file_calls.pwrite(fd, bytes, size, offset);
  if (put > 0) {
    auto it = g_descriptors.find(fd);
    g_writes.push_back({it != g_descriptors.end() ? it->second : descriptor_path(fd), static_cast<std::uint64_t>(offset),
                        static_cast<std::uint64_t>(put)});
  }
  return put;
}

const file_calls* watching_calls() {
  static const file_calls watching = [] {
    file_calls calls = system_file_calls;
    calls.open = watched_open;
    calls.close = watched_close;
    calls.pwrite = watched_pwrite;
    return calls;
  }();
  return &watching;
}

}  // namespace

const std::string& sandbox_root() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string& root = *new std::string([] {
    // Files are written and read back for every input: memory-backed
    // storage, where the machine has it, keeps that cheap.
    std::error_code shm_error;
    bool shm = fs::is_directory("/dev/shm", shm_error) && access("/dev/shm", W_OK) == 0;
    fs::path base = shm ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "hdrmend-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(sandbox_root(), ec);
    });
    // The canonical form, so that /proc/self/fd links compare equal.
    return fs::canonical(tmpl).string();
  }());
  return root;
}

bool inside_sandbox(const char* path) {
  std::string_view p(path);
  if (has_dotdot(p)) return false;
  if (!p.starts_with('/')) return true;
  const std::string& root = sandbox_root();
  return p.starts_with(root) && (p.size() == root.size() || p[root.size()] == '/');
}

sandbox_scope::sandbox_scope() : run_(*watching_calls()) {
  saved_cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string& root = sandbox_root();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) fs::remove_all(entry.path(), ec);
  if (chdir(root.c_str()) != 0) std::abort();
  g_writes.clear();
  g_opens.clear();
  g_descriptors.clear();
  g_recording = true;
  g_saved_stderr = stderr;
  stderr = open_memstream(&g_diag_buffer, &g_diag_size);
}

sandbox_scope::~sandbox_scope() {
  g_recording = false;
  std::fclose(stderr);
  stderr = g_saved_stderr;
  std::free(g_diag_buffer);
  g_diag_buffer = nullptr;
  g_diag_size = 0;
  if (saved_cwd_ >= 0) {
    if (fchdir(saved_cwd_) != 0) std::abort();
    close(saved_cwd_);
  }
}

void write_file(const std::string& name, const bytes& content) {
  fs::path p = fs::path(sandbox_root()) / name;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::map<std::string, bytes> snapshot() {
  std::map<std::string, bytes> files;
  const std::string& root = sandbox_root();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    files[fs::relative(it->path(), root).string()] =
        bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

std::vector<write_call>& writes() { return g_writes; }
std::vector<open_call>& write_opens() { return g_opens; }

std::string captured_diagnostics() {
  std::fflush(stderr);
  return g_diag_buffer ? std::string(g_diag_buffer, g_diag_size) : std::string();
}

std::size_t diagnostic_count(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("hdrmend: Error: "); at != std::string::npos;
       at = text.find("hdrmend: Error: ", at + 1))
    ++count;
  return count;
}

std::size_t failure_count(const std::string& text) {
  std::size_t notes = 0;
  for (std::size_t at = text.find("Not an i386 nor x86-64 ELF file\n"); at != std::string::npos;
       at = text.find("Not an i386 nor x86-64 ELF file\n", at + 1))
    ++notes;
  return diagnostic_count(text) - notes;
}

void finding(const char* format, ...) {
  std::FILE* out = g_saved_stderr ? g_saved_stderr : stderr;
  std::fprintf(out, "\n==== hdrmend invariant broken: ");
  va_list args;
  va_start(args, format);
  std::vfprintf(out, format, args);
  va_end(args);
  std::fprintf(out, "\n---- diagnostics of the input:\n%s----\n", captured_diagnostics().c_str());
  std::fflush(out);
  std::abort();
}

// --- the invariant ---------------------------------------------------------

namespace {

std::uint64_t read_number(const bytes& b, std::uint64_t at, int width, bool big) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    auto byte = static_cast<unsigned char>(b[at + static_cast<std::uint64_t>(i)]);
    v |= static_cast<std::uint64_t>(byte) << (8 * (big ? width - 1 - i : i));
  }
  return v;
}

changed_bytes::byte_span span_of(const bytes& b) {
  return {reinterpret_cast<const unsigned char*>(b.data()), b.size()};
}

// The request as the checker takes it, for an object of `machine`: the
// feature masks and the level of the property rows of that machine.
changed_bytes::request checked_request(const edit_request& r, std::uint64_t machine) {
  changed_bytes::request c;
  c.osabi = r.header.fields[field_osabi].written;
  c.abiversion = r.header.fields[field_abiversion].written;
  c.type = r.header.fields[field_type].written;
  c.machine = r.header.fields[field_machine].written;
  for (std::size_t i = 0; i < property_count; ++i) {
    const property_row& row = property_rows[i];
    if (!r.properties[i].given()) continue;
    // The level is also written in relocatable objects and archive
    // members, whose machine is not the file's.
    if (row.kind == property_kind::level) {
      c.isa_needed = r.properties[i].set;
      continue;
    }
    if (!row.belongs_to(static_cast<std::uint16_t>(machine))) continue;
    c.features_on = r.properties[i].set;
    c.features_off = r.properties[i].clear;
  }
  return c;
}

// The objects a header write at `w` may edit: the header edit writes one
// span of bytes 7 to 19 of an object, so the object starts 7 to 19 bytes
// before the write. In an archive it is the rest of a member, right behind
// its member header (a nested archive is read where a thin archive points
// into it, whatever its first bytes, so a write anywhere but in the first
// header of a plain file is a member's); in a plain file it starts at 0;
// with `anywhere` (a buffer the header target edits at any offset) every
// start is possible.
std::vector<changed_bytes::object> header_objects(const bytes& file, const write_call& w, bool archive,
                                                  bool anywhere) {
  std::vector<changed_bytes::object> out;
  if (w.offset > file.size() || w.size > file.size() - w.offset || w.size == 0 || w.size > 13 || w.offset < 7)
    return out;
  std::uint64_t last = w.offset - 7, first = w.offset + w.size >= 20 ? w.offset + w.size - 20 : 0;
  for (std::uint64_t s = first; s <= last; ++s) {
    std::uint64_t end = file.size();
    if (archive || (!anywhere && s != 0)) {
      if (s < 68 || file[s - 2] != '`' || file[s - 1] != '\n') continue;
      std::string size_field = file.substr(s - 60 + 48, 10);
      unsigned long size = std::strtoul(size_field.c_str(), nullptr, 10) & 0xffffffffUL;
      if (size < end - s) end = s + size;
    }
    if (w.offset + w.size > end) continue;
    out.push_back({s, end});
  }
  return out;
}

// Whether the header edit accepts the object `f`: the checks of the edit,
// in their order, with the class the request fixes or, for the first
// object of a run (`first`), the class the object itself fixes in a run
// that writes a machine. For a later object a class the objects before it
// fixed is not known, and taken as either.
bool header_accepted(const bytes& f, const edit_request& r, bool first = true) {
  if (f.size() < 16 || f.compare(0, 4, "\x7f" "ELF") != 0) return false;
  int cls = static_cast<unsigned char>(f[ei_class]);
  if (cls != elfclass32 && cls != elfclass64) return false;
  if (f.size() < static_cast<std::size_t>(cls == elfclass64 ? ehdr64_size : ehdr32_size)) return false;
  if (f[ei_version] != ev_current) return false;
  bool big = f[ei_data] == elfdata2msb;
  auto type = read_number(f, 16, 2, big), machine = read_number(f, 18, 2, big);
  if (r.header.fields[field_machine].written && machine == *r.header.fields[field_machine].written) return true;
  int want = r.header.want_class                                   ? *r.header.want_class
             : first && r.header.fields[field_machine].written ? class_for_machine(static_cast<int>(machine))
                                                               : elfclass_either;
  if ((want != elfclass_either && cls != want) || (r.header.new_class != elfclass_either && cls != r.header.new_class)) return false;
  if ((r.header.fields[field_machine].wanted && machine != *r.header.fields[field_machine].wanted) || (r.header.fields[field_type].wanted && type != *r.header.fields[field_type].wanted)) return false;
  if (r.header.fields[field_osabi].wanted && static_cast<unsigned char>(f[ei_osabi]) != *r.header.fields[field_osabi].wanted) return false;
  return !r.header.fields[field_abiversion].wanted || static_cast<unsigned char>(f[ei_abiversion]) == *r.header.fields[field_abiversion].wanted;
}

// The machine of a file that holds a whole ELF header, else none.
std::uint64_t machine_of(const bytes& f) {
  if (f.size() < ehdr32_size) return 0;
  return read_number(f, 18, 2, f[ei_data] == elfdata2msb);
}

// Whether the property pass may write in this file at all: the plain file
// it runs on, an executable or shared object whose header the run
// accepted, of a machine with a property row that the request changes.
bool feature_pass_may_write(const std::string& name, const bytes& before, const edit_request& r, bool archive,
                            const std::string& feature_file) {
  if (archive || name != feature_file || !header_accepted(before, r)) return false;
  auto type = read_number(before, 16, 2, before[ei_data] == elfdata2msb);
  if (type != et_exec && type != et_dyn) return false;
  for (std::size_t i = 0; i < property_count; ++i)
    if (r.properties[i].given() && property_rows[i].belongs_to(static_cast<std::uint16_t>(machine_of(before))))
      return true;
  return false;
}

// The ISA values that a run setting a level may write in `file`: those
// of a relocatable i386 or x86-64 object whose header the run may have
// accepted, at the start of a plain file (an operand, a thin member) or
// right behind any member header (a member of an ordinary or nested
// archive; a nested archive is read where a thin archive points into it).
std::vector<changed_bytes::isa_value> relocatable_isa_values(const bytes& file, const edit_request& r,
                                                             bool archive) {
  std::vector<changed_bytes::isa_value> out;
  if (!r.properties[x86_isa_needed].given()) return out;
  auto add = [&](std::uint64_t start, std::uint64_t end) {
    if (!header_accepted(file.substr(start, end - start), r, false)) return;
    std::vector<changed_bytes::isa_value> found = changed_bytes::relocatable_isa_values(span_of(file), {start, end});
    out.insert(out.end(), found.begin(), found.end());
  };
  if (!archive) add(0, file.size());
  for (std::uint64_t s = 68; s <= file.size(); ++s) {
    if (file[s - 2] != '`' || file[s - 1] != '\n') continue;
    std::string size_field = file.substr(s - 60 + 48, 10);
    std::uint64_t size = std::strtoul(size_field.c_str(), nullptr, 10) & 0xffffffffUL;
    add(s, size < file.size() - s ? s + size : file.size());
  }
  return out;
}

}  // namespace

void check_file(const std::string& name, const bytes& before, const bytes& after, const edit_request& r,
                bool archives, const std::string& feature_file) {
  bool archive = archives && (before.starts_with("!<arch>\n") || before.starts_with("!<thin>\n"));
  bool feature_pass = feature_pass_may_write(name, before, r, archive, feature_file);
  std::vector<changed_bytes::object> accepted;
  // Looked for only in a file the run wrote into.
  std::vector<changed_bytes::isa_value> isa_values;
  bool written = false;
  for (const auto& w : writes()) written |= w.file == name;
  if (archives && written) isa_values = relocatable_isa_values(before, r, archive);
  auto is_isa_value = [&](std::uint64_t offset) {
    for (const changed_bytes::isa_value& v : isa_values)
      if (v.offset == offset) return true;
    return false;
  };
  for (const auto& w : writes()) {
    if (w.file != name) continue;
    std::vector<changed_bytes::object> objects = header_objects(before, w, archive, !archives);
    accepted.insert(accepted.end(), objects.begin(), objects.end());
    // A 4-byte write that can be no header write is a property value: of
    // a plain program's PT_NOTE or PT_GNU_PROPERTY segment, or the ISA
    // level of a relocatable object's SHT_NOTE section.
    if (!objects.empty()) continue;
    if (w.size == property_value_size && is_isa_value(w.offset)) continue;
    if (w.size != property_value_size || !feature_pass)
      finding("%s: %llu bytes written at %llu, which is no header and where the property pass may not write",
              name.c_str(), static_cast<unsigned long long>(w.size), static_cast<unsigned long long>(w.offset));
    if (!changed_bytes::inside_note(span_of(before), w.offset))
      finding("%s: property value written at %llu, outside every PT_NOTE and PT_GNU_PROPERTY segment", name.c_str(),
              static_cast<unsigned long long>(w.offset));
  }
  std::string problem = changed_bytes::check_file(span_of(before), span_of(after), accepted, feature_pass,
                                                  checked_request(r, machine_of(before)), isa_values);
  if (!problem.empty()) finding("%s: %s", name.c_str(), problem.c_str());
}

void check_invariant(const std::map<std::string, bytes>& before, const edit_request& r,
                     const std::string& feature_file) {
  std::map<std::string, bytes> after = snapshot();
  for (const auto& [name, content] : after)
    if (!before.count(name)) finding("%s: a new file appeared", name.c_str());
  for (const auto& [name, content] : before) {
    auto it = after.find(name);
    if (it == after.end()) finding("%s: the file disappeared", name.c_str());
    check_file(name, content, it->second, r, true, feature_file);
  }
  for (const auto& w : writes())
    if (!before.count(w.file)) finding("%s: written, but it is no operand or member", w.file.c_str());
  for (const auto& o : write_opens())
    if (!before.count(o.path)) finding("%s: opened for writing (\"%s\"), but it is no operand or member",
                                       o.path.c_str(), o.mode.c_str());
}

}  // namespace fuzz

// --- the wrapped calls -----------------------------------------------------

namespace {

bool writes(const char* mode) { return std::strpbrk(mode, "wa+") != nullptr; }

// Outside a sandbox scope (libFuzzer's own files) every call goes through.
bool refused(const char* path) { return fuzz::g_recording && !fuzz::inside_sandbox(path); }

std::FILE* guarded_open(std::FILE* (*real)(const char*, const char*), const char* path, const char* mode) {
  if (refused(path)) {
    errno = ENOENT;
    return nullptr;
  }
  std::FILE* stream = real(path, mode);
  if (stream != nullptr && fuzz::g_recording && writes(mode)) fuzz::g_opens.push_back({fuzz::descriptor_path(fileno(stream)), mode});
  return stream;
}

// The tool's own streams are opened by descriptor.
using open_function = int (*)(const char*, int, ...);

int guarded_descriptor_open(open_function real, const char* path, int flags, mode_t mode) {
  if (refused(path)) {
    errno = ENOENT;
    return -1;
  }
  int fd = real(path, flags, mode);
  if (fd >= 0 && fuzz::g_recording && (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0)
    fuzz::g_opens.push_back({fuzz::descriptor_path(fd), (flags & O_ACCMODE) == O_RDWR ? "O_RDWR" : "O_WRONLY"});
  return fd;
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  return guarded_descriptor_open(__real_open, path, flags, mode);
}

int __wrap_open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  return guarded_descriptor_open(__real_open64, path, flags, mode);
}

std::FILE* __wrap_fopen(const char* path, const char* mode) { return guarded_open(__real_fopen, path, mode); }
std::FILE* __wrap_fopen64(const char* path, const char* mode) { return guarded_open(__real_fopen64, path, mode); }

int __wrap_stat(const char* path, struct stat* st) {
  if (refused(path)) {
    errno = ENOENT;
    return -1;
  }
  return __real_stat(path, st);
}

int __wrap_stat64(const char* path, struct stat64* st) {
  if (refused(path)) {
    errno = ENOENT;
    return -1;
  }
  return __real_stat64(path, st);
}

}  // extern "C"

namespace fuzz {

preview_result run_preview(const std::string& operand, const edit_request& r) {
  auto before = snapshot();
  std::size_t earlier = captured_diagnostics().size();
  char* lines = nullptr;
  std::size_t lines_size = 0;
  std::FILE* saved_stdout = stdout;
  stdout = open_memstream(&lines, &lines_size);
  class_rule classes(r.header);
  preview_result result;
  show_run preview_lines(text_line);
  {
    // A run of its own, whose pending writes go with it: the edit that
    // follows must find the files as they are.
    run_context preview_run(*watching_calls());
    result.handled = preview_file(preview_run, operand.c_str(), r, classes, preview_lines);
  }
  std::fclose(stdout);
  stdout = saved_stdout;
  std::free(lines);
  result.diagnostics = captured_diagnostics().substr(earlier);
  if (snapshot() != before) finding("the preview changed a file");
  if (!write_opens().empty()) finding("the preview opened %s for writing", write_opens().front().path.c_str());
  // A preview's writes stay pending and never reach the file calls.
  if (!writes().empty()) finding("the preview wrote to %s", writes().front().file.c_str());
  return result;
}

}  // namespace fuzz
