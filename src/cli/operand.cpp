// One file operand: checked, opened (for update to edit it, for reading
// only to show it, for preview to preview an edit), recognised by its
// first eight bytes and handed to the archive walk, or to the header edit
// and the property pass, or to the show action. A file that the walk of a
// directory found (tree.cpp) comes opened and seen to be a regular file;
// its magic is read and it is handed on the same way.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "archive/archive.h"
#include "cli/cli.h"
#include "elf/elf.h"
#include "properties/properties.h"
#include "support/support.h"

namespace hdrmend {

namespace {

// Reads the magic of the regular file opened into `operand`; none after a
// reported failure. A found file, which the walk has seen to be a regular
// file, comes here as a named one does, so that both get the same message.
std::optional<operand_kind> check_magic(const char* shown, file& operand) {
  unsigned char magic[archive_magic_size];
  if (operand.read_at(0, magic).got != sizeof magic) {
    error(_("%s: Failed to read file's magic number\n"), shown);
    return std::nullopt;
  }
  return kind_of_operand(magic);
}

// Checks the operand opened into `operand`: a regular file, and its magic;
// none after a reported failure.
std::optional<operand_kind> check_opened(const char* shown, file& operand) {
  struct stat st;
  if (!operand.status(st)) {
    error(_("%s: stat () failed\n"), shown);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error(_("'%s' is not an ordinary file\n"), shown);
    return std::nullopt;
  }
  return check_magic(shown, operand);
}

// Opens the operand into `operand` with `how` and reads its magic; none
// after a reported failure. `name` opens the file, `shown` is how messages
// print it.
//
// The name is checked first, for the messages a missing file or a
// directory get, and the descriptor after the open: the name may lead to
// another file by then (a symbolic link to a device or a FIFO swapped in),
// and only the file opened is read or written.
std::optional<operand_kind> open_operand(run_context& run, const char* name, const char* shown, file::access how,
                                         file& operand) {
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

  operand = file(run, name, how);
  if (!operand.is_open()) {
    report_unopened(shown, how);
    return std::nullopt;
  }
  return check_opened(shown, operand);
}

// What follows the header edit of an object it accepted, plain or a
// member: the property pass on the header as read, and, in a preview
// (`lines`), the object's line, with what it held before the pass.
// `properties` is request.changes_a_property(), asked once per operand:
// asked per member it cost an edit of a large archive 3% of its
// instructions.
bool after_header_edit(const object_place& place, object_bytes object, const header_image& header,
                       const edit_request& request, bool properties, show_run* lines) {
  if (lines != nullptr) lines->before_preview(place.name, object, header, properties);
  bool handled =
      !properties || edit_properties(place.name, object, header, request.properties, place.member != nullptr);
  if (lines != nullptr) lines->show_preview(place, object);
  return handled;
}

// The edit (or, with `lines`, its preview) of an opened operand of `kind`.
// Messages and --show lines name an operand in its printable form
// (`shown`); the archive walk gets the name itself, to name thin members
// by, and `directory` to open them from (walk_archive).
bool edit_opened(const char* name, int directory, const char* shown, file& operand, operand_kind kind,
                 const edit_request& request, class_rule& classes, show_run* lines) {
  file::access how = lines != nullptr ? file::access::preview : file::access::update;
  bool properties = request.changes_a_property();
  bool handled;
  bool header_written;
  if (kind == operand_kind::object) {
    std::optional<header_image> header = edit_object(shown, {operand}, request.header, classes);
    // Only a header write is judged at the close (close_edited_file).
    header_written = operand.written();
    handled = header && after_header_edit({shown, name}, {operand}, *header, request, properties, lines);
  } else {
    // An edit prints a member's name only in a message; a preview prints
    // every accepted member's line.
    name_forming forming = lines != nullptr ? name_forming::on_reaching : name_forming::on_printing;
    handled = walk_archive(name, directory, operand, kind, how, forming,
                           [&](shown_name member, object_bytes object, const member_parts& parts) {
                             object_place place{member, parts.file, &parts};
                             message_about about(&place);
                             std::optional<header_image> header = edit_object(member, object, request.header, classes);
                             return header && after_header_edit(place, object, *header, request, properties, lines);
                           });
    header_written = operand.written();
  }
  handled &= set_id_bits_kept(shown, operand);
  return close_edited_file(shown, operand, header_written) && handled;
}

bool edit_operand(run_context& run, const char* name, const edit_request& request, class_rule& classes,
                  show_run* lines) {
  file::access how = lines != nullptr ? file::access::preview : file::access::update;
  std::string shown = printable(name);
  object_place operand_place{shown.c_str(), name};
  message_about about(&operand_place);
  file operand;
  std::optional<operand_kind> kind = open_operand(run, name, shown.c_str(), how, operand);
  if (!kind) return false;
  return edit_opened(name, AT_FDCWD, shown.c_str(), operand, *kind, request, classes, lines);
}

bool show_opened(const char* name, int directory, const char* shown, file& operand, operand_kind kind,
                 show_run& lines) {
  if (kind == operand_kind::object) return lines.show_object({shown, name}, {operand});
  return walk_archive(name, directory, operand, kind, file::access::read_only, name_forming::on_reaching,
                      [&](shown_name member, object_bytes object, const member_parts& parts) {
                        object_place place{member, parts.file, &parts};
                        message_about about(&place);
                        return lines.show_object(place, object);
                      });
}

}  // namespace

bool edit_file(run_context& run, const char* name, const edit_request& request, class_rule& classes) {
  return edit_operand(run, name, request, classes, nullptr);
}

bool preview_file(run_context& run, const char* name, const edit_request& request, class_rule& classes,
                  show_run& lines) {
  return edit_operand(run, name, request, classes, &lines);
}

bool show_file(run_context& run, const char* name, show_run& lines) {
  std::string shown = printable(name);
  object_place operand_place{shown.c_str(), name};
  message_about about(&operand_place);
  file operand;
  std::optional<operand_kind> kind = open_operand(run, name, shown.c_str(), file::access::read_only, operand);
  if (!kind) return false;
  return show_opened(name, AT_FDCWD, shown.c_str(), operand, *kind, lines);
}

void report_unopened(const char* shown, file::access how) {
  // A file that can be read may still refuse an update: no write
  // permission, a read-only mount, an immutable file, a running program.
  if (how == file::access::update)
    error(_("'%s': Cannot open for update: %s\n"), shown, std::strerror(errno));
  else
    error(_("Input file '%s' is not readable\n"), shown);
}

file::access access_for(run_mode mode) {
  switch (mode) {
    case run_mode::edit:
      return file::access::update;
    case run_mode::preview:
      return file::access::preview;
    case run_mode::show:
    case run_mode::check:
      break;
  }
  return file::access::read_only;
}

namespace {

// A found file's magic read and judged, and `handle` run on its kind, all
// with the messages about the file.
template <typename Handle>
bool handle_found(const found_file& found, Handle handle) {
  object_place found_place{found.shown, found.name};
  message_about about(&found_place);
  std::optional<operand_kind> kind = check_magic(found.shown, found.opened);
  return kind && handle(*kind);
}

}  // namespace

bool edit_found_file(const found_file& found, const edit_request& request, class_rule& classes) {
  return handle_found(found, [&](operand_kind kind) {
    return edit_opened(found.name, found.directory, found.shown, found.opened, kind, request, classes, nullptr);
  });
}

bool preview_found_file(const found_file& found, const edit_request& request, class_rule& classes,
                        show_run& lines) {
  return handle_found(found, [&](operand_kind kind) {
    return edit_opened(found.name, found.directory, found.shown, found.opened, kind, request, classes, &lines);
  });
}

bool show_found_file(const found_file& found, show_run& lines) {
  return handle_found(found, [&](operand_kind kind) {
    return show_opened(found.name, found.directory, found.shown, found.opened, kind, lines);
  });
}

}  // namespace hdrmend
