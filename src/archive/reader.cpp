// Opening an archive: the first header, the symbol index passed over, and
// the long-name table read whole into memory, where it stays for every
// member. The index's content is never read.
#include "archive/reader.h"

#include <cerrno>
#include <cstring>

// The two formats are the callers' translated literals.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
header_read read_member_header(archive_state& state, std::uint64_t offset, const char* seek_failure,
                               const char* cut_short) {
  const char* path = state.archive_path->c_str();
  if (!state.source->can_reach(offset)) {
    error(seek_failure, path);
    return header_read::failed;
  }
  member_header fresh;
  file::read_result r = state.source->read_at(offset, fresh.raw());
  if (r.got == 0 && !r.failed) return header_read::end;
  if (r.got != member_header_size) {
    error(cut_short, path);
    return header_read::failed;
  }
  state.current_header = fresh;
  return header_read::read;
}
#pragma GCC diagnostic pop

bool has_valid_terminator(const archive_state& state) {
  if (state.current_header.has_terminator()) return true;
  error(_("%s: did not find a valid archive header\n"), state.archive_path->c_str());
  return false;
}

namespace {

// Passes over the symbol index whose header is current; the header after
// it, if any, becomes current.
bool skip_archive_index(archive_state& state) {
  const char* path = state.archive_path->c_str();
  std::uint64_t size = state.current_header.member_size();
  if (size >= special_member_limit) {
    // Shown as the signed 32-bit number the low bits of the size make.
    auto shown = static_cast<std::int32_t>(static_cast<std::uint32_t>(size));
    error(_("%s: invalid archive header size: %ld\n"), path, static_cast<long>(shown));
    return false;
  }
  state.next_offset = advance_offset(state.next_offset, member_header_size + padded_size(size));
  return read_member_header(state, state.next_offset, _("%s: failed to skip archive symbol table\n"),
                            _("%s: failed to read archive header following archive index\n")) !=
         header_read::failed;
}

// Loads the long-name table whose header is current, at next_offset.
bool load_name_table(archive_state& state, std::uint64_t file_size) {
  const char* path = state.archive_path->c_str();
  std::uint64_t size = state.current_header.member_size();
  state.name_table_size = size;
  if (size <= 7) {
    error(_("%s: long name table is too small, (size = %ld)\n"), path, static_cast<long>(size));
    return false;
  }
  if (size >= special_member_limit || size > file_size) {
    error(_("%s: long name table is too big, (size = 0x%lx)\n"), path, static_cast<unsigned long>(size));
    return false;
  }
  std::uint64_t data = state.next_offset + member_header_size;
  state.next_offset = advance_offset(state.next_offset, member_header_size + padded_size(size));

  auto length = static_cast<std::size_t>(size);
  c_string table = alloc_or_report(length + 1, _("Out of memory reading long symbol names in archive\n"));
  if (!table) return false;
  if (state.source->read_at(data, std::span(reinterpret_cast<unsigned char*>(table.get()), length)).got != length) {
    error(_("%s: failed to read long symbol name string table\n"), path);
    return false;
  }
  table[length] = '\0';
  state.name_table = std::move(table);
  return true;
}

}  // namespace

bool open_archive_state(archive_state& state, file& source, std::string_view path, std::uint64_t file_size,
                        operand_kind kind) {
  state.archive_path = std::string(path);
  state.source = &source;
  state.kind = kind;
  state.name_table.reset();
  state.name_table_size = 0;
  state.nested_offset = 0;
  state.next_offset = archive_magic_size;

  header_read first = read_member_header(state, state.next_offset, _("%s: failed to seek to first archive header\n"),
                                         _("%s: failed to read archive header\n"));
  if (first != header_read::read) return first == header_read::end;
  // Only an index that is the first member is passed over.
  if (state.current_header.is_symbol_index() && !skip_archive_index(state)) return false;
  // (When nothing follows the index, the index's header is still current.)
  if (!state.current_header.is_name_table()) return true;
  return load_name_table(state, file_size);
}

void release_archive_state(archive_state& state) {
  state.archive_path.reset();
  state.name_table.reset();
}

void close_nested_archive(archive_state& state) {
  const char* path = state.archive_path ? state.archive_path->c_str() : "";
  if (state.own.is_open() && !restore_set_id_bits(path, state.own, state.mode)) state.update_lost = true;
  if (state.own.is_open() && !close_edited_file(path, state.own, state.own.written()))
    state.update_lost = true;
  state.own = file();
  state.source = nullptr;
  release_archive_state(state);
}
