// Resolving member names: short names from the header, long names from the
// archive's long-name table, read here a member's entry at a time. A thin
// archive's member that lies in another (nested) archive gets the entry
// that names that archive; the walk (walk.cpp) opens it and resolves the
// member's name there with the same routine. Nothing here calls into
// reader.cpp, nor reader.cpp into this file.
//
// Resolution only reads: neither the header nor the long-name table is
// changed, so an entry resolved twice gives the same name both times.
#include "archive/names.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <vector>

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

bool is_terminator(unsigned char c) { return c == '\n' || c == '\0'; }

// The index of the first newline or NUL in `bytes`, or their size.
std::size_t first_terminator(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return 0;
  auto index = [&](const void* found, std::size_t otherwise) {
    if (found == nullptr) return otherwise;
    return static_cast<std::size_t>(static_cast<const unsigned char*>(found) - bytes.data());
  };
  std::size_t newline = index(std::memchr(bytes.data(), '\n', bytes.size()), bytes.size());
  return index(std::memchr(bytes.data(), '\0', newline), newline);
}

// A long entry is searched for its ends a block of this size at a time,
// beside the window: a 16 MB entry takes 256 reads instead of 4,096.
constexpr std::size_t scan_size = 64 * 1024;

// Where the entry that runs through `offset` (below the table's size)
// ends: at its first terminator from `offset` on, or at the table's end.
// None after a reported failure to read.
std::optional<std::uint64_t> entry_end(archive_state& state, std::uint64_t offset) {
  file_region& table = *state.name_table;
  auto unread = [&] {
    error(_("%s: failed to read long symbol name string table\n"), state.shown());
    return std::nullopt;
  };
  // A window's worth through the window, where a short entry ends.
  std::uint64_t at = offset;
  while (at < table.size() && at - offset <= file_region::window_size) {
    std::span<const unsigned char> chunk = table.bytes_from(at);
    if (chunk.empty()) return unread();
    std::size_t end = first_terminator(chunk);
    if (end != chunk.size()) return at + end;
    at += chunk.size();
  }
  std::vector<unsigned char>& block = state.scan_block;
  block.resize(scan_size);
  while (at < table.size()) {
    auto length = static_cast<std::size_t>(std::min<std::uint64_t>(table.size() - at, block.size()));
    std::size_t got = state.source->read_at(table.file_offset(at), std::span(block).first(length)).got;
    if (got == 0) return unread();
    std::size_t end = first_terminator(std::span(block).first(got));
    if (end != got) return at + end;
    at += got;
  }
  return table.size();
}

// Where the entry that holds `offset` starts: behind the last terminator
// before it, or at the table's start. Looks back a window first, where an
// entry named at its start finds the terminator before it, then a scan
// block at a time. Silent: where a read fails, the entry is taken to start
// behind the bytes read so far.
std::uint64_t entry_start(archive_state& state, std::uint64_t offset) {
  file_region& table = *state.name_table;
  std::vector<unsigned char>& block = state.scan_block;
  block.resize(scan_size);
  std::uint64_t at = offset;
  for (std::size_t look = file_region::window_size; at > 0; look = block.size()) {
    auto length = static_cast<std::size_t>(std::min<std::uint64_t>(at, look));
    if (state.source->read_at(table.file_offset(at - length), std::span(block).first(length)).got != length)
      return at;
    for (std::size_t i = length; i > 0; --i)
      if (is_terminator(block[i - 1])) return at - length + i;
    at -= length;
  }
  return 0;
}

// Keeps the extent of the entry that holds `offset` and ends at `end`,
// unread but for its last byte. None after a reported failure.
long_name_store::entry* keep_entry(archive_state& state, std::uint64_t offset, std::uint64_t end) {
  file_region& table = *state.name_table;
  long_name_store::entry kept;
  kept.start = entry_start(state, offset);
  kept.end = end;
  unsigned char last = 0;
  if (state.source->read_at(table.file_offset(end - 1), std::span(&last, 1)).got != 1) {
    error(_("%s: failed to read long symbol name string table\n"), state.shown());
    return nullptr;
  }
  kept.ends_with_slash = last == '/';
  return &state.long_names->keep(std::move(kept));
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

}  // namespace

