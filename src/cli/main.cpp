// hdrmend: rewrites ELF header fields and program property bits in place, or
// shows them.
#include <clocale>

#include "cli/cli.h"
#include "elf/elf.h"
#include "support/support.h"

using namespace hdrmend;

int main(int argc, char** argv) {
  run_context run;
  run.become_process_run();
  run.prepare_process();
  std::setlocale(LC_MESSAGES, "");
  std::setlocale(LC_CTYPE, "");
  bindtextdomain(text_domain, HDRMEND_LOCALEDIR);
  textdomain(text_domain);

  char** const given = argv;
  // A response file that cannot be read is trouble for a check as well.
  if (gives_check(argc, argv)) run.set_failure_status(2);
  expand_response_files(run, argc, argv);
  edit_request request;
  run_mode mode = run_mode::edit;
  record_printer printer = text_line;
  bool recursive = false;
  int first = parse_options(run, argc, argv, request, mode, printer, recursive);
  if (mode != run_mode::edit) run.buffer_standard_output();
  // With --json, a report built from standard output alone sees every
  // message too.
  if (printer.render == json_line.render) run.copy_messages(print_message_line);

  // The class rule (of a run that changes a machine) is the one thing that
  // carries from object to object.
  class_rule classes(request.header);
  show_run lines(printer, mode == run_mode::check ? &request : nullptr);
  // A file that the walk of a directory operand found.
  auto found = [&](const found_file& one) {
    switch (mode) {
      case run_mode::edit:
        return edit_found_file(one, request, classes);
      case run_mode::show:
      case run_mode::check:
        return show_found_file(one, lines);
      case run_mode::preview:
        break;
    }
    return preview_found_file(one, request, classes, lines);
  };
  bool all_handled = true;
  for (int i = first; i < argc; ++i) {
    if (recursive && names_a_directory(argv[i])) {
      all_handled &= walk_tree(run, argv[i], access_for(mode), found);
      continue;
    }
    switch (mode) {
      case run_mode::edit:
        all_handled &= edit_file(run, argv[i], request, classes);
        break;
      case run_mode::show:
      case run_mode::check:
        all_handled &= show_file(run, argv[i], lines);
        break;
      case run_mode::preview:
        all_handled &= preview_file(run, argv[i], request, classes, lines);
        break;
    }
  }
  // A gate that reached nothing checked nothing: a misspelt path, a tree
  // of scripts, an empty directory.
  if (mode == run_mode::check && all_handled && !lines.reached_an_object()) {
    error(_("No object was checked\n"));
    all_handled = false;
  }
  if (mode != run_mode::edit) all_handled &= lines.finish(run);
  if (argv != given) free_argument_vector(argc, argv);
  // A check's status, as diff has it: 0 every object holds, 1 some object
  // does not, 2 trouble, whatever else was found.
  if (mode == run_mode::check) return !all_handled ? 2 : lines.found_one_not_holding() ? 1 : 0;
  return all_handled ? 0 : 1;
}
