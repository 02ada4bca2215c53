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
  bool recursive = false;
  int first = parse_options(argc, argv, request, mode, recursive);

  // The class rule (of a run that changes a machine) is the one thing that
  // carries from object to object.
  class_rule classes(request.header);
  show_run lines(text_line);
  // A file that the walk of a directory operand found.
  auto found = [&](const char* name, file& opened, mode_t file_mode, operand_kind kind) {
    switch (mode) {
      case run_mode::edit:
        return edit_found_file(name, opened, file_mode, kind, request, classes);
      case run_mode::show:
        return show_found_file(name, opened, kind, lines);
      case run_mode::preview:
        break;
    }
    return preview_found_file(name, opened, file_mode, kind, request, classes, lines);
  };
  bool all_handled = true;
  for (int i = first; i < argc; ++i) {
    if (recursive && names_a_directory(argv[i])) {
      all_handled &= walk_tree(argv[i], access_for(mode), found);
      continue;
    }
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
