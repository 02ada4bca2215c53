// The x86 feature pass over arbitrary file contents with arbitrary masks.
//
// Input: the edit request (its feature masks are made non-empty, so that
// the pass always has something to do), then the file's bytes. The file is
// handled by the driver's own per-operand code, as on the command line: the
// header check and update, then the feature pass on the same stream, then
// the close. Afterwards the file may differ only in the header bytes the
// request names and in the one feature value of a PT_NOTE segment.
#include <string>

#include "cli/cli.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::byte_reader in(data, size);
  edit_request r = fuzz::read_request(in);
  if (r.features_on == 0 && r.features_off == 0) r.features_on = 2;
  fuzz::bytes content(in.rest());

  fuzz::sandbox_scope scope;
  fuzz::write_file("prog", content);
  auto before = fuzz::snapshot();
  edit_request request = r;
  header_image header;
  int result = edit_file("prog", request, header);

  fuzz::check_invariant(before, r);
  std::string diagnostics = fuzz::captured_diagnostics();
  if (result != 0 && fuzz::diagnostic_count(diagnostics) == 0) fuzz::finding("status 1 without a message");
  for (const auto& c : fuzz::feature_calls())
    if (c.result != 0 && fuzz::diagnostic_count(diagnostics) == 0) fuzz::finding("feature pass failed silently");
  return 0;
}
