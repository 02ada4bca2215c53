// The one diagnostic routine. Callers translate their format first; error()
// adds the translated prefix with the fixed program name.
#include <cstdarg>
#include <cstdio>

#include "support/support.h"

void error(const char* format, ...) {
  std::fflush(stdout);
  std::fprintf(stderr, _("%s: Error: "), program_name);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}
