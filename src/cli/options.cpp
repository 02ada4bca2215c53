// Option parsing into the edit request, or into showing the headers.
//
// --show only reads: it takes none of the options that change an object
// (--output-*, --enable-x86-feature, --disable-x86-feature) nor those that
// select objects by their current values (--input-*).
#include <getopt.h>

#include <cstdlib>

#include "cli/cli.h"
#include "elf/elf.h"
#include "support/support.h"

namespace {

enum option_code {
  opt_input_mach = 150,
  opt_output_mach,
  opt_input_type,
  opt_output_type,
  opt_input_osabi,
  opt_output_osabi,
  opt_input_abiversion,
  opt_output_abiversion,
  opt_enable_feature,
  opt_disable_feature,
  opt_show,
};

const option long_option_table[] = {
    {"input-mach", required_argument, nullptr, opt_input_mach},
    {"output-mach", required_argument, nullptr, opt_output_mach},
    {"input-type", required_argument, nullptr, opt_input_type},
    {"output-type", required_argument, nullptr, opt_output_type},
    {"input-osabi", required_argument, nullptr, opt_input_osabi},
    {"output-osabi", required_argument, nullptr, opt_output_osabi},
    {"input-abiversion", required_argument, nullptr, opt_input_abiversion},
    {"output-abiversion", required_argument, nullptr, opt_output_abiversion},
    {"enable-x86-feature", required_argument, nullptr, opt_enable_feature},
    {"disable-x86-feature", required_argument, nullptr, opt_disable_feature},
    {"show", no_argument, nullptr, opt_show},
    {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// A parsed keyword or the end of the run: the parser has said why.
int or_exit(int value) {
  if (value < 0) std::exit(1);
  return value;
}

// A number from 0 to 255 in the notation strtoul accepts with base 0.
int abiversion_from_text(const char* text) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 0);
  if (*end != '\0' || value > 255) {
    error(_("Invalid ABIVERSION: %s\n"), text);
    std::exit(1);
  }
  return static_cast<int>(value);
}

bool requests_a_change(const edit_request& request) {
  if (request.features_on != 0 || request.features_off != 0) return true;
  return request.new_machine != -1 || request.new_type != -1 || request.new_osabi != -1 ||
         request.new_abiversion != -1;
}

// The options from --input-mach to --disable-x86-feature are those of an edit.
bool is_edit_option(int code) { return code >= opt_input_mach && code <= opt_disable_feature; }

}  // namespace

int parse_options(int argc, char** argv, edit_request& request, run_mode& mode) {
  // The first edit option given, by its full name, for the message when
  // it meets --show.
  const char* edit_option = nullptr;
  int c;
  int index = -1;
  while ((c = getopt_long(argc, argv, "hv", long_option_table, &index)) != -1) {
    if (edit_option == nullptr && is_edit_option(c)) edit_option = long_option_table[index].name;
    switch (c) {
      case 'h':
        print_usage(stdout, 0);
      case 'v':
        print_version();
      case opt_input_mach:
        request.want_machine = or_exit(machine_from_keyword(optarg));
        request.want_class = class_for_machine(request.want_machine);
        break;
      case opt_output_mach:
        request.new_machine = or_exit(machine_from_keyword(optarg));
        request.new_class = class_for_machine(request.new_machine);
        break;
      case opt_input_type:
        request.want_type = or_exit(type_from_keyword(optarg));
        break;
      case opt_output_type:
        request.new_type = or_exit(type_from_keyword(optarg));
        break;
      case opt_input_osabi:
        request.want_osabi = or_exit(osabi_from_keyword(optarg));
        break;
      case opt_output_osabi:
        request.new_osabi = or_exit(osabi_from_keyword(optarg));
        break;
      case opt_input_abiversion:
        request.want_abiversion = abiversion_from_text(optarg);
        break;
      case opt_output_abiversion:
        request.new_abiversion = abiversion_from_text(optarg);
        break;
      case opt_enable_feature:
      case opt_disable_feature:
        or_exit(feature_from_keyword(optarg, c == opt_enable_feature, request));
        break;
      case opt_show:
        mode = run_mode::show;
        break;
      default:
        print_usage(stderr, 1);
    }
  }
  if (optind == argc) print_usage(stderr, 1);
  if (mode == run_mode::show) {
    if (edit_option != nullptr) {
      error(_("--show cannot be combined with --%s\n"), edit_option);
      std::exit(1);
    }
    return optind;
  }
  if (!requests_a_change(request)) print_usage(stderr, 1);
  return optind;
}
