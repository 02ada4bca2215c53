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

// "none|HPUX|...|FenixOS", built from the table so that the usage text
// names exactly the keywords the parser accepts, the one list too long to
// write out twice. The other lists are written out in the text, as the
// translations have them; the usage test holds them to the tables.
std::string osabi_list() {
  std::string list;
  for (const keyword& k : osabi_keywords) list += (list.empty() ? "" : "|") + std::string(k.text);
  return list;
}

// The text itself; the list of keywords is gone before the process ends.
void write_usage(std::FILE* stream, int status) {
  std::string osabi = osabi_list();
  std::fprintf(stream, _("Usage: %s <option(s)> elffile(s)\n"), program_name);
  std::fprintf(stream, _(" Update the ELF header of ELF files\n"));
  std::fprintf(stream, _(" The options are:\n"));
  std::fprintf(stream, _("\
  --input-mach [none|i386|iamcu|l1om|k1om|x86_64]\n\
                              Set input machine type\n\
  --output-mach [none|i386|iamcu|l1om|k1om|x86_64]\n\
                              Set output machine type\n\
  --input-type [none|rel|exec|dyn]\n\
                              Set input file type\n\
  --output-type [none|rel|exec|dyn]\n\
                              Set output file type\n\
  --input-osabi [%s]\n\
                              Set input OSABI\n\
  --output-osabi [%s]\n\
                              Set output OSABI\n\
  --input-abiversion [0-255]  Set input ABIVERSION\n\
  --output-abiversion [0-255] Set output ABIVERSION\n"),
               osabi.c_str(), osabi.c_str());
  std::fprintf(stream, _("\
  --enable-x86-feature [ibt|shstk|lam_u48|lam_u57]\n\
                              Enable x86 feature\n\
  --disable-x86-feature [ibt|shstk|lam_u48|lam_u57]\n\
                              Disable x86 feature\n"));
  std::fprintf(stream, _("\
  --x86-isa-needed [baseline|v2|v3|v4]\n\
                              Set the x86 ISA level needed\n"));
  std::fprintf(stream, _("\
  --aarch64-enable-feature [bti|pac|gcs]\n\
                              Enable AArch64 feature\n\
  --aarch64-disable-feature [bti|pac|gcs]\n\
                              Disable AArch64 feature\n"));
  std::fprintf(stream, _("  --show                      Show each object's ELF header, change nothing\n"));
  std::fprintf(stream, _("  -r --recursive              Walk directory operands and their objects\n"));
  std::fprintf(stream, _("\
  --check                     Show each object that does not already hold\n\
                              what the options ask, change nothing; exit\n\
                              status 0 all hold, 1 some do not, 2 trouble\n\
  --json                      Show the lines of --show and --check as JSON\n"));
  std::fprintf(stream, _("\
  -h --help                   Display this information\n\
  -v --version                Display the version number of %s\n"),
               program_name);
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
