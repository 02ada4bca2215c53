// The member walk: every member of an archive has its ELF header checked and
// updated in place, where the member's bytes live.
//
//   ordinary archive  the member's data follows its header in the archive;
//                     the next header follows the data and its padding byte.
//   thin archive      headers follow one another directly; a member's data is
//                     the file its name gives, relative to the archive's
//                     directory, or, for "/<offset>:<position>" names, the
//                     member at <position> inside the nested archive.
//
// The walk reads headers only and seeks over the members' data; only the
// header edit reads the ELF header at a member's start, bounded by the
// member's size so that a short member never reaches into its neighbour.
// Members never get the x86 feature pass.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "archive/archive.h"
#include "archive/names.h"
#include "archive/reader.h"
#include "elf/elf.h"
#include "support/support.h"

namespace {

// The display name of the member being edited: "archive(member)",
// "archive[member]" or "archive[nested(member)]". The walk keeps one block
// for it from member to member; the archive's name and the bracket after
// it stay in place, and only the rest is copied in for each member. The
// block grows only for a name longer than any before, so a walk over many
// members allocates and formats nothing per member.
class display_name {
 public:
  explicit display_name(const archive_state& archive)
      : prefix_(std::string(*archive.archive_path) + (archive.thin ? "[" : "(")) {}

  // False when the block could not grow; the previous text is then gone.
  bool compose(const archive_state& archive, const archive_state& nested, std::string_view member) {
    if (!archive.thin) return place({member, ")"});
    if (archive.nested_offset == 0) return place({member, "]"});
    std::string_view nested_path = nested.archive_path ? std::string_view(*nested.archive_path) : _("<corrupt>");
    return place({nested_path, "(", member, ")]"});
  }
  const char* c_str() const { return block_.get(); }

 private:
  bool place(std::initializer_list<std::string_view> parts) {
    std::size_t length = prefix_.size() + 1;
    for (std::string_view part : parts) length += part.size();
    if (length > capacity_ && !grow(length)) return false;
    char* out = block_.get() + prefix_.size();
    for (std::string_view part : parts) out = std::copy(part.begin(), part.end(), out);
    *out = '\0';
    return true;
  }

  bool grow(std::size_t length) {
    block_.reset(static_cast<char*>(std::malloc(length)));
    capacity_ = block_ ? length : 0;
    if (block_) std::copy(prefix_.begin(), prefix_.end(), block_.get());
    return capacity_ != 0;
  }

