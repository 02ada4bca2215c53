// Placeholder until response files land: arguments are used as given.
#include "cli/cli.h"

void expand_response_files(int&, char**&) {}
