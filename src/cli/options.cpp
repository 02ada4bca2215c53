// Option parsing into the edit request, or into showing the headers.
//
// --show alone only reads. With any option of an edit it previews that
// edit: an edit needs a change, a preview needs none, so the --input-*
// options that select objects may stand alone beside it.
#include <getopt.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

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
  opt_isa_needed,
  opt_show,
};

// An option that takes a value: getopt_long returns `code` for it.
constexpr option takes_value(const char* name, int code) { return {name, required_argument, nullptr, code}; }

const option long_option_table[] = {
    takes_value("input-mach", opt_input_mach), takes_value("output-mach", opt_output_mach),
    takes_value("input-type", opt_input_type), takes_value("output-type", opt_output_type),
    takes_value("input-osabi", opt_input_osabi), takes_value("output-osabi", opt_output_osabi),
    takes_value("input-abiversion", opt_input_abiversion), takes_value("output-abiversion", opt_output_abiversion),
    takes_value("enable-x86-feature", opt_enable_feature), takes_value("disable-x86-feature", opt_disable_feature),
    takes_value("x86-isa-needed", opt_isa_needed),
    {"show", no_argument, nullptr, opt_show},
    {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// A parsed value, or the end of the run: the parser has said why.
template <typename T>
T or_exit(std::optional<int> value) {
  if (!value) std::exit(1);
  return static_cast<T>(*value);
}

// A number from 0 to 255; an empty value is none.
std::uint8_t abiversion_from_text(const char* text) {
  std::optional<unsigned long> value = number_from_text(text, 255);
  if (!value) {
    error(_("Invalid ABIVERSION: %s\n"), printable(text).c_str());
    std::exit(1);
  }
  return static_cast<std::uint8_t>(*value);
}

bool requests_a_change(const edit_request& request) {
  if (request.features_on != 0 || request.features_off != 0 || request.isa_needed) return true;
  return request.new_machine || request.new_type || request.new_osabi || request.new_abiversion;
}

// The field an option of an --input-/--output- pair stores into: the
// wanted value for --input-, the new one for --output-.
template <typename T>
std::optional<T>& of_pair(int code, std::optional<T>& wanted, std::optional<T>& written) {
  return (code - opt_input_mach) % 2 == 0 ? wanted : written;
}

// The options from --input-mach to --x86-isa-needed are those of an edit.
bool is_edit_option(int code) { return code >= opt_input_mach && code <= opt_isa_needed; }

}  // namespace

int parse_options(int argc, char** argv, edit_request& request, run_mode& mode) {
  bool edit_option_given = false;
  int c;
  while ((c = getopt_long(argc, argv, "hv", long_option_table, nullptr)) != -1) {
    edit_option_given |= is_edit_option(c);
    switch (c) {
      case 'h':
        print_usage(stdout, 0);
      case 'v':
        print_version();
      case opt_input_mach:
        request.want_machine = or_exit<std::uint16_t>(machine_from_keyword(optarg));
        request.want_class = class_for_machine(*request.want_machine);
        break;
      case opt_output_mach:
        request.new_machine = or_exit<std::uint16_t>(machine_from_keyword(optarg));
        request.new_class = class_for_machine(*request.new_machine);
        break;
      case opt_input_type:
      case opt_output_type:
        of_pair(c, request.want_type, request.new_type) = or_exit<std::uint16_t>(type_from_keyword(optarg));
        break;
      case opt_input_osabi:
      case opt_output_osabi:
        of_pair(c, request.want_osabi, request.new_osabi) = or_exit<std::uint8_t>(osabi_from_keyword(optarg));
        break;
      case opt_input_abiversion:
      case opt_output_abiversion:
        of_pair(c, request.want_abiversion, request.new_abiversion) = abiversion_from_text(optarg);
        break;
      case opt_enable_feature:
      case opt_disable_feature:
        if (!feature_from_keyword(optarg, c == opt_enable_feature, request)) std::exit(1);
        break;
      case opt_isa_needed:
        request.isa_needed = isa_level_from_keyword(optarg);
        if (!request.isa_needed) std::exit(1);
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
    if (edit_option_given) mode = run_mode::preview;
    return optind;
  }
  if (!requests_a_change(request)) print_usage(stderr, 1);
  return optind;
}
