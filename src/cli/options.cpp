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
#include <span>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "elf/elf.h"
#include "properties/properties.h"
#include "support/support.h"

namespace hdrmend {

namespace {

constexpr option_row option_rows[] = {
    {"input-mach", option_action::field_wanted, field_machine, [] { return _("Set input machine type"); }},
    {"output-mach", option_action::field_written, field_machine, [] { return _("Set output machine type"); }},
    {"input-type", option_action::field_wanted, field_type, [] { return _("Set input file type"); }},
    {"output-type", option_action::field_written, field_type, [] { return _("Set output file type"); }},
    {"input-osabi", option_action::field_wanted, field_osabi, [] { return _("Set input OSABI"); }},
    {"output-osabi", option_action::field_written, field_osabi, [] { return _("Set output OSABI"); }},
    {"input-abiversion", option_action::field_wanted, field_abiversion, [] { return _("Set input ABIVERSION"); }},
    {"output-abiversion", option_action::field_written, field_abiversion,
     [] { return _("Set output ABIVERSION"); }},
    {"enable-x86-feature", option_action::property_set, x86_features, [] { return _("Enable x86 feature"); }},
    {"disable-x86-feature", option_action::property_clear, x86_features, [] { return _("Disable x86 feature"); }},
    {"x86-isa-needed", option_action::property_set, x86_isa_needed,
     [] { return _("Set the x86 ISA level needed"); }},
    {"aarch64-enable-feature", option_action::property_set, aarch64_features,
     [] { return _("Enable AArch64 feature"); }},
    {"aarch64-disable-feature", option_action::property_clear, aarch64_features,
     [] { return _("Disable AArch64 feature"); }},
    {"show", option_action::run_flag, flag_show, [] { return _("Show each object's ELF header, change nothing"); }},
    {"recursive", option_action::run_flag, flag_recursive,
     [] { return _("Walk directory operands and their objects"); }, 'r'},
    {"check", option_action::run_flag, flag_check, [] {
       return _("Show each object that does not already hold\n"
                "what the options ask, change nothing; exit\n"
                "status 0 all hold, 1 some do not, 2 trouble");
     }},
    {"json", option_action::run_flag, flag_json, [] { return _("Show the lines of --show and --check as JSON"); }},
    {"help", option_action::help, 0, [] { return _("Display this information"); }, 'h'},
    {"version", option_action::version, 0, [] { return _("Display the version number of %s"); }, 'v'},
};
constexpr std::size_t option_count = std::size(option_rows);

// getopt_long returns first_option_code + the row's index for a long
// option, and a row's one-letter option for that letter.
constexpr int first_option_code = 256;

// The tables getopt_long reads, made from the rows as the program is built.
struct long_options {
  option table[option_count + 1] = {};
  char letters[option_count + 1] = {};
  constexpr long_options() {
    std::size_t letter = 0;
    for (std::size_t i = 0; i < option_count; ++i) {
      table[i] = {option_rows[i].name, takes_value(option_rows[i]) ? required_argument : no_argument, nullptr,
                  first_option_code + static_cast<int>(i)};
      if (option_rows[i].short_name != '\0') letters[letter++] = option_rows[i].short_name;
    }
  }
  // The row an option code names, none for an unknown option.
  static constexpr const option_row* row_of(int code) {
    if (code >= first_option_code && code < first_option_code + static_cast<int>(option_count))
      return &option_rows[code - first_option_code];
    for (const option_row& o : option_rows)
      if (o.short_name != '\0' && o.short_name == code) return &o;
    return nullptr;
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

// Applies one option with its value to the request; true for an option
// of an edit.
bool apply(const run_context& run, const option_row& o, const char* value, edit_request& request,
           run_options& flags) {
  switch (o.does) {
    case option_action::field_wanted:
      request.header.fields[o.row].wanted = or_exit(run, field_value_from_text(header_fields[o.row], value));
      return true;
    case option_action::field_written:
      request.header.fields[o.row].written = or_exit(run, field_value_from_text(header_fields[o.row], value));
      return true;
    case option_action::property_set:
    case option_action::property_clear: {
      const property_row& row = property_rows[o.row];
      rule_of(row.kind).ask(request.properties[o.row], or_exit(run, property_value_from_text(row, value)),
                            o.does == option_action::property_set);
      return true;
    }
    case option_action::run_flag:
      flags[o.row] = true;
      return false;
    case option_action::help:
      print_usage(run, stdout, 0);
    case option_action::version:
      print_version(run);
  }
  return false;
}

}  // namespace

std::span<const option_row> option_table() { return option_rows; }

keyword_table option_keywords(const option_row& o) {
  switch (o.does) {
    case option_action::field_wanted:
    case option_action::field_written:
      return header_fields[o.row].keywords;
    case option_action::property_set:
    case option_action::property_clear:
      return property_rows[o.row].keywords;
    default:
      return {};
  }
}

std::vector<const keyword*> listed_keywords(keyword_table table) {
  std::vector<const keyword*> listed;
  for (const keyword& k : table)
    if (k.listed) listed.push_back(&k);
  return listed;
}

std::string option_value_text(const option_row& o) {
  if (!takes_value(o)) return "";
  keyword_table table = option_keywords(o);
  if (table.empty()) return "0-" + std::to_string(header_fields[o.row].largest);
  std::string text;
  for (const keyword* k : listed_keywords(table)) text += (text.empty() ? "" : "|") + std::string(k->text);
  return text;
}

bool gives_check(int argc, char** argv) {
  // getopt_long reorders the vector it reads: it reads a copy.
  std::vector<char*> copy(argv, argv + argc);
  copy.push_back(nullptr);
  int saved_opterr = opterr;
  opterr = 0;
  optind = 0;
  bool check = false;
  int c;
  while ((c = getopt_long(argc, copy.data(), long_option_table.letters, long_option_table.table, nullptr)) != -1)
    if (const option_row* o = long_options::row_of(c); o && o->does == option_action::run_flag && o->row == flag_check)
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
  while ((c = getopt_long(argc, argv, long_option_table.letters, long_option_table.table, nullptr)) != -1) {
    const option_row* o = long_options::row_of(c);
    if (!o) print_usage(run, stderr, run.failure_status());
    edit_option_given |= apply(run, *o, optarg, request, flags);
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
