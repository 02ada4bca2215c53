// The x86 feature pass over arbitrary file contents with arbitrary masks.
//
// Input: the edit request (its feature masks are made non-empty, so that
// the pass always has something to do), then the file's bytes. First the
// read-only lookup of the property runs on the file opened read-only: it
// changes no byte and reports exactly when it fails. Then the file is
// handled by the driver's own per-operand code, as on the command line: the
// header check and update, then the feature pass on the same file, then
// the close. Afterwards the file may differ only in the header bytes the
// request names and in the one feature value of a PT_NOTE segment. The
// lookup also runs on the same bytes as an archive member, inside a larger
// file, and must come to the same; and the edit's preview runs before the
// edit, changes nothing and gives the edit's messages and result.
#include <filesystem>
#include <string>

#include "cli/cli.h"
#include "fuzz_support.h"
#include "x86prop/x86prop.h"

namespace {

// The same bytes as a member: behind 8 bytes and followed by a copy of
// themselves, so that a read past the member's end would find plausible
// bytes. The lookup must come to the same result with the same messages,
// its value 8 bytes further on.
void check_member_bounds(const fuzz::bytes& content, const header_image& header, const property_lookup& alone,
                         const std::string& messages) {
  fuzz::write_file("wrapped", "!<arch>\n" + content + content);
  file wrapped("wrapped", file::access::read_only);
  if (!wrapped.is_open()) return;
  std::size_t earlier = fuzz::captured_diagnostics().size();
  property_lookup member = read_x86_features("prog", object_bytes{wrapped, 8, content.size()}, header);
  if (fuzz::captured_diagnostics().substr(earlier) != messages) fuzz::finding("a member got other messages");
  if (member.ok != alone.ok || member.found.has_value() != alone.found.has_value())
    fuzz::finding("a member came to another result");
  if (member.found && (member.found->value != alone.found->value || member.found->offset != alone.found->offset + 8))
    fuzz::finding("a member's property is another one");
  wrapped.close();
  std::filesystem::remove("wrapped");
}

void check_lookup(const std::map<std::string, fuzz::bytes>& before) {
  file reading("prog", file::access::read_only);
  if (!reading.is_open()) return;
  std::optional<header_image> header = read_object_header("prog", {reading});
  std::size_t header_messages = fuzz::diagnostic_count(fuzz::captured_diagnostics());
  if (!header) return;
  property_lookup lookup = read_x86_features("prog", reading, *header);
  std::size_t messages = fuzz::diagnostic_count(fuzz::captured_diagnostics()) - header_messages;
  if (!lookup.ok && messages != 1) fuzz::finding("lookup failed with %zu messages", messages);
  if (lookup.ok && messages != 0) fuzz::finding("lookup succeeded with %zu messages", messages);
  if (!lookup.ok && lookup.found) fuzz::finding("lookup failed and gave a value");
  if (reading.written() || fuzz::snapshot() != before) fuzz::finding("lookup changed the file");
  check_member_bounds(before.at("prog"), *header, lookup, fuzz::captured_diagnostics().substr(header_messages));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::byte_reader in(data, size);
  edit_request r = fuzz::read_request(in);
  if (r.features_on == 0 && r.features_off == 0) r.features_on = 2;
  fuzz::bytes content(in.rest());

  fuzz::sandbox_scope scope;
  fuzz::write_file("prog", content);
  auto before = fuzz::snapshot();
  check_lookup(before);
  std::size_t lookup_messages = fuzz::diagnostic_count(fuzz::captured_diagnostics());

  fuzz::preview_result preview = fuzz::run_preview("prog", r);
  std::size_t before_edit = fuzz::captured_diagnostics().size();
  lookup_messages = fuzz::diagnostic_count(fuzz::captured_diagnostics());
  class_rule classes(r.want_class);
  int result = edit_file("prog", r, classes) ? 0 : 1;
  if (fuzz::captured_diagnostics().substr(before_edit) != preview.diagnostics)
    fuzz::finding("the preview's messages are not the edit's");
  if (preview.handled != (result == 0)) fuzz::finding("the preview's result is not the edit's");

  fuzz::check_invariant(before, r);
  std::size_t messages = fuzz::diagnostic_count(fuzz::captured_diagnostics()) - lookup_messages;
  if (result != 0 && messages == 0) fuzz::finding("status 1 without a message");
  for (const auto& c : fuzz::feature_calls())
    if (c.result != 0 && messages == 0) fuzz::finding("feature pass failed silently");
  return 0;
}
