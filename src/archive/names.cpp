// Resolving member names: short names from the header, long names from the
// archive's long-name table, and the members of a thin archive that lie in
// another (nested) archive, whose own header names them there.
//
// Resolution only reads: neither the header nor the long-name table is
// changed, so an entry resolved twice gives the same name both times.
#include "archive/names.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "elf/elf.h"
#include "support/support.h"

namespace hdrmend {

namespace {

// The name field up to its '/' or a NUL, whichever comes first: the
// short name.
std::string_view short_name(const member_header& header) {
  std::string_view field = header.name_field();
  return field.substr(0, std::min(field.find('/'), field.find('\0')));
}

// A long-name entry without a '/' that ends it, as a member's name.
member_name without_final_slash(const table_entry& entry) {
  if (entry.kept == nullptr) {
    std::string_view text = entry.text;
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return member_name{text, nullptr};
  }
  // Within the table, which is below special_member_limit: no overflow.
  auto length = static_cast<std::size_t>(entry.kept->end - entry.kept->start - entry.from);
  if (entry.kept->ends_with_slash) --length;
  member_name name{{}, entry.kept, static_cast<std::size_t>(entry.from), length};
  if (name.has_text()) name.text = entry.text.substr(0, length);
  return name;
}

// Opens the nested archive at `path` into `nested`, replacing the one open
// there, with the walk's access (for update when its members are edited).
// False when the file cannot be opened, its status cannot be had or it is
// no regular file, reported with the system's reason, and then `nested`
// is left empty; or when it opens but cannot be read as an archive
// (reported by the reader), and then it stays in `nested` all the same,
// so later members naming it reuse it.
bool open_nested_archive(run_context& run, archive_state& nested, const char* path, file::access access) {
  close_nested_archive(nested);
  file opened(run, path, access);
  struct stat st;
  if (!opened.is_open() || !opened.status(st)) {
    int why = errno;
    report_unreadable(printable(path).c_str(), why);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    report_unreadable(printable(path).c_str(), EISDIR);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error(_("'%s' is not an ordinary file\n"), printable(path).c_str());
    return false;
  }
  nested.own = std::move(opened);
  // A nested archive is read as an ordinary one, whatever its magic.
  return open_archive_state(nested, nested.own, path, st, operand_kind::ordinary_archive);
}

// Reads the header at `position` of the open nested archive and resolves
// the name it gives there. None after a reported failure.
std::optional<member_name> nested_member_name(archive_state& nested, std::uint64_t position) {
  header_read header =
      read_member_header(nested, position, [] { return _("%s: failed to seek to next file name\n"); },
                         [] { return _("%s: failed to read archive header\n"); });
  if (header == header_read::end) error(_("%s: failed to read archive header\n"), nested.shown());
  if (header != header_read::read || !has_valid_terminator(nested)) return std::nullopt;
  return resolve_member_name(nested, nullptr);
}

// The member's name inside the nested archive that `entry` names. Anything
// that keeps it from being found gives the entry itself, with the outcome.
member_name resolve_nested_member(archive_state& archive, archive_state* nested, const member_name& entry) {
  member_name unresolved = entry;
  unresolved.lookup = nested_lookup::archive_not_open;
  c_string path = thin_member_path(*archive.archive_path, entry.text.data(), entry.text.size());
  if (!path || nested == nullptr) return unresolved;

  if (nested->archive_path != path.get() && !open_nested_archive(archive.source->run(), *nested, path.get(), archive.access)) {
    if (nested->own.is_open()) unresolved.lookup = nested_lookup::header_unusable;
    return unresolved;
  }
  unresolved.lookup = nested_lookup::header_unusable;
  std::optional<member_name> name = nested_member_name(*nested, archive.nested_offset);
  // The name of a nested member is printed as a thin member's is: read now.
  if (!name || !read_member_name(*nested, *name)) return unresolved;
  name->lookup = nested_lookup::found;
  return *name;
}

}  // namespace

std::optional<member_name> resolve_member_name(archive_state& archive, archive_state* nested) {
  archive.nested_offset = 0;
  const member_header& header = archive.current_header;
  if (header.name_field()[0] != '/') return member_name{short_name(header), nullptr};

  if (!archive.name_table) {
    error(_("Archive member uses long names, but no longname table found\n"));
    return std::nullopt;
  }
  std::string_view reference = header.text_from(1);
  header_number offset = parse_header_number(reference);
  if (archive.is_thin() && offset.end < reference.size() && reference[offset.end] == ':')
    archive.nested_offset = parse_header_number(reference.substr(offset.end + 1)).value;

  if (offset.value > archive.name_table->size()) {
    error(_("Found long name index (%ld) beyond end of long name table\n"), static_cast<long>(offset.value));
    return std::nullopt;
  }
  std::optional<table_entry> read = read_name_table_entry(archive, offset.value);
  if (!read) return std::nullopt;
  member_name entry = without_final_slash(*read);
  if (!archive.is_thin()) return entry;
  // A thin archive's entry is a path that opens a file: read now.
  if (!read_member_name(archive, entry)) return std::nullopt;
  if (archive.nested_offset == 0) return entry;

  if (entry.text.empty()) {
    error(_("Invalid Thin archive member name\n"));
    return std::nullopt;
  }
  return resolve_nested_member(archive, nested, entry);
}

bool read_member_name(archive_state& archive, member_name& name) {
  if (name.has_text()) return true;
  if (!read_kept_entry(archive, *name.kept)) return false;
  name.text = name.kept->text().substr(name.from, name.length);
  return true;
}

c_string thin_member_path(std::string_view archive_path, const char* member, std::size_t length) {
  std::size_t slash = archive_path.rfind('/');
  std::string_view directory = slash == std::string_view::npos ? std::string_view() : archive_path.substr(0, slash + 1);
  if (length > 0 && member[0] == '/') directory = {};

  if (length > SIZE_MAX - 1 - directory.size()) {
    error(_("Abnormal length of thin archive member name: %lx\n"), static_cast<unsigned long>(length));
    return nullptr;
  }
  std::size_t total = directory.size() + length + 1;
  c_string path = alloc_or_report(total, [] { return _("Out of memory\n"); });
  if (!path) return nullptr;
  if (!directory.empty()) std::memcpy(path.get(), directory.data(), directory.size());
  if (length > 0) std::memcpy(path.get() + directory.size(), member, length);
  path[total - 1] = '\0';
  return path;
}

}  // namespace hdrmend