  std::string prefix_;
  c_string block_;
  std::size_t capacity_ = 0;
};

// The result of one member's edit, or none when the walk must end (the
// reason has been reported).
using member_result = std::optional<int>;

member_result edit_inline_member(archive_state& archive, const char* display, std::uint64_t size) {
  std::uint64_t start = archive.next_offset;
  archive.next_offset = advance_offset(archive.next_offset, padded_size(size));
  int result = edit_object(display, archive.stream, size);
  // The edit read from the stream; only a header it wrote at the member's
  // start tells where the stream stands now: behind that header.
  archive.stream_position.reset();
  if (last_header.written) {
    archive.written = true;
    archive.stream_position = start + static_cast<std::uint64_t>(last_header.size());
  }
  return result;
}

// A nested member is edited only inside the archive its own entry names,
// at the header found valid there.
member_result edit_nested_member(const archive_state& archive, archive_state& nested, const char* display) {
  if (archive.nested_result == nested_lookup::archive_not_open) {
    error(_("%s: failed to seek to archive member\n"), display);
    return std::nullopt;
  }
  const char* nested_path = nested.archive_path->c_str();
  if (archive.nested_result != nested_lookup::found ||
      !seek_to(nested.stream, advance_offset(archive.nested_offset, member_header_size))) {
    error(_("%s: failed to seek to archive member\n"), nested_path);
    return std::nullopt;
  }
  int result = edit_object(display, nested.stream, nested.current_header.member_size());
  if (last_header.written) nested.written = true;
  return result;
}

// A thin member in a file of its own, open only while its header is edited.
member_result edit_member_file(const archive_state& archive, const std::string& member, const char* display) {
  c_string path = thin_member_path(*archive.archive_path, member.data(), member.size());
  if (!path) return std::nullopt;
  struct stat st;
  if (stat(path.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error(_("'%s' is not an ordinary file\n"), path.get());
    return std::nullopt;
  }
  // Room for the ELF header alone: the edit reads nothing else.
  unique_stream stream(open_positioned(path.get(), "r+b", ehdr64_size));
  if (!stream) {
    error(_("Input file '%s' is not readable\n"), path.get());
    return std::nullopt;
  }
  int result = edit_object(display, stream.get());
  bool wrote = last_header.written;
  if (!close_stream(stream) && wrote) {
    error(_("%s: Failed to update ELF header: %s\n"), display, std::strerror(errno));
    result = 1;
  }
  return result;
}

member_result edit_member(archive_state& archive, archive_state& nested, const std::string& member,
                          const char* display, std::uint64_t size) {
  if (!archive.thin) return edit_inline_member(archive, display, size);
  if (archive.nested_offset != 0) return edit_nested_member(archive, nested, display);
  return edit_member_file(archive, member, display);
}

enum class header_read { read, end, failed };

header_read checked_member_header(const archive_state& archive) {
  if (!archive.current_header.has_terminator()) {
    error(_("%s: did not find a valid archive header\n"), archive.archive_path->c_str());
    return header_read::failed;
  }
  return header_read::read;
}

header_read next_member_header(archive_state& archive) {
  const char* path = archive.archive_path->c_str();
  if (std::exchange(archive.header_ahead, false)) {
    // The opening read the first member's header; it is not read again.
    archive.stream_position = advance_offset(archive.next_offset, member_header_size);
    return checked_member_header(archive);
  }
  if (!seek_to(archive.stream, archive.next_offset, std::exchange(archive.stream_position, std::nullopt))) {
    error(_("%s: failed to seek to next archive header\n"), path);
    return header_read::failed;
  }
  std::size_t got = read_member_header(archive.stream, archive.current_header);
  if (got == 0) return header_read::end;
  if (got < member_header_size) {
    error(_("%s: failed to read archive header\n"), path);
    return header_read::failed;
  }
  archive.stream_position = advance_offset(archive.next_offset, member_header_size);
  return checked_member_header(archive);
}

int walk_members(archive_state& archive, archive_state& nested) {
  int status = 0;
  display_name display(archive);
  for (;;) {
    header_read header = next_member_header(archive);
    if (header == header_read::end) return status;
    if (header == header_read::failed) return 1;

    archive.next_offset = advance_offset(archive.next_offset, member_header_size);
    std::uint64_t size = archive.current_header.member_size();
    std::optional<std::string> member = resolve_member_name(archive, &nested);
    if (!member) {
      error(_("%s: bad archive file name\n"), archive.archive_path->c_str());
      return 1;
    }
    if (!display.compose(archive, nested, *member)) {
      error(_("Out of memory\n"));
      error(_("%s: bad archive file name\n"), archive.archive_path->c_str());
      return 1;
    }
    member_result result = edit_member(archive, nested, *member, display.c_str(), size);
    if (!result) return 1;
    status |= *result;
  }
}

}  // namespace

int walk_archive(const char* name, std::FILE* stream, int thin) {
  struct stat st;
  if (fstat(stream_descriptor(stream), &st) != 0) return 1;

  archive_state archive;
  archive_state nested;
  int status = open_archive_state(archive, stream, name, st.st_size, thin);
  if (status == 0) status = walk_members(archive, nested);

  close_nested_archive(nested);
  if (nested.update_lost) status = 1;
  release_archive_state(archive);
  // What the caller's close of `stream` decides on: only headers written
  // through it, never those written into member files or nested archives.
  last_header.written = archive.written;
  return status;
}
