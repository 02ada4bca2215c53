#include "fuzz_support.h"

#include "cli/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "support/support.h"
#include "x86prop/x86prop.h"

namespace fs = std::filesystem;

// The real calls behind the wrapped ones (the linker's --wrap names).
extern "C" {
std::FILE* __real_fopen(const char* path, const char* mode);
std::FILE* __real_fopen64(const char* path, const char* mode);
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_stat(const char* path, struct stat* st);
int __real_stat64(const char* path, struct stat64* st);
// edit_object and edit_features are wrapped under their mangled names.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
std::optional<header_image> __real__Z11edit_objectPKc12object_bytesRK12edit_requestR10class_rule(
    const char* name, object_bytes object, const edit_request& request, class_rule& classes);
bool __real__Z13edit_featuresPKcR4fileRK12header_imageRK12edit_request(const char* name, file& object_file,
                                                                        const header_image& header,
                                                                        const edit_request& request);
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

// The values option parsing can store; index 0 is "not given".
constexpr std::int32_t machines[] = {-1, em_386, em_iamcu, em_l1om, em_k1om, em_x86_64, 0};
constexpr std::int32_t types[] = {-1, 0, et_rel, et_exec, et_dyn};
constexpr std::int32_t osabis[] = {-1, 0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

template <std::size_t N>
std::int32_t pick(const std::int32_t (&table)[N], std::uint8_t selector) {
  return table[selector % N];
}

template <std::size_t N>
std::uint8_t selector_of(const std::int32_t (&table)[N], std::int32_t value) {
  for (std::size_t i = 0; i < N; ++i)
    if (table[i] == value) return static_cast<std::uint8_t>(i);
  return 0;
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
  r.want_machine = unless_none<std::uint16_t>(pick(machines, in.byte()));
  r.new_machine = unless_none<std::uint16_t>(pick(machines, in.byte()));
  r.want_type = unless_none<std::uint16_t>(pick(types, in.byte()));
  r.new_type = unless_none<std::uint16_t>(pick(types, in.byte()));
  r.want_osabi = unless_none<std::uint8_t>(pick(osabis, in.byte()));
  r.new_osabi = unless_none<std::uint8_t>(pick(osabis, in.byte()));
  std::uint8_t flag = in.byte();
  r.want_abiversion = unless_none<std::uint8_t>(abiversion(flag, in.byte()));
  flag = in.byte();
  r.new_abiversion = unless_none<std::uint8_t>(abiversion(flag, in.byte()));
  std::uint8_t fixed_class = in.byte() % 4;
  if (r.want_machine)
    r.want_class = class_for_machine(*r.want_machine);
  else if (fixed_class != 0)
    r.want_class = fixed_class;
  if (r.new_machine) r.new_class = class_for_machine(*r.new_machine);
  r.features_on = in.u32();
  r.features_off = in.u32() & ~r.features_on;
  return r;
}

bytes encode_request(const edit_request& r) {
  bytes out;
  out.push_back(static_cast<char>(selector_of(machines, given(r.want_machine))));
  out.push_back(static_cast<char>(selector_of(machines, given(r.new_machine))));
  out.push_back(static_cast<char>(selector_of(types, given(r.want_type))));
  out.push_back(static_cast<char>(selector_of(types, given(r.new_type))));
  out.push_back(static_cast<char>(selector_of(osabis, given(r.want_osabi))));
  out.push_back(static_cast<char>(selector_of(osabis, given(r.new_osabi))));
  out.push_back(r.want_abiversion ? 1 : 0);
  out.push_back(static_cast<char>(r.want_abiversion.value_or(0)));
  out.push_back(r.new_abiversion ? 1 : 0);
  out.push_back(static_cast<char>(r.new_abiversion.value_or(0)));
  out.push_back(static_cast<char>(!r.want_machine && r.want_class ? *r.want_class : 0));
  put_u32(out, r.features_on);
  put_u32(out, r.features_off);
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

std::vector<object_call> g_objects;
std::vector<feature_call> g_features;
std::vector<open_call> g_opens;
bool g_recording = false;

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

sandbox_scope::sandbox_scope() {
  saved_cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string& root = sandbox_root();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) fs::remove_all(entry.path(), ec);
  if (chdir(root.c_str()) != 0) std::abort();
  g_objects.clear();
  g_features.clear();
  g_opens.clear();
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

std::vector<object_call>& object_calls() { return g_objects; }
std::vector<feature_call>& feature_calls() { return g_features; }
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
    int shift = 8 * (big ? width - 1 - i : i);
    v |= static_cast<std::uint64_t>(byte) << shift;
  }
  return v;
}

// The byte the request may leave at `offset` of an object's header (of the
// given byte order), besides the old one; -1 when none.
int requested_byte(std::uint64_t offset, bool big, const edit_request& r) {
  auto byte_of = [&](std::int32_t value, std::uint64_t index) {
    if (value == -1) return -1;
    int shift = big ? 8 * static_cast<int>(1 - index) : 8 * static_cast<int>(index);
    return (value >> shift) & 0xff;
  };
  switch (offset) {
    case ei_osabi: return given(r.new_osabi);
    case ei_abiversion: return given(r.new_abiversion);
    case 16: case 17: return byte_of(given(r.new_type), offset - 16);
    case 18: case 19: return byte_of(given(r.new_machine), offset - 18);
    default: return -1;
  }
}

// The extent of the object edited at `start` of `file`: inside an archive
// the member whose header ends at start, elsewhere the rest of the file;
// never more than the bytes the tool said the object has.
object_extent extent_of(const bytes& file, const object_call& call, const std::string& name, bool archives) {
  auto s = static_cast<std::uint64_t>(call.start);
  if (call.start < 0 || s > file.size())
    finding("%s: object edited at position %lld outside the file", name.c_str(), static_cast<long long>(call.start));
  std::uint64_t end = file.size();
  bool archive = archives && (file.starts_with("!<arch>\n") || file.starts_with("!<thin>\n"));
  if (archive) {
    if (s < 68 || file[s - 2] != '`' || file[s - 1] != '\n')
      finding("%s: object edited at %llu, which follows no member header", name.c_str(),
              static_cast<unsigned long long>(s));
    std::string size_field = file.substr(s - 60 + 48, 10);
    unsigned long size = std::strtoul(size_field.c_str(), nullptr, 10) & 0xffffffffUL;
    if (size < end - s) end = s + size;
  }
  if (call.available < end - s) end = s + call.available;
  return {s, end};
}

struct pt_note_range {
  std::uint64_t begin, end;
};

// The file ranges of the PT_NOTE segments of a plain ELF file, as its own
// program headers give them.
std::vector<pt_note_range> note_ranges(const bytes& f) {
  std::vector<pt_note_range> out;
  if (f.size() < 52) return out;
  bool is64 = f[ei_class] == elfclass64, big = f[ei_data] == elfdata2msb;
  if (is64 && f.size() < 64) return out;
  std::uint64_t phoff = is64 ? read_number(f, 32, 8, big) : read_number(f, 28, 4, big);
  std::uint64_t phnum = is64 ? read_number(f, 56, 2, big) : read_number(f, 44, 2, big);
  std::uint64_t stride = is64 ? 56 : 32;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    std::uint64_t at = phoff + i * stride;
    if (phoff > f.size() || at > f.size() || stride > f.size() - at) break;
    if (read_number(f, at, 4, big) != 4) continue;
    std::uint64_t off = is64 ? read_number(f, at + 8, 8, big) : read_number(f, at + 4, 4, big);
    std::uint64_t filesz = is64 ? read_number(f, at + 32, 8, big) : read_number(f, at + 16, 4, big);
    if (off > f.size()) continue;
    std::uint64_t end = filesz > f.size() - off ? f.size() : off + filesz;
    out.push_back({off, end});
  }
  return out;
}

