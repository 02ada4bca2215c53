// The ELF header check and update.
//
// An ELF object starts with a 16-byte identification (magic, class, data
// encoding, version, OS/ABI, ABI version, padding) followed by the rest of
// the file header: 36 more bytes for ELFCLASS32, 48 for ELFCLASS64. Every
// field wider than a byte is in the byte order EI_DATA names.
//
// The check reads that header (with one read of as many bytes as the
// larger header has, never past the object's end), compares it with the
// request and, if everything matches, writes the requested fields among
// e_machine, e_type, EI_OSABI and EI_ABIVERSION whose bytes differ from the
// file's. Each changed field is written on its own, from its first byte
// that differs to its last; two changed fields whose written bytes touch go
// in one write. No byte outside a changed field is ever written, so a
// change another writer makes meanwhile to e_flags or to a field this run
// leaves alone stays. Nothing is written before every check has passed,
// so a rejected object stays byte for byte as it was, and the writes of an
// object land together or not at all.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "elf/elf.h"
#include "support/support.h"

namespace hdrmend {

int class_for_machine(int machine) {
  switch (machine) {
    case em_386:
    case em_iamcu:
      return elfclass32;
    case em_l1om:
    case em_k1om:
      return elfclass64;
    default:
      return elfclass_either;
  }
}

namespace {

constexpr std::size_t ei_nident = 16;

// One read of as many bytes as the larger header has (fewer when the
// object is shorter): the identification and the rest of the header.
// Silent: none when the object is no ELF object whose header can be read
// whole.
std::optional<header_image> read_elf_header(object_bytes object) {
  header_image h;
  auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(object.available, sizeof h.raw));
  std::size_t got = object.source.read_at(object.start, std::span(h.raw, wanted)).got;
  if (got < ei_nident || std::memcmp(h.raw, elf_magic, sizeof elf_magic) != 0) return std::nullopt;

  bool big_endian = h.ident(ei_data) == elfdata2msb;
  h.read_uint = big_endian ? read_uint_be : read_uint_le;
  h.write_uint = big_endian ? write_uint_be : write_uint_le;

  int cls = h.ident(ei_class);
  if ((cls != elfclass32 && cls != elfclass64) || got < static_cast<std::size_t>(h.size())) return std::nullopt;
  h.e_type = static_cast<std::uint16_t>(h.field(h.raw, e_type_field));
  h.e_machine = static_cast<std::uint16_t>(h.field(h.raw, e_machine_field));
  h.e_phoff = h.field(h.raw, e_phoff_field);
  h.e_phnum = static_cast<std::uint16_t>(h.field(h.raw, e_phnum_field));
  h.e_shoff = h.field(h.raw, e_shoff_field);
  h.e_shnum = static_cast<std::uint16_t>(h.field(h.raw, e_shnum_field));
  return h;
}

// The required current values, in the order they are checked: the class
// rule, the class of the output machine, then every field --input-* names.
bool matches_request(shown_name name, const header_image& h, const header_request& request,
                     class_rule& classes) {
  int cls = h.ident(ei_class);
  int want_class = classes.wanted(h.e_machine);
  if (want_class != elfclass_either && cls != want_class) {
    error(_("%s: Unmatched input EI_CLASS: %d is not %d\n"), name.c_str(), cls, want_class);
    return false;
  }
  if (request.new_class != elfclass_either && cls != request.new_class) {
    error(_("%s: Unmatched output EI_CLASS: %d is not %d\n"), name.c_str(), cls, request.new_class);
    return false;
  }
  for (std::size_t i = 0; i < header_field_count; ++i) {
    std::optional<std::uint32_t> wanted = request.fields[i].wanted;
    if (!wanted) continue;
    std::uint32_t value = h.value(header_fields[i]);
    if (value != *wanted) {
      error(header_fields[i].unmatched, name.c_str(), static_cast<int>(value), static_cast<int>(*wanted));
      return false;
    }
  }
  return true;
}

// One write of the header: bytes [from, to) of the patched copy.
struct byte_span {
  std::size_t from, to;
};

// The spans of `patched` that differ from `raw` within the fields the
// request writes, in header order; spans that touch are joined.
std::size_t changed_spans(const header_image& h, const unsigned char* patched, const header_request& request,
                          byte_span (&spans)[header_field_count]) {
  std::size_t count = 0;
  // The fields in header order, whatever the table's order.
  std::array<byte_span, header_field_count> fields;
  std::size_t written = 0;
  for (std::size_t i = 0; i < header_field_count; ++i) {
    if (!request.fields[i].written) continue;
    field_layout f = header_fields[i].where;
    std::size_t from = h.is_64() ? f.offset64 : f.offset32;
    std::size_t to = from + (h.is_64() ? f.width64 : f.width32);
    while (from < to && patched[from] == h.raw[from]) ++from;
    while (to > from && patched[to - 1] == h.raw[to - 1]) --to;
    if (from < to) fields[written++] = {from, to};
  }
  for (std::size_t i = 1; i < written; ++i)
    for (std::size_t j = i; j > 0 && fields[j].from < fields[j - 1].from; --j) std::swap(fields[j], fields[j - 1]);
  for (std::size_t i = 0; i < written; ++i) {
    if (count > 0 && spans[count - 1].to == fields[i].from)
      spans[count - 1].to = fields[i].to;
    else
      spans[count++] = fields[i];
  }
  return count;
}

}  // namespace

