// The x86 feature pass over arbitrary file contents with arbitrary masks.
//
// Input: the edit request (its feature masks are made non-empty, so that
// the pass always has something to do), then one byte for the ISA level
// (none, or one of the four levels), then the file's bytes. First the
// read-only lookup of the property runs on the file opened read-only: it
// changes no byte and reports exactly when it fails. Then the file is
// handled by the driver's own per-operand code, as on the command line: the
// header check and update, then the feature pass on the same file, then
// the close. Afterwards the file may differ only in the header bytes the
// request names and in the feature value and ISA level of a PT_NOTE
// segment, and the status is 1 exactly when a failure was reported. The
// read-only lookup of both properties in one walk is checked like that of
// the features alone.
#include <string>

#include "cli/cli.h"
#include "fuzz_support.h"
#include "x86prop/x86prop.h"

namespace {

template <typename Lookup>
void check_lookup(const std::map<std::string, fuzz::bytes>& before, Lookup read) {
  file reading("prog", file::access::read_only);
  if (!reading.is_open()) return;
  std::optional<header_image> header = read_object_header("prog", {reading});
  std::size_t header_messages = fuzz::diagnostic_count(fuzz::captured_diagnostics());
  if (!header) return;
  auto [ok, found] = read("prog", reading, *header);
  std::size_t messages = fuzz::diagnostic_count(fuzz::captured_diagnostics()) - header_messages;
  if (!ok && messages != 1) fuzz::finding("lookup failed with %zu messages", messages);
  if (ok && messages != 0) fuzz::finding("lookup succeeded with %zu messages", messages);
  if (!ok && found) fuzz::finding("lookup failed and gave a value");
  if (reading.written() || fuzz::snapshot() != before) fuzz::finding("lookup changed the file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::byte_reader in(data, size);
  edit_request r = fuzz::read_request(in);
  constexpr std::uint32_t levels[] = {x86_isa_baseline, x86_isa_baseline | x86_isa_v2, 7, 0xf};
  if (std::uint8_t level = in.byte() % 5; level != 0) r.isa_needed = levels[level - 1];
  if (r.features_on == 0 && r.features_off == 0 && !r.isa_needed) r.features_on = 2;
  fuzz::bytes content(in.rest());

  fuzz::sandbox_scope scope;
  fuzz::write_file("prog", content);
  auto before = fuzz::snapshot();
  check_lookup(before, [](const char* name, file& f, const header_image& h) {
    property_lookup l = read_x86_features(name, f, h);
    return std::pair<bool, bool>(l.ok, l.found.has_value());
  });
  check_lookup(before, [](const char* name, file& f, const header_image& h) {
    x86_values_lookup l = read_x86_values(name, f, h);
    return std::pair<bool, bool>(l.ok, l.values.features || l.values.isa_needed);
  });
  std::string lookup_text = fuzz::captured_diagnostics();

  class_rule classes(r.want_class);
  int result = edit_file("prog", r, classes) ? 0 : 1;

  fuzz::check_invariant(before, r, "prog");
  std::size_t failures = fuzz::failure_count(fuzz::captured_diagnostics().substr(lookup_text.size()));
  if (result != 0 && failures == 0) fuzz::finding("status 1 without a message");
  if (result == 0 && failures != 0) fuzz::finding("%zu failures reported, but status 0", failures);
  return 0;
}
