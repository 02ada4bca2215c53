// The command line: keyword tables and parsers, option parsing into the
// edit request, the usage and version texts, response files and the
// per-operand driver. No other room of src/ includes this header; the
// tests and fuzz targets of the command line do.
//
// Results follow support.h: false or an empty optional after a failure
// that the routine has reported itself.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "elf/elf.h"
#include "properties/properties.h"

namespace hdrmend {

// What the command line asks for: the header fields and the properties.
struct edit_request {
  header_request header;
  property_request properties;

  bool changes_a_property() const {
    for (const property_change& p : properties)
      if (p.given()) return true;
    return false;
  }
  bool changes_anything() const { return changes_a_property() || header.changes_anything(); }
};

// A number from 0 to `largest`, written as strtoul reads it with base 0:
// decimal, 0x hexadecimal or leading-0 octal, after optional blanks and a
// plus sign. None, silently, for anything else: the empty text, and any
// text with a minus sign, "-0" included.
std::optional<unsigned long> number_from_text(const char* text, unsigned long largest);

// The value of a header field an option names: a keyword of the field's
// table or a number up to the field's largest; none after printing the
// field's message. A number acts exactly as its keyword would.
std::optional<std::uint32_t> field_value_from_text(const header_field& field, const char* text);
// The bit a property option names, or for a level, its bit and every bit
// below it; none after printing the row's message. The row is one with
// an edit: read-only rows have no option.
std::optional<std::uint32_t> property_value_from_text(const property_row& row, const char* text);

// The keyword that names a value when it is shown, spelled as its table
// spells it and never an alias ("x86_64", not "x86-64"; "Linux", not
// "Varlo"); null for a value that has no keyword.
const char* shown_keyword(keyword_table table, std::uint32_t value);

// The options of the command line, one row each, in the order the usage
// text lists them (options.cpp). The usage text, the completion, the
// manual's keyword lists and the fuzz dictionary are made from these rows
// and the tables they point at.
enum class option_action {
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
  option_action does;
  std::size_t row;  // the header field or property row it changes, or the run flag
  // The usage text's words for it, a line each; "%s" stands for the
  // tool's name.
  lazy_message help;
  char short_name = '\0';  // the one-letter option that stands for it, if any
};
std::span<const option_row> option_table();
// Whether the option takes a value.
constexpr bool takes_value(const option_row& o) {
  return o.does != option_action::run_flag && o.does != option_action::help && o.does != option_action::version;
}
// The keywords of the option's value; none for a number or no value.
keyword_table option_keywords(const option_row& o);
// The value as the usage text names it: the listed keywords joined by
// "|", or the range of a number ("0-255"); empty for an option without
// a value.
std::string option_value_text(const option_row& o);
// The listed keywords of a table, in its order.
std::vector<const keyword*> listed_keywords(keyword_table table);

// What a run does with its operands: edit them as the request says, only
// show what their headers say (--show), show what the edit would leave
// (--show with edit options), or show the objects that do not already
// hold what the request asks (--check), writing nothing.
enum class run_mode { edit, show, preview, check };

// The record of one object and the printers that render it.
struct object_record;
struct record_printer {
  // Renders a record as one line, its newline included, appended to `line`.
  void (*render)(const object_record& record, std::string& line);
  // Whether the line names what a preview changes (the record's `before`),
  // which costs the preview a reading of each object before its edit.
  bool names_changes;
};

// Parses the options into `request`, `mode`, `printer` (text_line, or
// json_line for --json) and `recursive` (--recursive, -r: walk directory
// operands); ends the process on an option error, --help or --version.
// Returns the index of the first operand. Sets the failure status of
// `run` when the options give --check.
int parse_options(run_context& run, int argc, char** argv, edit_request& request, run_mode& mode,
                  record_printer& printer, bool& recursive);
// Whether the options give --check, wherever they give it; nothing is
// printed for the options that are wrong. Leaves argv as it was.
bool gives_check(int argc, char** argv);

// Both end the process: with `status`, or 0 for the version, or with the
// run's failure status when standard output failed.
[[noreturn]] void print_usage(const run_context& run, std::FILE* stream, int status);
[[noreturn]] void print_version(const run_context& run);

// Replaces every "@file" argument by the arguments the file holds. When it
// replaced any, argv is a new vector that owns its strings. Ends the run
// with its failure status on too many response files or one that is a
// directory. A --check read from a response file makes the run's failure
// status 2 from then on, for the rest of the expansion too.
void expand_response_files(run_context& run, int& argc, char**& argv);
// Releases such a vector and every string in it.
void free_argument_vector(int argc, char** argv);
// The arguments of a response file's text, as newly allocated strings in a
// newly allocated vector ended by a null pointer (possibly only that).
char** split_arguments(const char* text);
// Advances the cursor over whitespace bytes (tab, line feed, vertical
// tab, form feed, carriage return and space, whatever the locale); stops
// at any other, NUL included.
void skip_blanks(const char*& cursor);

// Where an object lies: its name as lines show it (the printable form),
// and its parts as given, byte for byte: the file its bytes are in and,
// for an archive member, the archive and the member.
struct object_place {
  shown_name name;
  std::string_view file;
  const member_parts* member = nullptr;  // none for a plain object
};

// The record of one object that --show, a preview and --check print: its
// name as shown, its header and the value of every property row it has;
// where it lies and at which offset of its file; in a preview, the object
// as it was before the edit.
struct object_record {
  const char* name;
  const header_image& header;
  std::array<std::optional<std::uint32_t>, property_count> properties;
  const object_place* place = nullptr;
  std::uint64_t offset = 0;
  const object_record* before = nullptr;
  // In a check, the request the object does not hold.
  const edit_request* not_holding = nullptr;
};
// The text line of --show (text_line.cpp).
void render_text_line(const object_record& record, std::string& line);
inline constexpr record_printer text_line{render_text_line, false};
// The same record as one JSON object on a line of its own (--json,
// json_line.cpp).
void render_json_line(const object_record& record, std::string& line);
inline constexpr record_printer json_line{render_json_line, true};
// The JSON line of a message (a message_copier, support.h): the name and
// the parts of the object_place it is about ("name", "file", "archive",
// "member", "nested_archive", as the object's line has them), where it is
// about one, and the message's text: an error's as "message", a warning's
// as "warning" (a report that counts failed inputs by "message" counts no
// warning), on standard output.
void print_message_line(const void* subject, message_kind kind, std::string_view text);

// --check: whether the --input-* fields of the request select an object
// (those it does not select are passed over), and whether a selected
// object already holds every --output-* field and property change of the
// request. A property the object does not have reads as 0.
bool check_selects(const header_image& header, const header_request& request);
bool check_holds(const object_record& record, const edit_request& request);
// The parts of that judgement, which a check's JSON line names: whether
// the header field holds its --output-* value (or has none asked), and
// whether the object holds the property change of row `i` (or none is
// asked of it, or the row is not its machine's).
bool field_holds(const header_image& header, const header_request& request, std::size_t field);
bool property_holds(const object_record& record, const edit_request& request, std::size_t i);

// The lines of one run: how they are printed, and whether any was. With
// a request to check (--check), only the objects that do not hold it get
// their line.
class show_run {
 public:
  explicit show_run(record_printer printer, const edit_request* check = nullptr)
      : printer_(printer), check_(check) {}
  // The line of an object, plain or a member, or the reported reason why
  // its header cannot be read. False also after a reported failure to
  // read a property (the line is then printed without it, and a check
  // judges the object without it).
  bool show_object(const object_place& place, object_bytes object);
  // Before an edit in preview: the object as it is, read without any
  // message, for the line of show_preview to name what the edit changed.
  // `properties_change`: whether the edit may change a property; where it
  // may not, the properties are not read now but taken from the object
  // as the edit left it.
  void before_preview(shown_name name, object_bytes object, const header_image& header, bool properties_change);
  // The line of an object an edit in preview has accepted, as the edit
  // left it, printed without any message: a part that cannot be read is
  // left out.
  void show_preview(const object_place& place, object_bytes object);
  // After the last line: false after reporting that standard output could
  // not take the lines.
  bool finish(const run_context& run) const;
  // Whether a check found an object that does not hold.
  bool found_one_not_holding() const { return not_holding_; }
  // Whether any object was reached: one whose header was read, selected
  // by --input-* or not, or one whose header could not be read.
  bool reached_an_object() const { return reached_; }

