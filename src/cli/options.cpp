// Option parsing into the edit request, or into showing the headers.
//
// Every option of an edit is a row: the option's name and what it changes
// of the request, a header field's required or new value, or a property's
// bits or level. --show alone only reads. With any option of an edit it
// previews that edit: an edit needs a change, a preview needs none, so the
// --input-* options that select objects may stand alone beside it.
// --check takes the options of an edit and asks whether each object
// already holds them; it needs a change to ask about, as an edit does, and
// its run ends with status 2 on any trouble, a usage error included.
// --json prints the lines of --show, a preview or --check as JSON.
#include <getopt.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <vector>

#include "cli/cli.h"
#include "elf/elf.h"
#include "properties/properties.h"
#include "support/support.h"

namespace hdrmend {

namespace {

// What an option does with its value.
enum class action {
  field_wanted,    // a header field's required value
  field_written,   // a header field's new value
  property_set,    // a property's bit to set, or its level
  property_clear,  // a property's bit to clear
  run_flag,        // one of the run's flags (run_flag), taking no value
  help,
  version,
};

// The flags that choose what a run does with its operands, besides the
// edit options.
enum run_flag : std::size_t { flag_show, flag_check, flag_json, flag_recursive, run_flag_count };

struct option_row {
  const char* name;
  action does;
  std::size_t row;  // the header field or property row it changes, or the run flag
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
    {"aarch64-enable-feature", action::property_set, aarch64_features},
    {"aarch64-disable-feature", action::property_clear, aarch64_features},
    {"show", action::run_flag, flag_show},
    {"check", action::run_flag, flag_check},
    {"json", action::run_flag, flag_json},
    {"recursive", action::run_flag, flag_recursive},
    {"version", action::version, 0},
    {"help", action::help, 0},
};
constexpr std::size_t option_count = std::size(option_rows);

// getopt_long returns first_option_code + the row's index for a long
// option; -h, -v and -r stand for --help, --version and --recursive.
constexpr int first_option_code = 256;

constexpr bool takes_value(action a) { return a != action::run_flag && a != action::help && a != action::version; }

// The table getopt_long reads, made from the rows as the program is built.
struct long_options {
  option table[option_count + 1] = {};
  constexpr long_options() {
    for (std::size_t i = 0; i < option_count; ++i)
      table[i] = {option_rows[i].name, takes_value(option_rows[i].does) ? required_argument : no_argument, nullptr,
                  first_option_code + static_cast<int>(i)};
  }
};
constexpr long_options long_option_table;

// A parsed value, or the end of the run: the parser has said why.
std::uint32_t or_exit(const run_context& run, std::optional<std::uint32_t> value) {
  if (!value) run.exit_with_failure();
  return *value;
}

// The run flags given, by run_flag.
using run_options = std::array<bool, run_flag_count>;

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
bool apply(const run_context& run, const option_row& o, const char* value, edit_request& request,
           run_options& flags) {
  switch (o.does) {
    case action::field_wanted:
      request.header.fields[o.row].wanted = or_exit(run, field_value_from_text(header_fields[o.row], value));
      return true;
    case action::field_written:
      request.header.fields[o.row].written = or_exit(run, field_value_from_text(header_fields[o.row], value));
      return true;
    case action::property_set:
    case action::property_clear: {
      const property_row& row = property_rows[o.row];
      change_property(request.properties[o.row], row, or_exit(run, property_value_from_text(row, value)),
                      o.does == action::property_set);
      return true;
    }
    case action::run_flag:
      flags[o.row] = true;
      return false;
    case action::help:
      print_usage(run, stdout, 0);
    case action::version:
      print_version(run);
  }
  return false;
}

}  // namespace

bool gives_check(int argc, char** argv) {
  // getopt_long reorders the vector it reads: it reads a copy.
  std::vector<char*> copy(argv, argv + argc);
  copy.push_back(nullptr);
  int saved_opterr = opterr;
  opterr = 0;
  optind = 0;
  bool check = false;
  int c;
  while ((c = getopt_long(argc, copy.data(), "hvr", long_option_table.table, nullptr)) != -1)
    if (c >= first_option_code && c < first_option_code + static_cast<int>(option_count) &&
        option_rows[c - first_option_code].does == action::run_flag &&
        option_rows[c - first_option_code].row == flag_check)
      check = true;
  opterr = saved_opterr;
  // The next getopt_long starts afresh.
  optind = 0;
  return check;
}

int parse_options(run_context& run, int argc, char** argv, edit_request& request, run_mode& mode,
                  record_printer& printer, bool& recursive) {
  if (gives_check(argc, argv)) run.set_failure_status(2);
  bool edit_option_given = false;
  run_options flags{};
  int c;
  while ((c = getopt_long(argc, argv, "hvr", long_option_table.table, nullptr)) != -1) {
    if (c == 'h') print_usage(run, stdout, 0);
    if (c == 'v') print_version(run);
    if (c == 'r') {
      flags[flag_recursive] = true;
      continue;
    }
    if (c < first_option_code || c >= first_option_code + static_cast<int>(option_count))
      print_usage(run, stderr, run.failure_status());
    edit_option_given |= apply(run, option_rows[c - first_option_code], optarg, request, flags);
  }
  if (flags[flag_check] && flags[flag_show]) {
    error(_("Options --check and --show cannot be given together\n"));
    run.exit_with_failure();
  }
  if (flags[flag_json] && !flags[flag_check] && !flags[flag_show]) {
    error(_("Option --json needs --show or --check\n"));
    run.exit_with_failure();
  }
  if (flags[flag_json]) printer = json_line;
  recursive = flags[flag_recursive];
  mode = flags[flag_check] ? run_mode::check : flags[flag_show] ? run_mode::show : run_mode::edit;
  // The class rule of a machine conversion: the class --input-mach's
  // machine implies, and the class --output-mach's machine may have.
  header_request& header = request.header;
  if (header.fields[field_machine].wanted) header.want_class = class_for_machine(static_cast<int>(*header.fields[field_machine].wanted));
  if (header.fields[field_machine].written) header.new_class = class_for_machine(static_cast<int>(*header.fields[field_machine].written));

  if (optind == argc) print_usage(run, stderr, run.failure_status());
  if (mode == run_mode::show) {
    if (edit_option_given) mode = run_mode::preview;
    return optind;
  }
  if (!request.changes_anything()) print_usage(run, stderr, run.failure_status());
  return optind;
}

}  // namespace hdrmend
