// hdrmend: rewrites ELF header fields and x86 feature bits in place, or
// shows them.
#include <clocale>

#include "cli/cli.h"
#include "elf/elf.h"
#include "support/support.h"

int main(int argc, char** argv) {
  prepare_process();
  std::setlocale(LC_MESSAGES, "");
  std::setlocale(LC_CTYPE, "");
  bindtextdomain(text_domain, HDRMEND_LOCALEDIR);
  textdomain(text_domain);

  char** const given = argv;
  expand_response_files(argc, argv);
  edit_request request;
  run_mode mode = run_mode::edit;
  int first = parse_options(argc, argv, request, mode);

  // The class rule is the one thing that carries from object to object.
  class_rule classes(request.header);
  show_run lines(text_line);
  bool all_handled = true;
  for (int i = first; i < argc; ++i) {
    switch (mode) {
      case run_mode::edit:
        all_handled &= edit_file(argv[i], request, classes);
        break;
      case run_mode::show:
        all_handled &= show_file(argv[i], lines);
        break;
      case run_mode::preview:
        all_handled &= preview_file(argv[i], request, classes, lines);
        break;
    }
  }
  if (mode != run_mode::edit) all_handled &= lines.finish();
  if (argv != given) free_argument_vector(argc, argv);
  return all_handled ? 0 : 1;
}
