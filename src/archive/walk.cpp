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
#include <cerrno>
#include <climits>
#include <initializer_list>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "archive/names.h"
#include "archive/reader.h"
#include "support/support.h"

namespace hdrmend {

namespace {

// The display name of the member at hand: "archive(member)",
// "archive[member]" or "archive[nested(member)]". The walk keeps one block
// for it from member to member; the archive's name and the bracket after
// it stay in place, and only the rest is copied in for each member. The
// block grows only for a name longer than any before, so a walk over many
// members allocates and formats nothing per member. Every name in it is in
// its printable form (support.h).
//
// A name that ends a kept long-name entry (reader.h) is not copied at all:
// the text before the name (the archive's name and bracket, a nested
// archive's name) is lent over the bytes in front of it and the closing
// brackets behind it, in the entry's own block when the entry prints as it
// is, or else in a block that holds the entry's printable form, made once.
// give_back() puts the covered bytes back. So a long entry costs its bytes
// once however many members name it or offsets inside it.
//
// The action is handed this object, not the text: a long name of an
// ordinary archive, whose entry is kept unread, is read and formed only
// when a message or a line first prints it, so an edit that prints
// nothing reads no long entry into memory. The other names (short ones,
// and every name of a thin archive, which opens files) are formed as they
// are taken.
class display_name {
 public:
  explicit display_name(archive_state& archive)
      : archive_(archive), prefix_(archive.shown_path + (archive.is_thin() ? "[" : "(")) {}
  display_name(const display_name&) = delete;
  display_name& operator=(const display_name&) = delete;
  ~display_name() { give_back(); }

  // Takes the name of the member at hand. With `forming` on_printing the
  // display name is formed the first time it is asked for (and a long name
  // of an ordinary archive read then): an edit that prints nothing about
  // the member formats nothing for it. Otherwise it is formed now.
  // False when it could not be read or a block could not be had
  // (reported); the previous text is then gone.
  bool compose(const archive_state& nested, const member_name& member, name_forming forming) {
    give_back();
    member_ = member;
    nested_ = &nested;
    unreadable_ = false;
    pending_ = forming == name_forming::on_printing;
    text_ = "";
    return pending_ || (read() && form());
  }

  // The display name, formed on the first call. Where the name cannot be
  // read or formed (reported), the archive's name stands for it.
  const char* text() {
    if (pending_) {
      pending_ = false;
      if (!read() || !form()) text_ = archive_.shown();
    }
    return text_;
  }

  // The member's name as the archive gives it, read on the first call;
  // empty when it cannot be read (reported).
  std::string_view name() { return read() ? member_.text : std::string_view(); }

  const char* c_str() { return text(); }

  // Puts back the bytes that the text around the last name covered; due
  // before the next name is resolved.
  void give_back() {
    for (lent_bytes& lent : lent_) {
      if (lent.at != nullptr) std::copy(lent.saved.begin(), lent.saved.end(), lent.at);
      lent.at = nullptr;
    }
  }

 private:
  bool read() {
    if (!member_.has_text() && !unreadable_) unreadable_ = !read_member_name(archive_, member_);
    return !unreadable_;
  }

  bool form() {
    const member_name& member = member_;
    bool nested_form = archive_.is_thin() && archive_.nested_offset != 0;
    std::string_view close = !archive_.is_thin() ? ")" : nested_form ? ")]" : "]";
    std::string_view nested_path;
    if (nested_form) nested_path = nested_->archive_path ? std::string_view(*nested_->archive_path) : _("<corrupt>");
    if (member.kept == nullptr || member.text.empty())
      return nested_form ? place({nested_path, "(", member.text, close}) : place({member.text, close});
    if (!nested_form) return lend(prefix_, member, close);
    before_.assign(prefix_);
    before_ += printable(nested_path);
    before_ += '(';
    return lend(before_, member, close);
  }

  // The parts are raw names and brackets, which print as themselves.
  bool place(std::initializer_list<std::string_view> parts) {
    std::size_t length = prefix_.size() + 1;
    for (std::string_view part : parts) length += printable_size(part);
    if (length > capacity_ && !grow(length)) return false;
    char* out = block_.get() + prefix_.size();
    for (std::string_view part : parts) out = write_printable(part, out);
    *out = '\0';
    text_ = block_.get();
    return true;
  }

