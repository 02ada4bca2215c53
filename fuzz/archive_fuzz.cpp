// The archive walk over an arbitrary ordinary or thin archive and its
// member files.
//
// Input: the edit request, one byte for the ISA level (none, or one of the
// four levels), then files framed as fuzz_support.h describes:
// the first is the operand (an ordinary or thin archive, given by a path
// that may have directories), the others are the files a thin archive may
// name, nested archives among them. The operand goes through the driver's
// own per-operand code. Afterwards every file of the sandbox keeps its size
// and differs only in the header bytes the request names, at the start of
// a member whose edit succeeded, and in the ISA levels of the SHT_NOTE
// sections of relocatable members; no file but these was opened for
// writing; members never get the feature bits; the status is 1 exactly when a
// failure was reported. The edit's preview runs first: it changes nothing,
// opens nothing for writing, and gives the edit's messages and result.
#include <string>

#include "cli/cli.h"
#include "fuzz_support.h"

using namespace hdrmend;


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::byte_reader in(data, size);
  edit_request r = fuzz::read_request(in);
  fuzz::read_levels(in, r);
  std::vector<fuzz::named_file> files = fuzz::read_sections(in.rest());
  if (files.empty() || files.size() > 16) return 0;

  fuzz::sandbox_scope scope;
  for (const auto& f : files) fuzz::write_file(f.name, f.content);
  auto before = fuzz::snapshot();
  const std::string& operand = files.front().name;
  fuzz::preview_result preview = fuzz::run_preview(operand, r);
  std::size_t before_edit = fuzz::captured_diagnostics().size();
  class_rule classes(r.header);
  int result = edit_file(scope.run(), operand.c_str(), r, classes) ? 0 : 1;
  if (fuzz::captured_diagnostics().substr(before_edit) != preview.diagnostics)
    fuzz::finding("the preview's messages are not the edit's");
  if (preview.handled != (result == 0)) fuzz::finding("the preview's result is not the edit's");

  // The feature bits are written in a plain operand only, never in a
  // member; the ISA level in members too.
  fuzz::check_invariant(before, r, operand);
  std::size_t failures = fuzz::failure_count(fuzz::captured_diagnostics().substr(before_edit));
  if (result != 0 && failures == 0) fuzz::finding("status 1 without a message");
  if (result == 0 && failures != 0) fuzz::finding("%zu failures reported, but status 0", failures);
  return 0;
}
