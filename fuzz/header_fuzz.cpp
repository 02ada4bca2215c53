// The ELF header check and update on a file of arbitrary bytes.
//
// Input: the edit request, one byte for the object's start inside the
// buffer, one for the number of bytes the object has (as an archive member
// would be limited), then the buffer. edit_object runs on a file holding
// the buffer; a small model of the check, written from the file
// format and the rules of the request, says what the result, the message
// and every byte of the buffer must be afterwards.
#include <cstdio>
#include <cstring>
#include <string>

#include "elf/elf.h"
#include "fuzz_support.h"

using namespace hdrmend;


namespace {

// What the model predicts for one call. The buffer is the whole file, including the bytes outside
// the object, so a stray write anywhere shows up in the comparison.
struct expectation {
  int result = 1;
  std::string message;  // the text behind "name: ", empty for success
  fuzz::bytes buffer;
  int want_class = -1;
  bool writes = false;  // bytes go to the file: only when some byte changes
};

// The caller must have checked that the bytes exist. The cast to unsigned char keeps a byte such
// as 0x80 from turning negative. Bytes 00 3e give 0x3e in big order and 0x3e00 in little.
std::uint32_t number(const fuzz::bytes& b, std::size_t at, int width, bool big) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) {
    auto byte = static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    v |= static_cast<std::uint32_t>(byte) << (8 * (big ? width - 1 - i : i));
  }
  return v;
}

void store(fuzz::bytes& b, std::size_t at, std::uint32_t value, bool big) {
  b[at + (big ? 1 : 0)] = static_cast<char>(value & 0xff);
  b[at + (big ? 0 : 1)] = static_cast<char>((value >> 8) & 0xff);
}

std::string unmatched(const char* what, int have, int want) {
  return std::string("Unmatched ") + what + ": " + std::to_string(have) + " is not " + std::to_string(want) + "\n";
}

