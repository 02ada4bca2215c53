// Opening an archive: the first header, the symbol index passed over with a
// single seek, and the long-name table read whole into memory, where it
// stays for every member. The index's content is never read.
#include "archive/reader.h"

#include <cerrno>
#include <cstring>

#include "support/support.h"

bool seek_to(std::FILE* stream, std::uint64_t offset, std::optional<std::uint64_t> here) {
  if (offset > largest_file_offset) return false;
  if (!here || *here > largest_file_offset) {
    off_t position = ftello(stream);
    if (position < 0) return false;
    here = static_cast<std::uint64_t>(position);
  }
  // Already there: a read follows, and a read needs no seek in front of it.
  if (*here == offset && !feof_unlocked(stream)) return true;
  auto distance = static_cast<off_t>(offset) - static_cast<off_t>(*here);
  return fseeko(stream, distance, SEEK_CUR) == 0;
}

std::size_t read_member_header(std::FILE* stream, member_header& header) {
  member_header fresh;
  // An error indicator left by an earlier member's failed read must not
  // pass for this read's. (The unlocked forms of the indicator calls are
  // the flag operations themselves, inlined; the tool has one thread.)
  clearerr_unlocked(stream);
  std::size_t got = std::fread(fresh.bytes, 1, sizeof fresh.bytes, stream);
  if (got == sizeof fresh.bytes) header = fresh;
  // A read that failed is no end of the archive: it counts as a header cut
  // short, so that the members behind it are not silently left out.
  if (got == 0 && ferror_unlocked(stream)) return 1;
  return got;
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
  std::uint64_t padded = padded_size(size);
  state.next_offset = advance_offset(state.next_offset, member_header_size + padded);
  if (fseeko(state.stream, static_cast<off_t>(padded), SEEK_CUR) != 0) {
    error(_("%s: failed to skip archive symbol table\n"), path);
    return false;
  }
  std::size_t got = read_member_header(state.stream, state.current_header);
  state.header_ahead = got == member_header_size;
  if (got == member_header_size || got == 0) return true;
  error(_("%s: failed to read archive header following archive index\n"), path);
  return false;
}

namespace {

// Loads the long-name table whose header is current; the stream stands
// right behind that header.
int load_name_table(archive_state& state, std::int64_t file_size) {
  const char* path = state.archive_path->c_str();
  std::uint64_t size = state.current_header.member_size();
  state.name_table_size = size;
  if (size <= 7) {
    error(_("%s: long name table is too small, (size = %ld)\n"), path, static_cast<long>(size));
    return 1;
  }
  if (size >= special_member_limit || static_cast<std::int64_t>(size) > file_size) {
    error(_("%s: long name table is too big, (size = 0x%lx)\n"), path, static_cast<unsigned long>(size));
    return 1;
  }
  state.next_offset = advance_offset(state.next_offset, member_header_size + padded_size(size));

  auto length = static_cast<std::size_t>(size);
  c_string table(static_cast<char*>(std::malloc(length + 1)));
  if (!table) {
    error(_("Out of memory reading long symbol names in archive\n"));
    return 1;
  }
  if (read_block(table.get(), length, state.stream) != length) {
    error(_("%s: failed to read long symbol name string table\n"), path);
    return 1;
  }
  if (size & 1) std::getc(state.stream);  // the padding byte
  table[length] = '\0';
  state.name_table = std::move(table);
  return 0;
}

}  // namespace

int open_archive_state(archive_state& state, std::FILE* stream, std::string_view path, std::int64_t file_size,
                       int thin) {
  state.archive_path = std::string(path);
  state.stream = stream;
  state.thin = thin;
  state.name_table.reset();
  state.name_table_size = 0;
  state.nested_offset = 0;
  state.next_offset = 8;
  state.header_ahead = false;

  const char* name = state.archive_path->c_str();
  if (!seek_to(stream, 8)) {
    error(_("%s: failed to seek to first archive header\n"), name);
    return 1;
  }
  std::size_t got = read_member_header(stream, state.current_header);
  if (got == 0) return 0;
  if (got < member_header_size) {
    error(_("%s: failed to read archive header\n"), name);
    return 1;
  }
  state.header_ahead = true;
  // Only an index that is the first member is passed over.
  if (state.current_header.is_symbol_index() && !skip_archive_index(state)) return 1;
  if (!state.header_ahead || !state.current_header.is_name_table()) return 0;
  state.header_ahead = false;
  return load_name_table(state, file_size);
}

void release_archive_state(archive_state& state) {
  state.archive_path.reset();
  state.name_table.reset();
}

void close_nested_archive(archive_state& state) {
  if (state.stream != nullptr) {
    bool closed = std::fclose(state.stream) == 0;
    if (!closed && state.written) {
      error(_("%s: Failed to update ELF header: %s\n"), state.archive_path ? state.archive_path->c_str() : "",
            std::strerror(errno));
      state.update_lost = true;
    }
  }
  state.stream = nullptr;
  state.written = false;
  release_archive_state(state);
}
