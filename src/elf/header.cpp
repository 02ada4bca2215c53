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
// file's: one write from the first byte that changes to the last. Between
// them lie at most EI_PAD and the other of e_type and e_machine, written
// back as they were read; no other byte of the header is ever written, so
// a change another writer makes to e_flags, say, meanwhile stays. An object
// that already holds every requested value is not written at all. Nothing
// is written before every check has passed, so a rejected object stays
// byte for byte as it was.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "elf/elf.h"
#include "support/support.h"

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

constexpr unsigned char elf_magic[4] = {0x7f, 'E', 'L', 'F'};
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

// The required current values, in the order they are checked: the
// object's value, the wanted one and the message for a mismatch.
bool matches_request(const char* name, const header_image& h, const edit_request& request, class_rule& classes) {
  int cls = h.ident(ei_class);
  int want_class = classes.wanted(h.e_machine);
  if (want_class != elfclass_either && cls != want_class) {
    error(_("%s: Unmatched input EI_CLASS: %d is not %d\n"), name, cls, want_class);
    return false;
  }
  if (request.new_class != elfclass_either && cls != request.new_class) {
    error(_("%s: Unmatched output EI_CLASS: %d is not %d\n"), name, cls, request.new_class);
    return false;
  }
  if (request.want_machine && h.e_machine != *request.want_machine) {
    error(_("%s: Unmatched e_machine: %d is not %d\n"), name, h.e_machine, *request.want_machine);
    return false;
  }
  if (request.want_type && h.e_type != *request.want_type) {
    error(_("%s: Unmatched e_type: %d is not %d\n"), name, h.e_type, *request.want_type);
    return false;
  }
  if (request.want_osabi && h.ident(ei_osabi) != *request.want_osabi) {
    error(_("%s: Unmatched EI_OSABI: %d is not %d\n"), name, h.ident(ei_osabi), *request.want_osabi);
    return false;
  }
  if (request.want_abiversion && h.ident(ei_abiversion) != *request.want_abiversion) {
    error(_("%s: Unmatched EI_ABIVERSION: %d is not %d\n"), name, h.ident(ei_abiversion),
          *request.want_abiversion);
    return false;
  }
  return true;
}

// The header's bytes with the requested fields patched in.
void patch(unsigned char* raw, const header_image& h, const edit_request& request) {
  if (request.new_machine) h.put_field(raw, e_machine_field, *request.new_machine);
  if (request.new_type) h.put_field(raw, e_type_field, *request.new_type);
  if (request.new_osabi) raw[ei_osabi] = *request.new_osabi;
  if (request.new_abiversion) raw[ei_abiversion] = *request.new_abiversion;
}

}  // namespace

std::optional<header_image> read_object_header(const char* name, object_bytes object) {
  std::optional<header_image> h = read_elf_header(object);
  if (!h) {
    error(_("%s: Failed to read ELF header\n"), name);
    return std::nullopt;
  }
  if (h->ident(ei_version) != ev_current) {
    error(_("%s: Unsupported EI_VERSION: %d is not %d\n"), name, h->ident(ei_version), ev_current);
    return std::nullopt;
  }
  return h;
}

std::optional<header_image> edit_object(const char* name, object_bytes object, const edit_request& request,
                                        class_rule& classes) {
  std::optional<header_image> h = read_object_header(name, object);
  if (!h) return std::nullopt;

  // An object that already has the output machine is left alone entirely.
  if (request.new_machine && h->e_machine == *request.new_machine) return h;
  if (!matches_request(name, *h, request, classes)) return std::nullopt;

  // The image keeps the header as read; a copy is patched, and the bytes
  // from its first difference to its last are written. Only the bytes from
  // EI_OSABI to the end of e_machine can differ.
  unsigned char patched[ehdr64_size];
  std::memcpy(patched, h->raw, sizeof patched);
  patch(patched, *h, request);
  std::size_t from = ei_osabi, to = e_machine_field.offset32 + e_machine_field.width32;
  while (from < to && patched[from] == h->raw[from]) ++from;
  if (from == to) return h;
  while (patched[to - 1] == h->raw[to - 1]) --to;
  std::span<const unsigned char> now(patched + from, to - from), before(h->raw + from, to - from);
  if (!object.source.write_at(object.start + from, now, before)) {
    error(_("%s: Failed to update ELF header: %s\n"), name, std::strerror(errno));
    return std::nullopt;
  }
  return h;
}

bool close_edited_file(const char* name, file& edited, bool header_written) {
  if (edited.close() || !header_written) return true;
  error(_("%s: Failed to update ELF header: %s\n"), name, std::strerror(errno));
  return false;
}
