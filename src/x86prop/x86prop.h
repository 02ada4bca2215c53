// The x86 feature pass: sets and clears bits of the x86 feature-1 AND
// property in the program-property note of an executable or shared object.
#pragma once

#include <cstdio>

// Runs right after edit_object returned 0 for the same plain file, on the
// same stream; reads last_header and the feature masks of the request.
// Returns 0 or 1.
int edit_features(const char* name, std::FILE* stream);
