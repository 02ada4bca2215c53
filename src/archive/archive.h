// ar archives, ordinary and thin: what an operand's magic says it is, and
// the walk that hands every member object to an action (the header edit,
// or showing the header) where its bytes live.
//
// Results follow support.h: false after failures that have been reported.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "elf/elf.h"
#include "support/support.h"

namespace hdrmend {

// What an operand is, by its first eight bytes: "!<arch>\n" an ordinary
// archive, "!<thin>\n" a thin one, anything else an object.
enum class operand_kind { object, ordinary_archive, thin_archive };
inline constexpr std::size_t archive_magic_size = 8;
operand_kind kind_of_operand(std::span<const unsigned char, archive_magic_size> magic);

// Where a member lies, in the bytes the command line and the archive give
// (not the printable form): the archive operand, the member's name in the
// archive that holds it, the nested archive a thin archive finds it in
// (empty when there is none), and the file its bytes are in (the archive,
// the nested archive, or a thin member's own file).
struct member_parts {
  std::string_view archive;
  std::string_view member;
  std::string_view nested;
  std::string_view file;
};

// What the walk does with one member object: `name` is its display name,
// `object` where its bytes are, `parts` where it lies. False after a
// reported failure.
using member_action = std::function<bool(const char* name, object_bytes object, const member_parts& parts)>;

// Hands every member of the archive of `kind` in `archive_file`, whose
// magic has been read, to `action`. Member files and nested archives are
// opened with `access`, and closed (their closes checked) by the walk
// itself. `name` is the operand as given, used in every display name.
// True when every member was handled.
bool walk_archive(const char* name, file& archive_file, operand_kind kind, file::access access,
                  const member_action& action);

}  // namespace hdrmend
