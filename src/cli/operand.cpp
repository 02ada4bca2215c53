// One file operand: checked, opened (for update to edit it, for reading
// only to show it, for preview to preview an edit), recognised by its first eight bytes and handed to the
// archive walk, or to the header edit and the feature pass, or to the show
// action.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "archive/archive.h"
#include "cli/cli.h"
#include "elf/elf.h"
#include "support/support.h"
#include "x86prop/x86prop.h"

namespace {

// Opens the operand into `operand` with `how` and reads its magic; none
// after a reported failure. `name` opens the file, `shown` is how messages
// print it; `mode` is the mode of the file opened.
//
// The name is checked first, for the messages a missing file or a
// directory get, and the descriptor after the open: the name may lead to
// another file by then (a symbolic link to a device or a FIFO swapped in),
// and only the file opened is read or written.
std::optional<operand_kind> open_operand(const char* name, const char* shown, file::access how, file& operand,
                                         mode_t& mode) {
  struct stat st;
  if (stat(name, &st) != 0) {
    if (errno == ENOENT)
      error(_("'%s': No such file\n"), shown);
    else
      error(_("Could not locate '%s'.  System error message: %s\n"), shown, std::strerror(errno));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error(_("'%s' is not an ordinary file\n"), shown);
    return std::nullopt;
  }

  operand = file(name, how);
  if (!operand.is_open()) {
    error(_("Input file '%s' is not readable\n"), shown);
    return std::nullopt;
  }
  if (!operand.status(st)) {
    error(_("%s: stat () failed\n"), shown);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error(_("'%s' is not an ordinary file\n"), shown);
    return std::nullopt;
  }
  mode = st.st_mode;

  unsigned char magic[archive_magic_size];
  if (operand.read_at(0, magic).got != sizeof magic) {
    error(_("%s: Failed to read file's magic number\n"), shown);
    return std::nullopt;
  }
  return kind_of_operand(magic);
}

// `header_written` tells whether the header edit wrote, whatever the
// feature pass does after it. A preview shows the object when the header
// edit accepted it.
bool edit_plain_object(const char* name, file& object_file, const edit_request& request, class_rule& classes,
                       bool preview, bool& header_written) {
  std::optional<header_image> header = edit_object(name, {object_file}, request, classes);
  header_written = object_file.written();
  bool handled = header && edit_features(name, object_file, *header, request);
  if (header && preview) show_preview(name, {object_file});
  return handled;
}

// Messages and --show lines name an operand in its printable form; the
// archive walk gets the name itself, to find thin members by.
bool edit_operand(const char* name, const edit_request& request, class_rule& classes, bool preview) {
  file::access how = preview ? file::access::preview : file::access::update;
  std::string shown = printable(name);
  file operand;
  mode_t mode = 0;
  std::optional<operand_kind> kind = open_operand(name, shown.c_str(), how, operand, mode);
  if (!kind) return false;

  bool handled;
  bool header_written;
  if (*kind == operand_kind::object) {
    handled = edit_plain_object(shown.c_str(), operand, request, classes, preview, header_written);
  } else {
    handled = walk_archive(name, operand, *kind, how, [&](const char* member, object_bytes object) {
      bool accepted = edit_object(member, object, request, classes).has_value();
      if (accepted && preview) show_preview(member, object);
      return accepted;
    });
    header_written = operand.written();
  }
  handled &= set_id_bits_kept(shown.c_str(), operand);
  return close_edited_file(shown.c_str(), operand, header_written) && handled;
}

}  // namespace

bool edit_file(const char* name, const edit_request& request, class_rule& classes) {
  return edit_operand(name, request, classes, false);
}

bool preview_file(const char* name, const edit_request& request, class_rule& classes) {
  return edit_operand(name, request, classes, true);
}

bool show_file(const char* name) {
  std::string shown = printable(name);
  file operand;
  mode_t mode = 0;
  std::optional<operand_kind> kind = open_operand(name, shown.c_str(), file::access::read_only, operand, mode);
  if (!kind) return false;
  if (*kind == operand_kind::object) return show_object(shown.c_str(), {operand});
  return walk_archive(name, operand, *kind, file::access::read_only, show_object);
}
