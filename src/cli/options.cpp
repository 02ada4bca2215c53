// Option parsing into the edit request, or into showing the headers.
//
// Every option of an edit is a row: the option's name and what it changes
// of the request, a header field's required or new value, or a property's
// bits or level. --show alone only reads. With any option of an edit it
// previews that edit: an edit needs a change, a preview needs none, so the
// --input-* options that select objects may stand alone beside it.
#include <getopt.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "cli/cli.h"
#include "elf/elf.h"
#include "properties/properties.h"
#include "support/support.h"

namespace {

// What an option does with its value.
enum class action {
  field_wanted,    // a header field's required value
  field_written,   // a header field's new value
  property_set,    // a property's bit to set, or its level
  property_clear,  // a property's bit to clear
  show,
  recursive,
  help,
  version,
};

struct option_row {
  const char* name;
  action does;
  std::size_t row;  // the header field or property row it changes
};

constexpr option_row option_rows[] = {
    {"input-mach", action::field_wanted, field_machine},
    {"output-mach", action::field_written, field_machine},
    {"input-type", action::field_wanted, field_type},
    {"output-type", action::field_written, field_type},
    {"input-osabi", action::field_wanted, field_osabi},
    {"output-osabi", action::field_written, field_osabi},
    {"input-abiversion", action::field_wanted, field_abiversion},
    {"output-abiversion", action::field_written, field_abiversion},
    {"enable-x86-feature", action::property_set, x86_features},
    {"disable-x86-feature", action::property_clear, x86_features},
    {"x86-isa-needed", action::property_set, x86_isa_needed},
    {"show", action::show, 0},
    {"recursive", action::recursive, 0},
    {"version", action::version, 0},
    {"help", action::help, 0},
};
constexpr std::size_t option_count = std::size(option_rows);

// getopt_long returns first_option_code + the row's index for a long
// option; -h, -v and -r stand for --help, --version and --recursive.
constexpr int first_option_code = 256;

bool takes_value(action a) {
  return a != action::show && a != action::recursive && a != action::help && a != action::version;
}

// The table getopt_long reads, made from the rows.
struct long_options {
  option table[option_count + 1] = {};
  long_options() {
    for (std::size_t i = 0; i < option_count; ++i)
      table[i] = {option_rows[i].name, takes_value(option_rows[i].does) ? required_argument : no_argument, nullptr,
                  first_option_code + static_cast<int>(i)};
  }
};

// A parsed value, or the end of the run: the parser has said why.
std::uint32_t or_exit(std::optional<std::uint32_t> value) {
  if (!value) std::exit(1);
  return *value;
}

void change_property(property_change& change, const property_row& row, std::uint32_t bits, bool set) {
  if (row.kind == property_kind::level) {
    change = {bits, ~bits};
    return;
  }
  std::uint32_t& on = set ? change.set : change.clear;
  std::uint32_t& off = set ? change.clear : change.set;
  on |= bits;
  off &= ~bits;
}

// Applies one option with its value to the request; true for an option
// of an edit.
bool apply(const option_row& o, const char* value, edit_request& request, run_mode& mode, bool& recursive) {
  switch (o.does) {
    case action::field_wanted:
      request.header.fields[o.row].wanted = or_exit(field_value_from_text(header_fields[o.row], value));
      return true;
    case action::field_written:
      request.header.fields[o.row].written = or_exit(field_value_from_text(header_fields[o.row], value));
      return true;
    case action::property_set:
    case action::property_clear: {
      const property_row& row = property_rows[o.row];
      change_property(request.properties[o.row], row, or_exit(property_value_from_text(row, value)),
                      o.does == action::property_set);
      return true;
    }
    case action::show:
      mode = run_mode::show;
      return false;
    case action::recursive:
      recursive = true;
      return false;
    case action::help:
      print_usage(stdout, 0);
    case action::version:
      print_version();
  }
  return false;
}

}  // namespace

int parse_options(int argc, char** argv, edit_request& request, run_mode& mode, bool& recursive) {
  static const long_options options;
  bool edit_option_given = false;
  int c;
  while ((c = getopt_long(argc, argv, "hvr", options.table, nullptr)) != -1) {
    if (c == 'h') print_usage(stdout, 0);
    if (c == 'v') print_version();
    if (c == 'r') {
      recursive = true;
      continue;
    }
    if (c < first_option_code || c >= first_option_code + static_cast<int>(option_count)) print_usage(stderr, 1);
    edit_option_given |= apply(option_rows[c - first_option_code], optarg, request, mode, recursive);
  }
  // The class rule of a machine conversion: the class --input-mach's
  // machine implies, and the class --output-mach's machine may have.
  header_request& header = request.header;
  if (header.fields[field_machine].wanted) header.want_class = class_for_machine(static_cast<int>(*header.fields[field_machine].wanted));
  if (header.fields[field_machine].written) header.new_class = class_for_machine(static_cast<int>(*header.fields[field_machine].written));

  if (optind == argc) print_usage(stderr, 1);
  if (mode == run_mode::show) {
    if (edit_option_given) mode = run_mode::preview;
    return optind;
  }
  if (!request.changes_anything()) print_usage(stderr, 1);
  return optind;
}