long_name_store::entry* long_name_store::find(std::uint64_t offset) {
  auto after = by_start_.upper_bound(offset);
  if (after == by_start_.begin()) return nullptr;
  entry& candidate = std::prev(after)->second;
  return offset < candidate.end ? &candidate : nullptr;
}

long_name_store::entry& long_name_store::keep(entry kept) {
  // An entry found again where one is kept (after a read failed) leaves
  // the kept one as it is.
  std::uint64_t start = kept.start;
  return by_start_.try_emplace(start, std::move(kept)).first->second;
}

std::optional<table_entry> read_name_table_entry(archive_state& state, std::uint64_t offset) {
  auto end_of = [offset](long_name_store::entry* kept) {
    auto from = static_cast<std::size_t>(offset - kept->start);
    return table_entry{kept->is_read() ? kept->text().substr(from) : std::string_view(), kept, from};
  };
  if (long_name_store::entry* kept = state.long_names->find(offset)) return end_of(kept);

  file_region& table = *state.name_table;
  // An entry that ends in the window it starts in, as nearly all do, is
  // copied once.
  std::span<const unsigned char> chunk = table.bytes_from(offset);
  std::size_t end = first_terminator(chunk);
  if (end != chunk.size() || (!chunk.empty() && offset + chunk.size() == table.size())) {
    state.entry_text.assign(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(end));
    return table_entry{state.entry_text, nullptr};
  }
  if (offset >= table.size()) return table_entry{{}, nullptr};

  // A longer one: its end first, then the entry itself, read alone when it
  // fits a window from `offset` and kept unread when not.
  std::optional<std::uint64_t> stop = entry_end(state, offset);
  if (!stop) return std::nullopt;
  if (*stop - offset > file_region::window_size) {
    long_name_store::entry* kept = keep_entry(state, offset, *stop);
    if (kept == nullptr) return std::nullopt;
    return end_of(kept);
  }
  state.entry_text.resize(static_cast<std::size_t>(*stop - offset));
  std::span<unsigned char> into(reinterpret_cast<unsigned char*>(state.entry_text.data()), state.entry_text.size());
  if (!into.empty() && !table.read(offset, into)) {
    error(_("%s: failed to read long symbol name string table\n"), state.shown());
    return std::nullopt;
  }
  return table_entry{state.entry_text, nullptr};
}

bool read_kept_entry(archive_state& state, long_name_store::entry& kept) {
  if (kept.is_read()) return true;
  // Within the table, which is below special_member_limit: no overflow.
  auto length = static_cast<std::size_t>(kept.end - kept.start);
  std::size_t room_before = state.stores->room_before;
  c_string block = alloc_or_report(room_before + length + long_name_store::room_behind,
                                   [] { return _("Out of memory reading long symbol names in archive\n"); });
  if (!block) return false;
  std::span<unsigned char> into(reinterpret_cast<unsigned char*>(block.get() + room_before), length);
  if (state.source->read_at(state.name_table->file_offset(kept.start), into).got != length) {
    error(_("%s: failed to read long symbol name string table\n"), state.shown());
    return false;
  }
  kept.room_before = room_before;
  kept.block = std::move(block);
  return true;
}

std::optional<member_name> resolve_member_name(archive_state& archive) {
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
  return entry;
}

bool read_member_name(archive_state& archive, member_name& name) {
  if (name.has_text()) return true;
  if (!read_kept_entry(archive, *name.kept)) return false;
  name.text = name.kept->text().substr(name.from, name.length);
  return true;
}

std::string_view thin_member_directory(std::string_view archive_path, std::string_view member) {
  std::size_t slash = archive_path.rfind('/');
  if (slash == std::string_view::npos || member.starts_with('/')) return {};
  return archive_path.substr(0, slash + 1);
}

c_string thin_member_path(std::string_view archive_path, const char* member, std::size_t length) {
  std::string_view directory = thin_member_directory(archive_path, std::string_view(member, length));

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