// Whether the bytes of [at, at + 4) of `after` are the feature value of
// `before` updated by the request's masks, inside a PT_NOTE segment.
bool is_feature_update(const bytes& before, const bytes& after, std::uint64_t at, const edit_request& r) {
  if (at + 4 > before.size()) return false;
  bool big = before[ei_data] == elfdata2msb;
  auto old_value = static_cast<std::uint32_t>(read_number(before, at, 4, big));
  auto new_value = static_cast<std::uint32_t>(read_number(after, at, 4, big));
  if (new_value != ((old_value | r.features_on) & ~r.features_off)) return false;
  for (const auto& range : note_ranges(before))
    if (at >= range.begin && at + 4 <= range.end) return true;
  return false;
}

// A plain file whose feature pass may have written its value.
bool feature_pass_may_write(const std::string& name, const bytes& before, const edit_request& r) {
  if (r.features_on == 0 && r.features_off == 0) return false;
  bool object_ok = false, features_ok = false;
  for (const auto& c : object_calls())
    if (c.file == name && c.start == 0 && c.result == 0) object_ok = true;
  for (const auto& c : feature_calls())
    if (c.file == name && c.result == 0) features_ok = true;
  if (!object_ok || !features_ok || before.size() < 20) return false;
  bool big = before[ei_data] == elfdata2msb;
  auto type = read_number(before, 16, 2, big), machine = read_number(before, 18, 2, big);
  return (type == et_exec || type == et_dyn) && (machine == em_386 || machine == em_x86_64);
}

}  // namespace

