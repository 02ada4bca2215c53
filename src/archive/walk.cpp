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
// size so that a short member never reaches into its neighbour.
#include <sys/stat.h>

#include <algorithm>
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
// members allocates and formats nothing per member. Every name in it is in
// its printable form (support.h).
class display_name {
 public:
  explicit display_name(const archive_state& archive)
      : prefix_(archive.shown_path + (archive.is_thin() ? "[" : "(")) {}

  // False when the block could not grow; the previous text is then gone.
  bool compose(const archive_state& archive, const archive_state& nested, std::string_view member) {
    if (!archive.is_thin()) return place({member, ")"});
    if (archive.nested_offset == 0) return place({member, "]"});
    std::string_view nested_path = nested.archive_path ? std::string_view(*nested.archive_path) : _("<corrupt>");
    return place({nested_path, "(", member, ")]"});
  }
  const char* c_str() const { return block_.get(); }

 private:
  // The parts are raw names and brackets, which print as themselves.
  bool place(std::initializer_list<std::string_view> parts) {
    std::size_t length = prefix_.size() + 1;
    for (std::string_view part : parts) length += printable_size(part);
    if (length > capacity_ && !grow(length)) return false;
    char* out = block_.get() + prefix_.size();
    for (std::string_view part : parts) out = write_printable(part, out);
    *out = '\0';
    return true;
  }

  bool grow(std::size_t length) {
    block_ = alloc_or_report(length, [] { return _("Out of memory\n"); });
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

member_result outcome(bool handled) { return handled ? member_result::handled : member_result::failed; }

member_result inline_member(archive_state& archive, const char* display, std::uint64_t size,
                            const member_action& action) {
  std::uint64_t start = archive.next_offset;
  pass_member_data(archive, start, size);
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
  const char* nested_path = nested.shown();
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
  std::string shown = printable(path.get());
  file f(path.get(), archive.access);
  struct stat st;
  bool have_status = f.is_open() && f.status(st);
  if (!f.is_open() || (have_status && S_ISDIR(st.st_mode))) {
    error(_("Input file '%s' is not readable\n"), shown.c_str());
    return member_result::walk_ends;
  }
  if (!have_status || !S_ISREG(st.st_mode)) {
    error(_("'%s' is not an ordinary file\n"), shown.c_str());
    return member_result::failed;
  }
  member_result result = outcome(action(display, {f, 0, unlimited_size}));
  if (!restore_set_id_bits(shown.c_str(), f, st.st_mode)) result = member_result::failed;
  if (!close_edited_file(display, f, f.written())) result = member_result::failed;
  return result;
}

member_result handle_member(archive_state& archive, archive_state& nested, const member_name& member,
                            const char* display, std::uint64_t size, const member_action& action) {
  if (!archive.is_thin()) return inline_member(archive, display, size, action);
  if (archive.nested_offset != 0) return nested_member(archive, nested, member.lookup, display, action);
  return member_file(archive, member.text, display, action);
}

bool walk_members(archive_state& archive, archive_state& nested, const member_action& action) {
  bool all_handled = true;
  display_name display(archive);
  for (;;) {
    if (archive.next_offset > archive.file_size) {
      // Some archivers leave out the padding byte of an odd-sized last member.
      if (archive.data_end == archive.file_size) return all_handled;
      error(_("%s: failed to seek to next archive header\n"), archive.shown());
      return false;
    }
    header_read header = read_member_header(
        archive, archive.next_offset, [] { return _("%s: failed to seek to next archive header\n"); },
        [] { return _("%s: failed to read archive header\n"); });
    if (header == header_read::end) return all_handled;
    if (header == header_read::failed || !has_valid_terminator(archive)) return false;

    archive.next_offset = advance_offset(archive.next_offset, member_header_size);
    std::uint64_t size = archive.current_header.member_size();
    std::optional<member_name> member = resolve_member_name(archive, &nested);
    if (!member || !display.compose(archive, nested, member->text)) {
      error(_("%s: bad archive file name\n"), archive.shown());
      return false;
    }
    switch (handle_member(archive, nested, *member, display.c_str(), size, action)) {
      case member_result::handled:
        break;
      case member_result::failed:
        all_handled = false;
        break;
      case member_result::walk_ends:
        return false;
    }
  }
}

}  // namespace

operand_kind kind_of_operand(std::span<const unsigned char, archive_magic_size> magic) {
  constexpr std::string_view arch_magic = "!<arch>\n", thin_magic = "!<thin>\n";
  std::string_view text(reinterpret_cast<const char*>(magic.data()), magic.size());
  if (text == arch_magic) return operand_kind::ordinary_archive;
  if (text == thin_magic) return operand_kind::thin_archive;
  return operand_kind::object;
}

bool walk_archive(const char* name, file& archive_file, operand_kind kind, file::access access,
                  const member_action& action) {
  // A failing fstat ends the walk silently.
  struct stat st;
  if (!archive_file.status(st)) return false;

  archive_state archive;
  archive.access = access;
  archive_state nested;
  nested.access = access;
  bool handled = open_archive_state(archive, archive_file, name, static_cast<std::uint64_t>(st.st_size), kind) &&
                 walk_members(archive, nested, action);
  close_nested_archive(nested);
  release_archive_state(archive);
  return handled && !nested.update_lost;
}
