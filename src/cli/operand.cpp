// One file operand: checked, opened (for update to edit it, for reading
// only to show it), recognised by its first eight bytes and handed to the
// archive walk, or to the header edit and the feature pass, or to the show
// action.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "archive/archive.h"
#include "cli/cli.h"
#include "elf/elf.h"
#include "support/support.h"
#include "x86prop/x86prop.h"

namespace {

constexpr unsigned char arch_magic[8] = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'};
constexpr unsigned char thin_magic[8] = {'!', '<', 't', 'h', 'i', 'n', '>', '\n'};

// What an operand's magic says it is.
enum class operand_kind { object, ordinary_archive, thin_archive };

// walk_archive's thin flag.
int thin_flag(operand_kind kind) { return kind == operand_kind::thin_archive ? 1 : 0; }

// Opens the operand into `operand` with `how` and reads its magic; none
// after a reported failure.
std::optional<operand_kind> open_operand(const char* name, file::access how, file& operand) {
  struct stat st;
  if (stat(name, &st) != 0) {
    if (errno == ENOENT)
      error(_("'%s': No such file\n"), name);
    else
      error(_("Could not locate '%s'.  System error message: %s\n"), name, std::strerror(errno));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error(_("'%s' is not an ordinary file\n"), name);
    return std::nullopt;
  }

  operand = file(name, how);
  if (!operand.is_open()) {
    error(_("Input file '%s' is not readable\n"), name);
    return std::nullopt;
  }

  unsigned char magic[8];
  if (operand.read_at(0, magic).got != sizeof magic) {
    error(_("%s: Failed to read file's magic number\n"), name);
    return std::nullopt;
  }
  if (std::memcmp(magic, arch_magic, sizeof magic) == 0) return operand_kind::ordinary_archive;
  if (std::memcmp(magic, thin_magic, sizeof magic) == 0) return operand_kind::thin_archive;
  return operand_kind::object;
}

// `header_written` tells whether the header edit wrote, whatever the
// feature pass does after it.
int edit_plain_object(const char* name, file& object_file, edit_request& request, header_image& header,
                      bool& header_written) {
  int result = edit_object(name, {object_file}, request, header);
  header_written = object_file.written();
  if (result != 0) return 1;
  return edit_features(name, object_file, header, request);
}

int edit_archive(const char* name, file& archive_file, operand_kind kind, edit_request& request,
                 header_image& header) {
  return walk_archive(name, archive_file, thin_flag(kind), file::access::update,
                      [&](const char* member, object_bytes object) {
                        return edit_object(member, object, request, header);
                      });
}

}  // namespace

int edit_file(const char* name, edit_request& request, header_image& header) {
  file operand;
  std::optional<operand_kind> kind = open_operand(name, file::access::update, operand);
  if (!kind) return 1;

  int result;
  bool wrote = false;  // header bytes were written
  if (*kind == operand_kind::object) {
    result = edit_plain_object(name, operand, request, header, wrote);
  } else {
    result = edit_archive(name, operand, *kind, request, header);
    wrote = operand.written();
  }

  // A failing close can still lose the header bytes on some file systems,
  // so after a header write it is a failed update too. The feature value
  // is written with its own check and reports its own failure.
  if (!operand.close() && wrote) {
    error(_("%s: Failed to update ELF header: %s\n"), name, std::strerror(errno));
    return 1;
  }
  return result;
}

int show_file(const char* name) {
  file operand;
  std::optional<operand_kind> kind = open_operand(name, file::access::read_only, operand);
  if (!kind) return 1;
  if (*kind == operand_kind::object) return show_plain_object(name, operand);
  return walk_archive(name, operand, thin_flag(*kind), file::access::read_only, show_member);
}
