// ar archives, ordinary and thin: every member's ELF header is handed to
// edit_object in place.
#pragma once

#include <cstdio>

// Edits every member of the archive whose magic was just read from
// `stream` (open for update); `thin` is 0 for "!<arch>\n" and 1 for
// "!<thin>\n". `name` is the operand as given, used in every display name.
// Returns 0 when every member was edited, 1 otherwise. The stream stays
// open; on return last_header.written tells whether a header was written
// through it (member files and nested archives are closed, and their
// closes checked, by the walk itself).
int walk_archive(const char* name, std::FILE* stream, int thin);
