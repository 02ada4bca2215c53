// ar archives, ordinary and thin: what an operand's magic says it is, and
// the walk that hands every member object to an action (the header edit,
// or showing the header) where its bytes live.
//
// Results follow support.h: false after failures that have been reported.
#pragma once

#include <functional>
#include <span>

#include "elf/elf.h"
#include "support/support.h"

// What an operand is, by its first eight bytes: "!<arch>\n" an ordinary
// archive, "!<thin>\n" a thin one, anything else an object.
enum class operand_kind { object, ordinary_archive, thin_archive };
inline constexpr std::size_t archive_magic_size = 8;
operand_kind kind_of_operand(std::span<const unsigned char, archive_magic_size> magic);

// What the walk does with one member object: `name` is its display name,
// `object` where its bytes are. False after a reported failure.
using member_action = std::function<bool(const char* name, object_bytes object)>;

// Hands every member of the archive of `kind` in `archive_file`, whose
// magic has been read, to `action`. Member files and nested archives are
// opened with `access`, and closed (their closes checked) by the walk
// itself. `name` is the operand as given, used in every display name.
// True when every member was handled.
bool walk_archive(const char* name, file& archive_file, operand_kind kind, file::access access,
                  const member_action& action);
