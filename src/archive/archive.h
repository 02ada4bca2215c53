// ar archives, ordinary and thin: every member's ELF header is handed to
// edit_object in place.
#pragma once

#include <cstdio>

// Edits every member of the archive whose magic was just read from
// `stream`; `thin` is 0 for "!<arch>\n" and 1 for "!<thin>\n". Returns 0
// when every member was handled, 1 otherwise.
int walk_archive(const char* name, std::FILE* stream, int thin);