// The order of the checks is part of the prediction, because only the first failure's message is
// expected. The buffer is changed after the last check, so each failure returns it untouched.
expectation model(const fuzz::bytes& buffer, std::size_t start, std::uint64_t available, const edit_request& r) {
  expectation e;
  e.buffer = buffer;
  e.want_class = fuzz::given(r.header.want_class);
  std::size_t room = buffer.size() - start;
  const char* b = buffer.data() + start;
  // The returned copy keeps the want_class settled so far, so a class fixed before a failing check
  // is still expected afterwards.
  auto fail = [&](std::string text) {
    e.result = 1;
    e.message = std::move(text);
    return e;
  };
  // The room test must come first, as it keeps memcmp inside the buffer. The literal is split
  // because E would otherwise be read as another hex digit of the escape.
  if (room < 16 || available < 16 || std::memcmp(b, "\x7f" "ELF", 4) != 0) return fail("Failed to read ELF header\n");
  int cls = static_cast<unsigned char>(b[ei_class]);
  if (cls != elfclass32 && cls != elfclass64) return fail("Failed to read ELF header\n");
  std::size_t header = cls == elfclass64 ? ehdr64_size : ehdr32_size;
  if (room < header || available < header) return fail("Failed to read ELF header\n");
  int version = static_cast<unsigned char>(b[ei_version]);
  if (version != 1) return fail("Unsupported EI_VERSION: " + std::to_string(version) + " is not 1\n");

  // Any other data byte, even an invalid one, is read as little endian rather than rejected.
  bool big = b[ei_data] == elfdata2msb;
  int type = static_cast<int>(number(buffer, start + 16, 2, big));
  int machine = static_cast<int>(number(buffer, start + 18, 2, big));
  int osabi = static_cast<unsigned char>(b[ei_osabi]);
  int abiversion = static_cast<unsigned char>(b[ei_abiversion]);
  // An object that already has the new machine succeeds before the class and field checks: no
  // mismatch is reported, and the other requested values are not stored either.
  if (r.header.fields[field_machine].written && machine == static_cast<int>(*r.header.fields[field_machine].written)) {
    e.result = 0;
    return e;
  }
  // Only a run that writes a machine takes its class from its first object.
  if (e.want_class == -1 && r.header.fields[field_machine].written) e.want_class = class_for_machine(machine);
  if (e.want_class != -1 && e.want_class != elfclass_either && cls != e.want_class)
    return fail(unmatched("input EI_CLASS", cls, e.want_class));
  // The edit never converts the class, so a 32-bit object headed for a 64-bit machine fails with
  // "1 is not 2".
  if (r.header.new_class != elfclass_either && cls != r.header.new_class) return fail(unmatched("output EI_CLASS", cls, r.header.new_class));
  if (r.header.fields[field_machine].wanted && machine != static_cast<int>(*r.header.fields[field_machine].wanted)) return fail(unmatched("e_machine", machine, static_cast<int>(*r.header.fields[field_machine].wanted)));
  if (r.header.fields[field_type].wanted && type != static_cast<int>(*r.header.fields[field_type].wanted)) return fail(unmatched("e_type", type, static_cast<int>(*r.header.fields[field_type].wanted)));
  if (r.header.fields[field_osabi].wanted && osabi != static_cast<int>(*r.header.fields[field_osabi].wanted)) return fail(unmatched("EI_OSABI", osabi, static_cast<int>(*r.header.fields[field_osabi].wanted)));
  if (r.header.fields[field_abiversion].wanted && abiversion != static_cast<int>(*r.header.fields[field_abiversion].wanted))
    return fail(unmatched("EI_ABIVERSION", abiversion, static_cast<int>(*r.header.fields[field_abiversion].wanted)));

  if (r.header.fields[field_machine].written) store(e.buffer, start + 18, *r.header.fields[field_machine].written, big);
  if (r.header.fields[field_type].written) store(e.buffer, start + 16, *r.header.fields[field_type].written, big);
  if (r.header.fields[field_osabi].written) e.buffer[start + ei_osabi] = static_cast<char>(static_cast<int>(*r.header.fields[field_osabi].written));
  if (r.header.fields[field_abiversion].written) e.buffer[start + ei_abiversion] = static_cast<char>(static_cast<int>(*r.header.fields[field_abiversion].written));
  e.result = 0;
  // Storing a value the field already holds changes nothing, so a successful edit can still expect
  // no write.
  e.writes = e.buffer != buffer;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::byte_reader in(data, size);
  edit_request r = fuzz::read_request(in);
  std::uint8_t start_byte = in.byte();
  std::uint8_t available_byte = in.byte();
  fuzz::bytes buffer(in.rest());
  if (buffer.empty()) return 0;
  // The remainder can equal the size, which would leave no byte to start at, so that case becomes
  // 0. With 10 bytes, 25 gives 3 and 21 gives 10, hence 0.
  std::size_t start = start_byte % (buffer.size() + 1);
  if (start == buffer.size()) start = 0;
  // Values from 128 up give limits of 0 to 127, on both sides of either header size: 180 gives 52,
  // just enough for a 32-bit header.
  std::uint64_t available = available_byte < 128 ? unlimited_size : available_byte - 128u;

  // Must come before write_file, since entering the scope empties the directory and makes it
  // current.
  fuzz::sandbox_scope scope;
  expectation e = model(buffer, start, available, r);

  fuzz::write_file("obj", buffer);
  class_rule classes(r.header);
  file object_file(scope.run(), "obj", file::access::update);
  if (!object_file.is_open()) fuzz::finding("cannot open the object");
  int result = edit_object("obj", {object_file, start, available}, r.header, classes) ? 0 : 1;
  bool written = object_file.written();
  object_file.close();
  // A vanished file reads as an empty string here, which cannot match the non-empty buffer.
  fuzz::bytes memory = fuzz::snapshot()["obj"];

  std::string diagnostics = fuzz::captured_diagnostics();
  if (result != e.result) fuzz::finding("edit_object returned %d, the model %d", result, e.result);
  // The whole captured text is compared, so an extra message is a finding too.
  std::string expected_text = e.result == 0 ? "" : "hdrmend: Error: obj: " + e.message;
  if (diagnostics != expected_text)
    fuzz::finding("diagnostics differ from the model's \"%s\"", expected_text.c_str());
  if (fuzz::given(classes.fixed()) != e.want_class)
    fuzz::finding("want_class is %d, the model says %d", fuzz::given(classes.fixed()), e.want_class);
  // This check accepts old or requested values in the editable bytes; the comparison after it pins
  // down which one each must hold.
  fuzz::check_file("obj", buffer, memory, r, false);
  if (memory != e.buffer) fuzz::finding("the buffer differs from the model's");
  if (written != e.writes) fuzz::finding("the header was %swritten back", written ? "" : "not ");
  return 0;
}
