// hdrmend: rewrites ELF header fields and x86 feature bits in place.
#include <clocale>

#include "cli/cli.h"
#include "support/support.h"

int main(int argc, char** argv) {
  std::setlocale(LC_MESSAGES, "");
  std::setlocale(LC_CTYPE, "");
  bindtextdomain(text_domain, HDRMEND_LOCALEDIR);
  textdomain(text_domain);
  install_new_handler();

  expand_response_files(argc, argv);
  int first = parse_options(argc, argv);

  int status = 0;
  for (int i = first; i < argc; ++i) status |= edit_file(argv[i]);
  return status;
}
