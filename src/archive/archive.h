// ar archives, ordinary and thin: every member object is handed to an
// action (the header edit, or showing the header) where its bytes live.
#pragma once

#include <functional>

#include "elf/elf.h"
#include "support/support.h"

// What the walk does with one member object: `name` is its display name,
// `object` where its bytes are. Returns 0, or 1 after a reported failure.
using member_action = std::function<int(const char* name, object_bytes object)>;

// Hands every member of the archive in `archive_file`, whose magic has been
// read, to `action`; `thin` is 0 for "!<arch>\n" and 1 for "!<thin>\n".
// Member files and nested archives are opened with `access`, and closed
// (their closes checked) by the walk itself. `name` is the operand as
// given, used in every display name. Returns 0 when every member was
// handled, 1 otherwise.
int walk_archive(const char* name, file& archive_file, int thin, file::access access, const member_action& action);
