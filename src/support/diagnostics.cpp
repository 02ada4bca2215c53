// The diagnostic routines. Callers translate their format first; each
// adds its translated prefix with the fixed program name.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "support/support.h"

namespace hdrmend {

run_context* run_context::process_run_ = nullptr;

void run_context::become_process_run() { process_run_ = this; }

void run_context::stop_being_process_run() {
  if (process_run_ == this) process_run_ = nullptr;
}

// Prints a message after its prefix, and copies it through the process's
// run's message copies.
struct message_printing {
  __attribute__((format(printf, 2, 0))) static void print(message_kind kind, const char* format, va_list args) {
    run_context* run = run_context::process_run_;
    if (run == nullptr || run->copier_ == nullptr) {
      std::vfprintf(stderr, format, args);
      return;
    }
    va_list copy;
    va_copy(copy, args);
    std::vfprintf(stderr, format, args);
    copy_message(*run, kind, format, copy);
    va_end(copy);
  }

  __attribute__((format(printf, 3, 0))) static void copy_message(run_context& run, message_kind kind,
                                                                 const char* format, va_list args) {
    va_list sizing;
    va_copy(sizing, args);
    int size = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    if (size < 0) return;
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.pop_back();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    run.copier_(run.subject_, kind, text);
    run.messages_copied_ = true;
  }
};

namespace {

__attribute__((format(printf, 1, 0))) void print_diagnostic(const char* format, va_list args) {
  std::fflush(stdout);
  std::fprintf(stderr, _("%s: Error: "), program_name);
  message_printing::print(message_kind::error, format, args);
}

__attribute__((format(printf, 1, 0))) void print_warning(const char* format, va_list args) {
  std::fflush(stdout);
  std::fprintf(stderr, _("%s: Warning: "), program_name);
  message_printing::print(message_kind::warning, format, args);
}

}  // namespace

message_about::message_about(const void* subject) : run_(run_context::process_run_), outer_(nullptr) {
  if (run_ == nullptr) return;
  outer_ = run_->subject_;
  run_->subject_ = subject;
}

message_about::~message_about() {
  if (run_ != nullptr) run_->subject_ = outer_;
}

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
