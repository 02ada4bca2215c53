// Placeholder until the feature pass lands: there is nothing to do.
#include "x86prop/x86prop.h"

int edit_features(const char*, std::FILE*) { return 0; }
