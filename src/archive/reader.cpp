// Opening an archive: the first header, the symbol index passed over, and
// the long-name table read whole into memory, where it stays for every
// member. The index's content is never read.
#include "archive/reader.h"

#include <cerrno>
#include <cstring>

std::size_t read_member_header(file& source, std::uint64_t offset, member_header& header) {
  member_header fresh;
  file::read_result r = source.read_at(offset, fresh.raw());
  if (r.got == sizeof fresh.bytes) header = fresh;
  // A read that failed is no end of the archive: it counts as a header cut
  // short, so that the members behind it are not silently left out.
  if (r.got == 0 && r.failed) return 1;
  return r.got;
}

bool skip_archive_index(archive_state& state) {
  const char* path = state.archive_path->c_str();
  std::uint64_t size = state.current_header.member_size();
  if (size >= special_member_limit) {
    // Shown as a signed 32-bit number, the way the size field was once held.
    auto shown = static_cast<std::int32_t>(static_cast<std::uint32_t>(size));
    error(_("%s: invalid archive header size: %ld\n"), path, static_cast<long>(shown));
    return false;
  }
  state.next_offset = advance_offset(state.next_offset, member_header_size + padded_size(size));
  if (!state.source->can_reach(state.next_offset)) {
    error(_("%s: failed to skip archive symbol table\n"), path);
    return false;
  }
  std::size_t got = read_member_header(*state.source, state.next_offset, state.current_header);
  if (got == member_header_size || got == 0) return true;
  error(_("%s: failed to read archive header following archive index\n"), path);
  return false;
}

namespace {

// Loads the long-name table whose header is current, at next_offset.
int load_name_table(archive_state& state, std::uint64_t file_size) {
  const char* path = state.archive_path->c_str();
  std::uint64_t size = state.current_header.member_size();
  state.name_table_size = size;
  if (size <= 7) {
    error(_("%s: long name table is too small, (size = %ld)\n"), path, static_cast<long>(size));
    return 1;
  }
  if (size >= special_member_limit || size > file_size) {
    error(_("%s: long name table is too big, (size = 0x%lx)\n"), path, static_cast<unsigned long>(size));
    return 1;
  }
  std::uint64_t data = state.next_offset + member_header_size;
  state.next_offset = advance_offset(state.next_offset, member_header_size + padded_size(size));

  auto length = static_cast<std::size_t>(size);
  c_string table(static_cast<char*>(std::malloc(length + 1)));
  if (!table) {
    error(_("Out of memory reading long symbol names in archive\n"));
    return 1;
  }
  if (state.source->read_at(data, std::span(reinterpret_cast<unsigned char*>(table.get()), length)).got != length) {
    error(_("%s: failed to read long symbol name string table\n"), path);
    return 1;
  }
  table[length] = '\0';
  state.name_table = std::move(table);
  return 0;
}

}  // namespace

int open_archive_state(archive_state& state, file& source, std::string_view path, std::uint64_t file_size,
                       int thin) {
  state.archive_path = std::string(path);
  state.source = &source;
  state.thin = thin;
  state.name_table.reset();
  state.name_table_size = 0;
  state.nested_offset = 0;
  state.next_offset = 8;

  const char* name = state.archive_path->c_str();
  if (!source.can_reach(state.next_offset)) {
    error(_("%s: failed to seek to first archive header\n"), name);
    return 1;
  }
  std::size_t got = read_member_header(source, state.next_offset, state.current_header);
  if (got == 0) return 0;
  if (got < member_header_size) {
    error(_("%s: failed to read archive header\n"), name);
    return 1;
  }
  // Only an index that is the first member is passed over.
  if (state.current_header.is_symbol_index() && !skip_archive_index(state)) return 1;
  // (When nothing follows the index, the index's header is still current.)
  if (!state.current_header.is_name_table()) return 0;
  return load_name_table(state, file_size);
}

void release_archive_state(archive_state& state) {
  state.archive_path.reset();
  state.name_table.reset();
}

void close_nested_archive(archive_state& state) {
  bool wrote = state.own.written();
  if (state.own.is_open() && !state.own.close() && wrote) {
    error(_("%s: Failed to update ELF header: %s\n"), state.archive_path ? state.archive_path->c_str() : "",
          std::strerror(errno));
    state.update_lost = true;
  }
  state.own = file();
  state.source = nullptr;
  release_archive_state(state);
}
