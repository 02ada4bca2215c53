// The diagnostic routine. Callers translate their format first; it adds
// the translated prefix with the fixed program name.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "support/support.h"

namespace hdrmend {

namespace {

// Where the messages are copied to, and what they are about. Global
// because every routine that prints a message reaches it without a run
// object; one place, for such an object to take over.
struct message_copies {
  message_copier copier = nullptr;
  const void* subject = nullptr;
  bool copied = false;
};
message_copies copies;

__attribute__((format(printf, 1, 0))) void copy_message(const char* format, va_list args) {
  va_list sizing;
  va_copy(sizing, args);
  int size = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  if (size < 0) return;
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.pop_back();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  copies.copier(copies.subject, text);
  copies.copied = true;
}

__attribute__((format(printf, 1, 0))) void print_diagnostic(const char* format, va_list args) {
  std::fflush(stdout);
  std::fprintf(stderr, _("%s: Error: "), program_name);
  if (copies.copier == nullptr) {
    std::vfprintf(stderr, format, args);
    return;
  }
  va_list copy;
  va_copy(copy, args);
  std::vfprintf(stderr, format, args);
  copy_message(format, copy);
  va_end(copy);
}

}  // namespace

void copy_messages(message_copier copier) { copies.copier = copier; }
bool messages_copied() { return copies.copied; }

message_about::message_about(const void* subject) : outer_(copies.subject) { copies.subject = subject; }
message_about::~message_about() { copies.subject = outer_; }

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