void check_file(const std::string& name, const bytes& before, const bytes& after, const edit_request& r,
                bool archives) {
  if (before.size() != after.size())
    finding("%s: size changed from %zu to %zu", name.c_str(), before.size(), after.size());

  // Offsets the accepted objects of this file may change, with the byte
  // each may take besides its old one.
  std::map<std::uint64_t, int> allowed;
  for (const auto& c : object_calls()) {
    if (c.file != name || c.result != 0) continue;
    object_extent e = extent_of(before, c, name, archives);
    bool big = e.end - e.start > ei_data && before[e.start + ei_data] == elfdata2msb;
    for (std::uint64_t off : {std::uint64_t{7}, std::uint64_t{8}, std::uint64_t{16}, std::uint64_t{17}, std::uint64_t{18}, std::uint64_t{19}}) {
      int value = requested_byte(off, big, r);
      if (value >= 0 && e.start + off < e.end) allowed[e.start + off] = value;
    }
  }

  std::vector<std::uint64_t> stray;
  for (std::uint64_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    auto it = allowed.find(i);
    if (it != allowed.end() && static_cast<unsigned char>(after[i]) == it->second) continue;
    stray.push_back(i);
  }
  if (stray.empty()) return;

  // What is left must be one 4-byte feature value.
  if (stray.back() - stray.front() < 4 && feature_pass_may_write(name, before, r)) {
    std::uint64_t low = stray.back() >= 3 ? stray.back() - 3 : 0;
    for (std::uint64_t at = low; at <= stray.front(); ++at)
      if (is_feature_update(before, after, at, r)) return;
  }
  finding("%s: byte %llu changed from 0x%02x to 0x%02x, which the request does not name (%zu stray bytes)",
          name.c_str(), static_cast<unsigned long long>(stray.front()),
          static_cast<unsigned char>(before[stray.front()]), static_cast<unsigned char>(after[stray.front()]),
          stray.size());
}

void check_invariant(const std::map<std::string, bytes>& before, const edit_request& r) {
  std::map<std::string, bytes> after = snapshot();
  for (const auto& [name, content] : after)
    if (!before.count(name)) finding("%s: a new file appeared", name.c_str());
  for (const auto& [name, content] : before) {
    auto it = after.find(name);
    if (it == after.end()) finding("%s: the file disappeared", name.c_str());
    check_file(name, content, it->second, r);
  }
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

std::optional<header_image> __wrap__Z11edit_objectPKc12object_bytesRK12edit_requestR10class_rule(
    const char* name, object_bytes object, const edit_request& request, class_rule& classes) {
  if (!fuzz::g_recording)
    return __real__Z11edit_objectPKc12object_bytesRK12edit_requestR10class_rule(name, object, request, classes);
  fuzz::object_call call;
  call.file = fuzz::descriptor_path(object.source.descriptor());
  call.start = static_cast<std::int64_t>(object.start);
  call.available = object.available;
  std::optional<header_image> header =
      __real__Z11edit_objectPKc12object_bytesRK12edit_requestR10class_rule(name, object, request, classes);
  call.result = header ? 0 : 1;
  fuzz::g_objects.push_back(call);
  return header;
}

bool __wrap__Z13edit_featuresPKcR4fileRK12header_imageRK12edit_request(const char* name, file& object_file,
                                                                        const header_image& header,
                                                                        const edit_request& request) {
  bool handled =
      __real__Z13edit_featuresPKcR4fileRK12header_imageRK12edit_request(name, object_file, header, request);
  if (fuzz::g_recording)
    fuzz::g_features.push_back({fuzz::descriptor_path(object_file.descriptor()), handled ? 0 : 1});
  return handled;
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
  class_rule classes(r.want_class);
  preview_result result;
  result.handled = preview_file(operand.c_str(), r, classes);
  // A file of a later input may have the inode of one of this input.
  file::discard_pending_writes();
  std::fclose(stdout);
  stdout = saved_stdout;
  std::free(lines);
  result.diagnostics = captured_diagnostics().substr(earlier);
  if (snapshot() != before) finding("the preview changed a file");
  if (!write_opens().empty()) finding("the preview opened %s for writing", write_opens().front().path.c_str());
  object_calls().clear();
  feature_calls().clear();
  return result;
}

}  // namespace fuzz
