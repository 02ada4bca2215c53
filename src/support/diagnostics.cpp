// The diagnostic routines. Callers translate their format first; each
// adds its translated prefix with the fixed program name.
#include <cstdarg>
#include <cstdio>

#include "support/support.h"

namespace hdrmend {

namespace {

// The line of an error or a warning: its prefix, already translated and
// holding the program's name as its one argument, then the message.
__attribute__((format(printf, 2, 0))) void print_line(const char* prefix, const char* format, va_list args) {
  std::fflush(stdout);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::fprintf(stderr, prefix, program_name);
#pragma GCC diagnostic pop
  std::vfprintf(stderr, format, args);
}

__attribute__((format(printf, 1, 0))) void print_diagnostic(const char* format, va_list args) {
  print_line(_("%s: Error: "), format, args);
}

__attribute__((format(printf, 1, 0))) void print_warning(const char* format, va_list args) {
  print_line(_("%s: Warning: "), format, args);
}

}  // namespace

void error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_diagnostic(format, args);
  va_end(args);
}

void warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_warning(format, args);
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

void warning(lazy_message format, ...) {
  va_list args;
  va_start(args, format);
  print_warning(format(), args);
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
