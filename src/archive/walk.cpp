// The member walk: every member object of an archive is handed to an action
// (the header edit, or showing the header) where the member's bytes live.
//
//   ordinary archive  the member's data follows its header in the archive;
//                     the next header follows the data and its padding byte.
//   thin archive      headers follow one another directly; a member's data is
//                     the file its name gives, relative to the archive's
//                     directory, or, for "/<offset>:<position>" names, the
//                     member at <position> inside the nested archive.
//
// The walk reads headers only and steps over the members' data; only the
// action reads the ELF header at a member's start, bounded by the member's
// size so that a short member never reaches into its neighbour. Members
// never get the x86 feature pass.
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
#include "support/support.h"

namespace {

// The display name of the member at hand: "archive(member)",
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

// What became of one member.
enum class member_result {
  handled,    // the action ran and succeeded
  failed,     // reported; the walk goes on with the next member
  walk_ends,  // reported; no member after this one is reached
};

member_result outcome(int action_result) {
  return action_result == 0 ? member_result::handled : member_result::failed;
}

member_result inline_member(archive_state& archive, const char* display, std::uint64_t size,
                            const member_action& action) {
  std::uint64_t start = archive.next_offset;
  archive.next_offset = advance_offset(archive.next_offset, padded_size(size));
  return outcome(action(display, {*archive.source, start, size}));
}

// A nested member is reached only inside the archive its own entry names,
// at the header found valid there.
member_result nested_member(const archive_state& archive, archive_state& nested, nested_lookup lookup,
                            const char* display, const member_action& action) {
  if (lookup == nested_lookup::archive_not_open) {
    error(_("%s: failed to seek to archive member\n"), display);
    return member_result::walk_ends;
  }
  const char* nested_path = nested.archive_path->c_str();
  std::uint64_t start = advance_offset(archive.nested_offset, member_header_size);
  if (lookup != nested_lookup::found || !nested.own.can_reach(start)) {
    error(_("%s: failed to seek to archive member\n"), nested_path);
    return member_result::walk_ends;
  }
  return outcome(action(display, {nested.own, start, nested.current_header.member_size()}));
}

// A thin member in a file of its own, open only while the action runs. A
// path that cannot be opened (a directory among them) ends the walk; one
// that opens but is no regular file is never read, and only that member
// fails.
member_result member_file(const archive_state& archive, const std::string& member, const char* display,
                          const member_action& action) {
  c_string path = thin_member_path(*archive.archive_path, member.data(), member.size());
  if (!path) return member_result::walk_ends;
  file f(path.get(), archive.access);
  struct stat st;
  bool have_status = f.is_open() && f.status(st);
  if (!f.is_open() || (have_status && S_ISDIR(st.st_mode))) {
    error(_("Input file '%s' is not readable\n"), path.get());
    return member_result::walk_ends;
  }
  if (!have_status || !S_ISREG(st.st_mode)) {
    error(_("'%s' is not an ordinary file\n"), path.get());
    return member_result::failed;
  }
  member_result result = outcome(action(display, {f, 0, unlimited_size}));
  bool wrote = f.written();
  if (!f.close() && wrote) {
    error(_("%s: Failed to update ELF header: %s\n"), display, std::strerror(errno));
    result = member_result::failed;
  }
  return result;
}

member_result handle_member(archive_state& archive, archive_state& nested, const member_name& member,
                            const char* display, std::uint64_t size, const member_action& action) {
  if (!archive.thin) return inline_member(archive, display, size, action);
  if (archive.nested_offset != 0) return nested_member(archive, nested, member.lookup, display, action);
  return member_file(archive, member.text, display, action);
}

enum class header_read { read, end, failed };

header_read next_member_header(archive_state& archive) {
  const char* path = archive.archive_path->c_str();
  if (!archive.source->can_reach(archive.next_offset)) {
    error(_("%s: failed to seek to next archive header\n"), path);
    return header_read::failed;
  }
  std::size_t got = read_member_header(*archive.source, archive.next_offset, archive.current_header);
  if (got == 0) return header_read::end;
  if (got < member_header_size) {
    error(_("%s: failed to read archive header\n"), path);
    return header_read::failed;
  }
  if (!archive.current_header.has_terminator()) {
    error(_("%s: did not find a valid archive header\n"), path);
    return header_read::failed;
  }
  return header_read::read;
}

int walk_members(archive_state& archive, archive_state& nested, const member_action& action) {
  int status = 0;
  display_name display(archive);
  for (;;) {
    header_read header = next_member_header(archive);
    if (header == header_read::end) return status;
    if (header == header_read::failed) return 1;

    archive.next_offset = advance_offset(archive.next_offset, member_header_size);
    std::uint64_t size = archive.current_header.member_size();
    std::optional<member_name> member = resolve_member_name(archive, &nested);
    if (!member) {
      error(_("%s: bad archive file name\n"), archive.archive_path->c_str());
      return 1;
    }
    if (!display.compose(archive, nested, member->text)) {
      error(_("Out of memory\n"));
      error(_("%s: bad archive file name\n"), archive.archive_path->c_str());
      return 1;
    }
    switch (handle_member(archive, nested, *member, display.c_str(), size, action)) {
      case member_result::handled:
        break;
      case member_result::failed:
        status = 1;
        break;
      case member_result::walk_ends:
        return 1;
    }
  }
}

}  // namespace

int walk_archive(const char* name, file& archive_file, int thin, file::access access, const member_action& action) {
  struct stat st;
  if (!archive_file.status(st)) return 1;

  archive_state archive;
  archive.access = access;
  archive_state nested;
  nested.access = access;
  int status = open_archive_state(archive, archive_file, name, static_cast<std::uint64_t>(st.st_size), thin);
  if (status == 0) status = walk_members(archive, nested, action);

  close_nested_archive(nested);
  if (nested.update_lost) status = 1;
  release_archive_state(archive);
  return status;
}
