// The command line: keyword tables and parsers, option parsing into the
// edit request, the usage and version texts, response files and the
// per-operand driver. Nothing outside src/cli includes this header.
#pragma once

#include <cstdint>
#include <cstdio>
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

// Keyword parsers: the value, or -1 after printing the message.
int machine_from_keyword(const char* text);
int type_from_keyword(const char* text);
int osabi_from_keyword(const char* text);
// Moves the feature's bit into features_on (enable) or features_off;
// returns 0, or -1 after printing the message.
int feature_from_keyword(const char* text, bool enable, edit_request& request);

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

// What a run does with its operands: edit them as the request says, or
// only show what their headers say (--show).
enum class run_mode { edit, show };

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
extern const std::uint16_t char_class_table[256];

// Handles one file operand; returns 0 or 1. The request and the header
// image live for the whole run: the first object fixes the class the
// others are held to, and the feature pass reads the header as the edit
// found it.
int edit_file(const char* name, edit_request& request, header_image& header);
// Shows one file operand: a line on standard output for the object, or for
// every member of the archive, opened for reading only. Returns 0 or 1.
int show_file(const char* name);

// The show action: the line for one archive member, or the reported reason
// why its header cannot be read. Returns 0 or 1.
int show_member(const char* name, object_bytes object);
// The same for a plain file, whose line ends with its x86 features when it
// has an x86 feature-1 AND property that an edit could change.
int show_plain_object(const char* name, file& object_file);
// After the last line: 0, or 1 after reporting that standard output could
// not take the lines.
int finish_show();