  bool grow(std::size_t length) {
    block_ = alloc_or_report(length, [] { return _("Out of memory\n"); });
    capacity_ = block_ ? length : 0;
    text_ = "";
    if (block_) std::copy(prefix_.begin(), prefix_.end(), block_.get());
    return capacity_ != 0;
  }

  // The printable form of a kept entry that does not print as it is:
  // `room` bytes, the entry's printable bytes, then room for the closing
  // brackets and the NUL. starts[i] is where the printable form of the
  // entry's byte i * step begins, after the room.
  struct printed_entry {
    static constexpr std::size_t step = 4096;
    bool as_is = false;  // the entry prints as it is, and has no block here
    c_string bytes;
    std::size_t room = 0;
    std::size_t length = 0;
    std::vector<std::size_t> starts;
  };

  // Where the printable form of the entry's byte `at` (or its end) begins
  // in the block.
  static std::size_t position(const printed_entry& printed, std::string_view entry, std::size_t at) {
    if (at == entry.size()) return printed.room + printed.length;
    std::size_t mark = at / printed_entry::step;
    return printed.room + printed.starts[mark] +
           printable_size(entry.substr(mark * printed_entry::step, at % printed_entry::step));
  }

  // The display name of `member` as the block of its entry from its name
  // on, with `before` lent over the bytes in front of the name and `close`
  // and a NUL over the bytes behind it.
  bool lend(std::string_view before, const member_name& member, std::string_view close) {
    const long_name_store::entry& kept = *member.kept;
    std::string_view entry = kept.text();
    auto from = static_cast<std::size_t>(member.text.data() - entry.data());
    std::size_t to = from + member.text.size();
    auto [found, fresh] = printed_.try_emplace(&kept);
    printed_entry& printed = found->second;
    if (fresh) printed.as_is = prints_as_itself(entry);

    char* name = nullptr;
    char* end = nullptr;
    if (printed.as_is && before.size() <= kept.room_before + from) {
      name = kept.bytes() + from;
      end = kept.bytes() + to;
    } else {
      if (printed.as_is) printed.as_is = false;
      while (!printed.bytes || position(printed, entry, from) < before.size())
        if (!print(printed, entry, std::max(before.size(), 2 * printed.room))) return false;
      name = printed.bytes.get() + position(printed, entry, from);
      end = printed.bytes.get() + position(printed, entry, to);
    }
    lend_over(0, name - before.size(), before);
    lend_over(1, end, close);
    *(end + close.size()) = '\0';
    text_ = name - before.size();
    return true;
  }

  // Writes `text` and the byte behind it over `at`, keeping what they cover.
  void lend_over(std::size_t which, char* at, std::string_view text) {
    lent_bytes& lent = lent_[which];
    lent.saved.assign(at, text.size() + which);
    lent.at = at;
    std::copy(text.begin(), text.end(), at);
  }

  bool print(printed_entry& printed, std::string_view entry, std::size_t room) {
    std::size_t length = printable_size(entry);
    printed.bytes = alloc_or_report(room + length + long_name_store::room_behind, [] { return _("Out of memory\n"); });
    if (!printed.bytes) return false;
    printed.room = room;
    printed.length = length;
    printed.starts.clear();
    char* out = printed.bytes.get() + room;
    for (std::size_t i = 0; i < entry.size(); i += printed_entry::step) {
      printed.starts.push_back(static_cast<std::size_t>(out - (printed.bytes.get() + room)));
      out = write_printable(entry.substr(i, printed_entry::step), out);
    }
    return true;
  }

  struct lent_bytes {
    char* at = nullptr;
    std::string saved;
  };

