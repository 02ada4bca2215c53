// The show action: one line on standard output for every object reached,
// saying what its header and its properties hold. Each object becomes a
// record (cli.h), and the run's printer renders it: the text line of
// text_line.cpp by default, the JSON line of json_line.cpp with --json.
// A check (--check) renders only the records that do not hold its
// request (check.cpp).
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

namespace hdrmend {

object_record show_run::record(const object_place& place, object_bytes object, const header_image& header,
                                const std::optional<found_properties>& found) const {
  object_record record{place.name.c_str(), header, {}, &place, object.start};
  if (!found) return record;
  for (std::size_t i = 0; i < property_count; ++i)
    if (property_rows[i].belongs_to(header.e_machine))
      record.properties[i] = property_value(*found, static_cast<property_id>(i));
  return record;
}

void show_run::print(const object_record& record) {
  line_.clear();
  printer_.render(record, line_);
  std::fwrite(line_.data(), 1, line_.size(), stdout);
  printed_a_line_ = true;
}

bool show_run::show_object(const object_place& place, object_bytes object) {
  reached_ = true;
  std::optional<header_image> header = read_object_header(place.name, object);
  if (!header) return false;
  // A check passes over the objects --input-* does not select, unread.
  if (check_ != nullptr && !check_selects(*header, check_->header)) return true;
  std::optional<found_properties> found = read_properties(place.name, object, *header);
  object_record shown = record(place, object, *header, found);
  if (check_ == nullptr) {
    print(shown);
  } else if (!check_holds(shown, *check_)) {
    shown.not_holding = check_;
    print(shown);
    not_holding_ = true;
  }
  return found.has_value();
}

void show_run::before_preview(shown_name name, object_bytes object, const header_image& header,
                              bool properties_change) {
  before_.reset();
  if (!printer_.names_changes) return;
  before_header_ = header;
  before_has_properties_ = properties_change;
  // An edit of header fields alone leaves the properties as they are: one
  // reading of them, after the edit, serves both records (a million-member
  // preview: a quarter of its system calls).
  std::optional<found_properties> found =
      properties_change ? read_properties(name, object, header, reporter::dropping) : found_properties{};
  // Only its header and properties are printed, beside the object's own.
  object_place unnamed{name, {}};
  before_.emplace(record(unnamed, object, before_header_, found));
  before_->place = nullptr;
}

void show_run::show_preview(const object_place& place, object_bytes object) {
  std::optional<header_image> header = read_object_header(place.name, object, reporter::dropping);
  if (!header) return;
  std::optional<found_properties> found = read_properties(place.name, object, *header, reporter::dropping);
  object_record shown = record(place, object, *header, found);
  if (before_) {
    if (!before_has_properties_) before_->properties = shown.properties;
    shown.before = &*before_;
  }
  print(shown);
  before_.reset();
}

bool show_run::finish(const run_context& run) const {
  return !(printed_a_line_ || run.messages_copied()) || run.standard_output_written();
}

}  // namespace hdrmend
