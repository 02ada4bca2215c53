// The property pass over arbitrary file contents with arbitrary masks.
//
// Input: the edit request (its x86 and AArch64 feature masks; the x86 ones
// are made non-empty when nothing else is asked, so that the pass always
// has something to do), then one byte for the ISA level
// (none, or one of the four levels), then the file's bytes. First the
// read-only lookup of the property runs on the file opened read-only: it
// changes no byte and reports exactly when it fails. Then the file is
// handled by the driver's own per-operand code, as on the command line: the
// header check and update, then the feature pass on the same file, then
// the close. Afterwards the file may differ only in the header bytes the
// request names and in the property values of the object's machine in a
// PT_NOTE segment (the x86 feature value and ISA level, or the AArch64
// feature value), or, in a relocatable object, in the ISA levels of its
// SHT_NOTE sections, and the status is 1 exactly when a failure was
// reported. The
// lookup also runs on the same bytes as an archive member, inside a larger
// file, and must come to the same; and the edit's preview runs before the
// edit, changes nothing and gives the edit's messages and result.
#include <filesystem>
#include <string>

#include "cli/cli.h"
#include "fuzz_support.h"
#include "properties/properties.h"

using namespace hdrmend;


namespace {

// The same properties, each 8 bytes further on in the member.
bool same(const found_properties& member, const found_properties& alone) {
  for (std::size_t row = 0; row < property_count; ++row) {
    if (member[row].size() != alone[row].size()) return false;
    for (std::size_t i = 0; i < alone[row].size(); ++i)
      if (member[row][i].value != alone[row][i].value || member[row][i].offset != alone[row][i].offset + 8)
        return false;
  }
  return true;
}

// The same bytes as a member: behind 8 bytes and followed by a copy of
// themselves, so that a read past the member's end would find plausible
// bytes. The lookup must come to the same result with the same messages,
// its values 8 bytes further on.
void check_member_bounds(run_context& run, const fuzz::bytes& content, const header_image& header, const std::optional<found_properties>& alone,
                         const std::string& messages) {
  fuzz::write_file("wrapped", "!<arch>\n" + content + content);
  file wrapped(run, "wrapped", file::access::read_only);
  if (!wrapped.is_open()) return;
  std::size_t earlier = fuzz::captured_diagnostics().size();
  std::optional<found_properties> member = read_properties("prog", object_bytes{wrapped, 8, content.size()}, header);
  if (fuzz::captured_diagnostics().substr(earlier) != messages) fuzz::finding("a member got other messages");
  if (member.has_value() != alone.has_value()) fuzz::finding("a member came to another result");
  if (member && alone && !same(*member, *alone)) fuzz::finding("a member's property is another one");
  wrapped.close();
  std::filesystem::remove("wrapped");
}

// The read-only lookup of both properties, which --show makes.
void check_lookup(run_context& run, const std::map<std::string, fuzz::bytes>& before) {
  file reading(run, "prog", file::access::read_only);
  if (!reading.is_open()) return;
  std::optional<header_image> header = read_object_header("prog", {reading});
  std::size_t header_messages = fuzz::captured_diagnostics().size();
  if (!header) return;
  std::optional<found_properties> lookup = read_properties("prog", {reading}, *header);
  std::string text = fuzz::captured_diagnostics().substr(header_messages);
  std::size_t messages = fuzz::diagnostic_count(text);
  if (!lookup && messages != 1) fuzz::finding("lookup failed with %zu messages", messages);
  if (lookup && messages != 0) fuzz::finding("lookup succeeded with %zu messages", messages);
  if (reading.written() || fuzz::snapshot() != before) fuzz::finding("lookup changed the file");
  check_member_bounds(run, before.at("prog"), *header, lookup, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::byte_reader in(data, size);
  edit_request r = fuzz::read_request(in);
  fuzz::read_levels(in, r);
  if (!r.changes_anything()) r.properties[x86_features].set = 2;
  fuzz::bytes content(in.rest());

  fuzz::sandbox_scope scope;
  fuzz::write_file("prog", content);
  auto before = fuzz::snapshot();
  check_lookup(scope.run(), before);

  fuzz::preview_result preview = fuzz::run_preview("prog", r);
  std::size_t before_edit = fuzz::captured_diagnostics().size();
  class_rule classes(r.header);
  int result = edit_file(scope.run(), "prog", r, classes) ? 0 : 1;
  if (fuzz::captured_diagnostics().substr(before_edit) != preview.diagnostics)
    fuzz::finding("the preview's messages are not the edit's");
  if (preview.handled != (result == 0)) fuzz::finding("the preview's result is not the edit's");

  fuzz::check_invariant(before, r, "prog");
  std::size_t failures = fuzz::failure_count(fuzz::captured_diagnostics().substr(before_edit));
  if (result != 0 && failures == 0) fuzz::finding("status 1 without a message");
  if (result == 0 && failures != 0) fuzz::finding("%zu failures reported, but status 0", failures);
  return 0;
}
