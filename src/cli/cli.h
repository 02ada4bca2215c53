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
#include <optional>
#include <string>

#include "elf/elf.h"

// One row of a keyword table for option values.
struct keyword {
  const char* text;
  int value;
  bool alias = false;  // accepted, never shown: the value has another keyword
};
// The OS/ABI keywords; the usage text lists them in this order.
extern const keyword osabi_keywords[16];

// A number from 0 to `largest`, written as strtoul reads it with base 0:
// decimal, 0x hexadecimal or leading-0 octal, after optional blanks and a
// plus sign. None, silently, for anything else: the empty text, and any
// text with a minus sign, "-0" included.
std::optional<unsigned long> number_from_text(const char* text, unsigned long largest);

// Keyword parsers: the value, or none after printing the message. Each
// also takes the value's number: up to 65535 for a machine or a type, up
// to 255 for an OS/ABI. A number acts exactly as its keyword would.
std::optional<int> machine_from_keyword(const char* text);
std::optional<int> type_from_keyword(const char* text);
std::optional<int> osabi_from_keyword(const char* text);
// Moves the feature's bit into features_on (enable) or features_off.
bool feature_from_keyword(const char* text, bool enable, edit_request& request);
// The ISA-needed value of a level: its bit and every bit below it.
std::optional<std::uint32_t> isa_level_from_keyword(const char* text);

// The keyword that names a value when it is shown, spelled as its option's
// table spells it and never an alias ("x86_64", not "x86-64"; "Linux", not
// "Varlo"); null for a value that has no keyword.
const char* machine_name(int value);
const char* type_name(int value);
const char* osabi_name(int value);
// The bits of an x86 feature-1 AND value: the keywords of the set bits in
// table order, then any other set bits as one hexadecimal number ("ibt
// shstk 0x10"); "none" for 0.
std::string feature_names(std::uint32_t value);
// The bits of an x86 ISA-1 needed value in the same way ("baseline v2 v3").
std::string isa_level_names(std::uint32_t value);

// What a run does with its operands: edit them as the request says, only
// show what their headers say (--show), or show what the edit would leave
// (--show with edit options), writing nothing.
enum class run_mode { edit, show, preview };

// Parses the options into `request` and `mode`; ends the process on an
// option error, --help or --version. Returns the index of the first operand.
int parse_options(int argc, char** argv, edit_request& request, run_mode& mode);

[[noreturn]] void print_usage(std::FILE* stream, int status);
[[noreturn]] void print_version();

// Replaces every "@file" argument by the arguments the file holds. When it
// replaced any, argv is a new vector that owns its strings.
void expand_response_files(int& argc, char**& argv);
// Releases such a vector and every string in it.
void free_argument_vector(int argc, char** argv);
// The arguments of a response file's text, as newly allocated strings in a
// newly allocated vector ended by a null pointer (possibly only that).
char** split_arguments(const char* text);
// Advances the cursor over whitespace bytes; stops at any other, NUL included.
void skip_blanks(const char*& cursor);
// Byte classes, indexed by the unsigned byte. Whitespace is exactly tab,
// line feed, vertical tab, form feed, carriage return and space, whatever
// the locale.
inline constexpr std::uint16_t char_class_whitespace = 0x40;
inline constexpr std::array<std::uint16_t, 256> char_class_table = [] {
  std::array<std::uint16_t, 256> table{};
  for (std::size_t blank : {9u, 10u, 11u, 12u, 13u, 32u}) table[blank] = char_class_whitespace;  // \t \n \v \f \r space
  return table;
}();

// Handles one file operand: edits the object, or every member of the
// archive, as the request says, with the run's class rule. True when
// every object was handled.
bool edit_file(const char* name, const edit_request& request, class_rule& classes);
// The preview of that edit: the same checks, messages and result, with
// every file opened for preview, and the line of every object the edit
// accepted, as it would leave it, on standard output.
bool preview_file(const char* name, const edit_request& request, class_rule& classes);
// Shows one file operand: a line on standard output for the object, or for
// every member of the archive, opened for reading only.
bool show_file(const char* name);

// The show action: the line for one object, plain or a member, or the
// reported reason why its header cannot be read. False also after a
// reported failure to read an x86 property (the line is then printed
// without it).
bool show_object(const char* name, object_bytes object);
// The line for an object an edit in preview has accepted, as the edit
// left it, printed without any message: a part that cannot be read is
// left out.
void show_preview(const char* name, object_bytes object);
// After the last line: false after reporting that standard output could
// not take the lines.
bool finish_show();