 private:
  // The record of an object; without `found` (its properties could not
  // be read) it has none.
  object_record record(const object_place& place, object_bytes object, const header_image& header,
                       const std::optional<found_properties>& found) const;
  void print(const object_record& record);

  record_printer printer_;
  const edit_request* check_;
  bool printed_a_line_ = false;
  bool not_holding_ = false;
  bool reached_ = false;
  // The object before_preview read: its header, and its record once the
  // header could be read.
  header_image before_header_;
  std::optional<object_record> before_;
  bool before_has_properties_ = false;
  std::string line_;
};

// Handles one file operand, opened in `run`: edits the object, or every member of the
// archive, as the request says, with the run's class rule. True when
// every object was handled.
bool edit_file(run_context& run, const char* name, const edit_request& request, class_rule& classes);
// The preview of that edit: the same checks, messages and result, with
// every file opened for preview, and the line of every object the edit
// accepted, as it would leave it, through `lines`.
bool preview_file(run_context& run, const char* name, const edit_request& request, class_rule& classes,
                  show_run& lines);
// Shows one file operand: a line through `lines` for the object, or for
// every member of the archive, opened for reading only.
bool show_file(run_context& run, const char* name, show_run& lines);

// The message for a file that could not be opened with `how`, errno
// saying why.
void report_unopened(const char* shown, file::access how);

// The access a run of `mode` opens its files with.
file::access access_for(run_mode mode);
// A file found in a directory walk: `name` as the walk made it (the
// operand, '/', the names below it) and its printable form `shown`, which
// every message and line prints; `directory`, the walk's descriptor of the
// directory it was found in, open while the file is handled, which a thin
// archive's members are opened from (walk_archive); and the file, opened
// with the walk's access and seen to be a regular file.
struct found_file {
  const char* name;
  const char* shown;
  int directory;
  file& opened;
};
// The same three for a file found in a directory walk, which the walk has
// opened with access_for(mode): its magic is read and judged as a named
// operand's is, with the same messages.
bool edit_found_file(const found_file& found, const edit_request& request, class_rule& classes);
bool preview_found_file(const found_file& found, const edit_request& request, class_rule& classes,
                        show_run& lines);
bool show_found_file(const found_file& found, show_run& lines);

// --recursive: the walk of a directory operand (tree.cpp).
//
// Whether `name` is a directory, following a symbolic link as any named
// operand does; silently false when it cannot be told.
bool names_a_directory(const char* name);
// What the walk does with a file it found that may be an object, as the
// found-file routines above take it.
using found_file_action = std::function<bool(const found_file& found)>;
// Walks the directory `root` and every directory below it, each in the
// byte order of its names, and hands every regular file that starts with
// an ELF object's or an archive's magic to `action`; every other file is
// passed over silently, and so is an entry that is gone, or has become a
// symbolic link or another kind of file, when the walk comes to open it.
// Every directory and file below `root` is opened relative to the
// directory it was found in, never following a symbolic link, so nothing
// swapped into the tree while it is walked leads the walk out of it. A
// directory that cannot be read and a file that cannot be opened (when it
// may be an object) are reported, and the walk goes on. True when every
// directory was read and every file handled.
bool walk_tree(run_context& run, const char* root, file::access how, const found_file_action& action);

}  // namespace hdrmend
