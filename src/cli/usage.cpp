// The usage and version texts. Both end the process; asked for, they go to
// standard output, and a text that did not reach it is a failure.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/cli.h"
#include "support/support.h"

namespace hdrmend {

namespace {

inline constexpr const char version_string[] = "(Varlo Quillkit) 2.39";

// The column the descriptions of the options start in.
constexpr std::size_t description_column = 30;

// One option's entry: its names and value, then its description, each
// line of it in the description column (below the names when they reach
// it).
std::string usage_entry(const option_row& o) {
  std::string entry = "  ";
  if (o.short_name != '\0') entry += std::string{'-', o.short_name, ' '};
  entry += std::string("--") + o.name;
  if (std::string value = option_value_text(o); !value.empty()) entry += " [" + value + "]";
  entry += entry.size() < description_column ? std::string(description_column - entry.size(), ' ')
                                             : "\n" + std::string(description_column, ' ');
  std::string help = o.help();
  if (std::size_t name = help.find("%s"); name != std::string::npos) help.replace(name, 2, program_name);
  for (std::size_t line = help.find('\n'); line != std::string::npos; line = help.find('\n', line + 1))
    help.insert(line + 1, description_column, ' ');
  return entry + help + "\n";
}

// The text itself, the options' entries made from their rows.
void write_usage(std::FILE* stream, int status) {
  std::fprintf(stream, _("Usage: %s <option(s)> elffile(s)\n"), program_name);
  std::fprintf(stream, _(" Update the ELF header of ELF files\n"));
  std::fprintf(stream, _(" The options are:\n"));
  std::string entries;
  for (const option_row& o : option_table()) entries += usage_entry(o);
  std::fputs(entries.c_str(), stream);
  if (status == 0) std::fprintf(stream, _("Report bugs to %s\n"), "<" HDRMEND_BUG_REPORT_URL ">");
}

}  // namespace

void print_usage(const run_context& run, std::FILE* stream, int status) {
  write_usage(stream, status);
  if (stream == stdout && !run.standard_output_written()) run.exit_with_failure();
  std::exit(status);
}

void print_version(const run_context& run) {
  std::printf("Varlo %s %s\n", program_name, version_string);
  std::printf(_("Copyright (C) 2026 the hdrmend developers.\n"));
  std::printf(_("\
This program is free software; you may redistribute it under the terms of\n\
the license it is distributed with.  This program has absolutely no warranty,\n\
to the extent permitted by law.\n"));
  if (!run.standard_output_written()) run.exit_with_failure();
  std::exit(0);
}

}  // namespace hdrmend
