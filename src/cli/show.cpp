// The show action: one line on standard output for every object reached,
// saying what its header holds, in the words of the options that set it:
//
//   NAME: ELF64 LSB, machine x86_64, type dyn, osabi Linux, abiversion 0, x86 features ibt shstk,
//         x86 isa needed baseline v2 v3
//
// (one line).
// Each value is the keyword its option accepts for it, or its decimal
// number when it has none. The x86 features, and the ISA levels needed
// after them, end the line of every i386 or x86-64 executable, shared
// object or relocatable object, plain or an archive member, that has the
// x86 feature-1 AND or the x86 ISA-1 needed property: the bits the linker
// ANDs, or the loader reads. The line is data, not a message: it is not
// translated. An object is read exactly as an edit reads it, so one that
// an edit refuses to read gets the edit's message and no line; a property
// that cannot be read gets the property reader's message, and the line
// goes without it.
//
// A preview runs the edit itself on files opened for preview (whose writes
// are kept pending, see support.h), and shows each object the edit
// accepted as the edit left it. It prints the edit's messages only: the
// line is read without any, and a property that cannot be read is left out.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "cli/cli.h"
#include "elf/elf.h"
#include "support/support.h"
#include "x86prop/x86prop.h"

namespace {

// Whether any line went to standard output.
bool printed_a_line = false;

std::string keyword_or_number(const char* keyword, unsigned value) {
  return keyword != nullptr ? keyword : std::to_string(value);
}

void print_line(const char* name, const header_image& h, const x86_properties& x86) {
  std::string line = name;
  line += h.is_64() ? ": ELF64" : ": ELF32";
  // The byte order the header was read in: anything but MSB reads as LSB.
  line += h.ident(ei_data) == elfdata2msb ? " MSB" : " LSB";
  line += ", machine " + keyword_or_number(machine_name(h.e_machine), h.e_machine);
  line += ", type " + keyword_or_number(type_name(h.e_type), h.e_type);
  int osabi = h.ident(ei_osabi);
  line += ", osabi " + keyword_or_number(osabi_name(osabi), static_cast<unsigned>(osabi));
  line += ", abiversion " + std::to_string(h.ident(ei_abiversion));
  if (x86.features) line += ", x86 features " + feature_names(x86.features->value);
  if (x86.isa_needed) line += ", x86 isa needed " + isa_level_names(x86.isa_needed->value);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  printed_a_line = true;
}

}  // namespace

bool show_object(const char* name, object_bytes object) {
  std::optional<header_image> header = read_object_header(name, object);
  if (!header) return false;
  properties_lookup x86 = read_x86_properties(name, object, *header);
  print_line(name, *header, x86.found);
  return x86.ok;
}

void show_preview(const char* name, object_bytes object) {
  quiet_diagnostics quiet;
  std::optional<header_image> header = read_object_header(name, object);
  if (!header) return;
  print_line(name, *header, read_x86_properties(name, object, *header).found);
}

bool finish_show() { return !printed_a_line || standard_output_written(); }