std::optional<header_image> read_object_header(shown_name name, object_bytes object, const reporter& report) {
  std::optional<header_image> h = read_elf_header(object);
  if (!h) {
    report.error(_("%s: Failed to read ELF header\n"), name.c_str());
    return std::nullopt;
  }
  if (h->ident(ei_version) != ev_current) {
    report.error(_("%s: Unsupported EI_VERSION: %d is not %d\n"), name.c_str(), h->ident(ei_version), ev_current);
    return std::nullopt;
  }
  return h;
}

std::optional<header_image> edit_object(shown_name name, object_bytes object, const header_request& request,
                                        class_rule& classes) {
  std::optional<header_image> h = read_object_header(name, object);
  if (!h) return std::nullopt;

  // An object that already has the output machine is left alone entirely.
  std::optional<std::uint32_t> new_machine = request.fields[field_machine].written;
  if (new_machine && h->e_machine == *new_machine) return h;
  if (!matches_request(name, *h, request, classes)) return std::nullopt;

  // The image keeps the header as read; a copy is patched, and the spans
  // of it that differ are written.
  unsigned char patched[ehdr64_size];
  std::memcpy(patched, h->raw, sizeof patched);
  for (std::size_t i = 0; i < header_field_count; ++i)
    if (std::optional<std::uint32_t> value = request.fields[i].written)
      h->put_field(patched, header_fields[i].where, *value);
  byte_span spans[header_field_count];
  std::size_t count = changed_spans(*h, patched, request, spans);
  for (std::size_t i = 0; i < count; ++i) {
    auto [from, to] = spans[i];
    std::span<const unsigned char> now(patched + from, to - from), before(h->raw + from, to - from);
    if (object.source.write_at(object.start + from, now, before)) continue;
    error(_("%s: Failed to update ELF header: %s\n"), name.c_str(), std::strerror(errno));
    // Never half written: the spans written before get their bytes back.
    for (std::size_t j = 0; j < i; ++j) {
      std::span<const unsigned char> old(h->raw + spans[j].from, spans[j].to - spans[j].from);
      object.source.write_at(object.start + spans[j].from, old,
                             std::span<const unsigned char>(patched + spans[j].from, old.size()));
    }
    return std::nullopt;
  }
  return h;
}

bool close_edited_file(const char* name, file& edited, bool header_written) {
  if (edited.close() || !header_written) return true;
  error(_("%s: Failed to update ELF header: %s\n"), name, std::strerror(errno));
  return false;
}

}  // namespace hdrmend
