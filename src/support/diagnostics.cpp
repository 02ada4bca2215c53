// The diagnostic routine. Callers translate their format first; it adds
// the translated prefix with the fixed program name.
#include <cstdarg>
#include <cstdio>

#include "support/support.h"

namespace hdrmend {

namespace {

__attribute__((format(printf, 1, 0))) void print_diagnostic(const char* format, va_list args) {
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

// The formats of table rows are the tool's own texts and their
// translations, which msgfmt --check holds to the same conversions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void error(lazy_message format, ...) {
  va_list args;
  va_start(args, format);
  print_diagnostic(format(), args);
  va_end(args);
}

void reporter::error(lazy_message format, ...) const {
  if (quiet_) return;
  va_list args;
  va_start(args, format);
  print_diagnostic(format(), args);
  va_end(args);
}
#pragma GCC diagnostic pop

const reporter reporter::printing{false};
const reporter reporter::dropping{true};

void reporter::error(const char* format, ...) const {
  if (quiet_) return;
  va_list args;
  va_start(args, format);
  print_diagnostic(format, args);
  va_end(args);
}

}  // namespace hdrmend
