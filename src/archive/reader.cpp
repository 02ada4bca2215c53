// Opening an archive: the first header, the symbol index passed over, and
// the long-name table located; neither the index nor the table is read
// here (names.cpp reads a member's entry of the table). Member headers,
// and closing a nested archive. Nothing here calls into names.cpp, nor
// names.cpp into this file: the walk (walk.cpp) calls each.
#include "archive/reader.h"

#include <cstring>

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

}  // namespace

void pass_member_data(archive_state& state, std::uint64_t data, std::uint64_t size) {
  state.data_end = advance_offset(data, size);
  state.next_offset = advance_offset(data, padded_size(size));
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
