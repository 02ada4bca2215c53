// The diagnostic routines. Callers translate their format first; both
// add the translated prefix with the fixed program name.
#include <cstdarg>
#include <cstdio>

#include "support/support.h"

namespace {

// How many quiet_diagnostics live.
int quiet_scopes = 0;

__attribute__((format(printf, 1, 0))) void print_diagnostic(const char* format, va_list args) {
  if (quiet_scopes > 0) return;
  std::fflush(stdout);
  std::fprintf(stderr, _("%s: Error: "), program_name);
  std::vfprintf(stderr, format, args);
}

}  // namespace

void error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_diagnostic(format, args);
  va_end(args);
}

void notice(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_diagnostic(format, args);
  va_end(args);
}

quiet_diagnostics::quiet_diagnostics() { ++quiet_scopes; }
quiet_diagnostics::~quiet_diagnostics() { --quiet_scopes; }