  archive_state& archive_;
  const archive_state* nested_ = nullptr;
  member_name member_;
  bool pending_ = false;     // the text is yet to be formed
  bool unreadable_ = false;  // reading the name failed (reported)
  std::string prefix_;
  c_string block_;
  std::size_t capacity_ = 0;
  const char* text_ = "";
  std::string before_;
  // By the kept entry, which stays in place for the whole walk.
  std::map<const long_name_store::entry*, printed_entry> printed_;
  // The bytes in front of the name and behind it.
  lent_bytes lent_[2];
};

// Opens the file of a member or nested archive of the thin archive
// `archive` with the walk's access: `path`, which thin_member_path made
// of `entry`, the name the archive gives, as it is; or, where the archive
// has a directory of its own to open from, the rest of `path` after the
// archive's directory, relative to it ("." for nothing). Symbolic links
// in the entry's own name are followed either way.
file open_thin_file(const archive_state& archive, const char* path, std::string_view entry) {
  run_context& run = archive.source->run();
  if (archive.member_directory == AT_FDCWD) return file(run, path, archive.access);
  const char* relative = path + thin_member_directory(*archive.archive_path, entry).size();
  if (*relative == '\0') relative = ".";
  return file(run, archive.member_directory, relative, archive.access, true);
}

// Opens the nested archive at `path`, which the thin archive `archive`
// names `entry`, into `nested`, replacing the one open there, with the
// walk's access (for update when its members are edited). False when the
// file cannot be opened, its status cannot be had or it is no regular
// file, reported with the system's reason, and then `nested` is left
// empty (`out_of_descriptors` saying whether the reason was that no
// descriptor was left); or when it opens but cannot be read as an archive
// (reported by the reader), and then it stays in `nested` all the same,
// so later members naming it reuse it.
bool open_nested_archive(const archive_state& archive, archive_state& nested, const char* path,
                         std::string_view entry, bool& out_of_descriptors) {
  close_nested_archive(nested);
  file opened = open_thin_file(archive, path, entry);
  struct stat st;
  if (!opened.is_open() || !opened.status(st)) {
    int why = errno;
    report_unreadable(printable(path).c_str(), why);
    out_of_descriptors = why == EMFILE || why == ENFILE;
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
  return resolve_member_name(nested);
}

// The member's name inside the nested archive that `entry` names. Anything
// that keeps it from being found gives the entry itself, with the outcome.
member_name resolve_nested_member(archive_state& archive, archive_state& nested, const member_name& entry) {
  member_name unresolved = entry;
  unresolved.lookup = nested_lookup::archive_not_open;
  c_string path = thin_member_path(*archive.archive_path, entry.text.data(), entry.text.size());
  if (!path) return unresolved;

  bool out_of_descriptors = false;
  if (nested.archive_path != path.get() &&
      !open_nested_archive(archive, nested, path.get(), entry.text, out_of_descriptors)) {
    if (nested.own.is_open()) unresolved.lookup = nested_lookup::header_unusable;
    if (out_of_descriptors) unresolved.lookup = nested_lookup::no_descriptor;
    return unresolved;
  }
  unresolved.lookup = nested_lookup::header_unusable;
  std::optional<member_name> name = nested_member_name(nested, archive.nested_offset);
  // The name of a nested member is printed as a thin member's is: read now.
  if (!name || !read_member_name(nested, *name)) return unresolved;
  name->lookup = nested_lookup::found;
  return *name;
}

// What became of one member.
enum class member_result {
  handled,    // the action ran and succeeded
  failed,     // reported; the walk goes on with the next member
  walk_ends,  // reported; no member after this one is reached
};

member_result outcome(bool handled) { return handled ? member_result::handled : member_result::failed; }

member_result inline_member(archive_state& archive, display_name& display, std::uint64_t size,
                            const member_action& action) {
  std::uint64_t start = archive.next_offset;
  pass_member_data(archive, start, size);
  const std::string& path = *archive.archive_path;
  return outcome(
      action(shown_name::formed_by(display), {*archive.source, start, size}, {path, member_text(display), {}, path}));
}

// A nested member is reached only inside the archive its own entry names,
// at the header found valid there.
member_result nested_member(const archive_state& archive, archive_state& nested, const member_name& member,
                            display_name& display, const member_action& action) {
  nested_lookup lookup = member.lookup;
  // The reason has been printed, and names the file: a line naming a
  // corrupt archive would say what is not so.
  if (lookup == nested_lookup::no_descriptor) return member_result::walk_ends;
  if (lookup == nested_lookup::archive_not_open) {
    error(_("%s: failed to seek to archive member\n"), display.c_str());
    return member_result::walk_ends;
  }
  const char* nested_path = nested.shown();
  std::uint64_t start = advance_offset(archive.nested_offset, member_header_size);
  if (lookup != nested_lookup::found || !nested.own.can_reach(start)) {
    error(_("%s: failed to seek to archive member\n"), nested_path);
    return member_result::walk_ends;
  }
  const std::string& path = *nested.archive_path;
  return outcome(action(shown_name::formed_by(display), {nested.own, start, nested.current_header.member_size()},
                        {*archive.archive_path, member_text(display), path, path}));
}

// A thin member in a file of its own, open only while the action runs. A
// path that cannot be opened, or a directory, ends the walk; a file whose
// status cannot be had, or one that is no regular file, is never read, and
// only that member fails.
member_result member_file(const archive_state& archive, std::string_view member, display_name& display,
                          const member_action& action) {
  c_string path = thin_member_path(*archive.archive_path, member.data(), member.size());
  if (!path) return member_result::walk_ends;
  std::string shown = printable(path.get());
  file f = open_thin_file(archive, path.get(), member);
  if (!f.is_open()) {
    report_unreadable(shown.c_str(), errno);
    return member_result::walk_ends;
  }
  struct stat st;
  if (!f.status(st)) {
    report_unreadable(shown.c_str(), errno);
    return member_result::failed;
  }
  if (S_ISDIR(st.st_mode)) {
    report_unreadable(shown.c_str(), EISDIR);
    return member_result::walk_ends;
  }
  if (!S_ISREG(st.st_mode)) {
    error(_("'%s' is not an ordinary file\n"), shown.c_str());
    return member_result::failed;
  }
  member_result result =
      outcome(action(shown_name::formed_by(display), {f, 0, unlimited_size},
                     {*archive.archive_path, member_text(display), {}, path.get()}));
  if (!set_id_bits_kept(shown.c_str(), f)) result = member_result::failed;
  if (!close_edited_file(display.c_str(), f, f.written())) result = member_result::failed;
  return result;
}

member_result handle_member(archive_state& archive, archive_state& nested, const member_name& member,
                            display_name& display, std::uint64_t size, const member_action& action) {
  if (!archive.is_thin()) return inline_member(archive, display, size, action);
  if (archive.nested_offset != 0) return nested_member(archive, nested, member, display, action);
  return member_file(archive, member.text, display, action);
}

bool walk_members(archive_state& archive, archive_state& nested, name_forming forming,
                  const member_action& action) {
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
    std::optional<member_name> member = resolve_member_name(archive);
    if (member && archive.is_thin() && archive.nested_offset != 0)
      member = resolve_nested_member(archive, nested, *member);
    if (!member || !display.compose(nested, *member, forming)) {
      error(_("%s: bad archive file name\n"), archive.shown());
      return false;
    }
    member_result result = handle_member(archive, nested, *member, display, size, action);
    display.give_back();
    switch (result) {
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

bool walk_archive(const char* name, int directory, file& archive_file, operand_kind kind, file::access access,
                  name_forming forming, const member_action& action) {
  struct stat st;
  if (!archive_file.status(st)) {
    error(_("%s: stat () failed\n"), printable(name).c_str());
    return false;
  }

  long_name_stores long_names;
  // Room for the text a display name puts in front of a kept long name:
  // the archive's name and its bracket, and in a thin archive a nested
  // archive's path (shorter than PATH_MAX, or it did not open) and its
  // parenthesis, all in their printable form.
  long_names.room_before = printable_size(name) + 1 + (kind == operand_kind::thin_archive ? 4 * PATH_MAX + 1 : 0);
  archive_state archive;
  archive.access = access;
  archive.member_directory = directory;
  archive.stores = &long_names;
  archive_state nested;
  nested.access = access;
  nested.stores = &long_names;
  bool handled = open_archive_state(archive, archive_file, name, st, kind) &&
                 walk_members(archive, nested, forming, action);
  close_nested_archive(nested);
  release_archive_state(archive);
  return handled && !nested.update_lost;
}

}  // namespace hdrmend
