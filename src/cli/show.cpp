// The show action: one line on standard output for every object reached,
// saying what its header and its properties hold. Each object becomes a
// record (cli.h), and the run's printer renders it: the text line of
// text_line.cpp by default.
//
// An object is read exactly as an edit reads it, so one that an edit
// refuses to read gets the edit's message and no line; a property that
// cannot be read gets the property reader's message, and the line goes
// without it.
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
#include "properties/properties.h"
#include "support/support.h"

void show_run::print(const char* name, const header_image& header, const found_properties& found) {
  object_record record{name, header, {}};
  for (std::size_t i = 0; i < property_count; ++i)
    if (property_rows[i].belongs_to(header.e_machine))
      record.properties[i] = property_value(found, property_rows[i].pr_type);
  line_.clear();
  printer_(record, line_);
  std::fwrite(line_.data(), 1, line_.size(), stdout);
  printed_a_line_ = true;
}

bool show_run::show_object(const char* name, object_bytes object) {
  std::optional<header_image> header = read_object_header(name, object);
  if (!header) return false;
  std::optional<found_properties> found = read_properties(name, object, *header);
  print(name, *header, found ? *found : found_properties{});
  return found.has_value();
}

void show_run::show_preview(const char* name, object_bytes object) {
  std::optional<header_image> header = read_object_header(name, object, reporter::dropping);
  if (!header) return;
  std::optional<found_properties> found = read_properties(name, object, *header, reporter::dropping);
  print(name, *header, found ? *found : found_properties{});
}

bool show_run::finish() const { return !printed_a_line_ || standard_output_written(); }
