// Opening an archive: the first header, the symbol index passed over, and
// the long-name table located; neither the index nor the table is read
// here. A member's long name is read from the table when the member is
// reached, its entry alone; of an entry longer than a window, only its
// ends, and its bytes once, when a name in it is first printed.
#include "archive/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

namespace hdrmend {

// The two formats are the callers' translated literals.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
header_read read_member_header(archive_state& state, std::uint64_t offset, lazy_message seek_failure,
                               lazy_message cut_short) {
  const char* path = state.shown();
  if (!state.source->can_reach(offset)) {
    error(seek_failure(), path);
    return header_read::failed;
  }
  member_header fresh;
  file::read_result r = state.source->read_at(offset, fresh.raw());
  if (r.got == 0 && !r.failed) return header_read::end;
  if (r.got != member_header_size) {
    error(cut_short(), path);
    return header_read::failed;
  }
  state.current_header = fresh;
  return header_read::read;
}
#pragma GCC diagnostic pop

bool has_valid_terminator(const archive_state& state) {
  if (state.current_header.has_terminator()) return true;
  error(_("%s: did not find a valid archive header\n"), state.shown());
  return false;
}

void report_unreadable(const char* path, int error_number) {
  error(_("Input file '%s' is not readable: %s\n"), path, std::strerror(error_number));
}

namespace {

// Passes over the symbol index whose header is current; the header after
// it, if any, becomes current.
bool skip_archive_index(archive_state& state) {
  const char* path = state.shown();
  std::uint64_t size = state.current_header.member_size();
  if (size >= special_member_limit) {
    // Shown as the signed 32-bit number the low bits of the size make.
    auto shown = static_cast<std::int32_t>(static_cast<std::uint32_t>(size));
    error(_("%s: invalid archive header size: %ld\n"), path, static_cast<long>(shown));
    return false;
  }
  pass_member_data(state, advance_offset(state.next_offset, member_header_size), size);
  return read_member_header(
             state, state.next_offset, [] { return _("%s: failed to skip archive symbol table\n"); },
             [] { return _("%s: failed to read archive header following archive index\n"); }) != header_read::failed;
}

// Locates the long-name table whose header is current, at next_offset.
bool load_name_table(archive_state& state) {
  const char* path = state.shown();
  std::uint64_t size = state.current_header.member_size();
  if (size <= 7) {
    error(_("%s: long name table is too small, (size = %ld)\n"), path, static_cast<long>(size));
    return false;
  }
  if (size >= special_member_limit || size > state.file_size) {
    error(_("%s: long name table is too big, (size = 0x%lx)\n"), path, static_cast<unsigned long>(size));
    return false;
  }
  std::uint64_t data = advance_offset(state.next_offset, member_header_size);
  // The whole table must be there, as if it were read.
  if (!bounds{state.file_size}.fits(data, size)) {
    error(_("%s: failed to read long symbol name string table\n"), path);
    return false;
  }
  pass_member_data(state, data, size);
  state.name_table.emplace(*state.source, data, size);
  state.long_names = &state.stores->by_table[{state.device, state.inode, data, size}];
  return true;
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

}  // namespace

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

void pass_member_data(archive_state& state, std::uint64_t data, std::uint64_t size) {
  state.data_end = advance_offset(data, size);
  state.next_offset = advance_offset(data, padded_size(size));
}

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

bool open_archive_state(archive_state& state, file& source, std::string_view path, const struct stat& status,
                        operand_kind kind) {
  state.archive_path = std::string(path);
  state.shown_path = printable(path);
  state.source = &source;
  state.kind = kind;
  state.name_table.reset();
  state.long_names = nullptr;
  state.file_size = static_cast<std::uint64_t>(status.st_size);
  state.device = status.st_dev;
  state.inode = status.st_ino;
  state.data_end = 0;
  state.nested_offset = 0;
  state.next_offset = archive_magic_size;

  header_read first =
      read_member_header(state, state.next_offset, [] { return _("%s: failed to seek to first archive header\n"); },
                         [] { return _("%s: failed to read archive header\n"); });
  if (first != header_read::read) return first == header_read::end;
  // Only an index that is the first member is passed over.
  if (state.current_header.is_symbol_index() && !skip_archive_index(state)) return false;
  // (When nothing follows the index, the index's header is still current.)
  if (!state.current_header.is_name_table()) return true;
  return load_name_table(state);
}

void release_archive_state(archive_state& state) {
  state.archive_path.reset();
  state.shown_path.clear();
  state.name_table.reset();
  state.long_names = nullptr;
}

void close_nested_archive(archive_state& state) {
  if (state.own.is_open() && !set_id_bits_kept(state.shown(), state.own)) state.update_lost = true;
  if (state.own.is_open() && !close_edited_file(state.shown(), state.own, state.own.written()))
    state.update_lost = true;
  state.own = file();
  state.source = nullptr;
  release_archive_state(state);
}

}  // namespace hdrmend
