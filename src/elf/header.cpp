// The ELF header check and update.
//
// An ELF object starts with a 16-byte identification (magic, class, data
// encoding, version, OS/ABI, ABI version, padding) followed by the rest of
// the file header: 36 more bytes for ELFCLASS32, 48 for ELFCLASS64. Every
// field wider than a byte is in the byte order EI_DATA names.
//
// The check reads that header (with one read of as many bytes as the
// larger header has, never past the object's end), compares it with the
// request and, if everything matches, writes the whole header back with
// e_machine, e_type, EI_OSABI and EI_ABIVERSION patched. Nothing is written before every check
// has passed, so a rejected object stays byte for byte as it was.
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

// Where each decoded field lives in the two header layouts.
struct header_field {
  std::uint8_t offset32, width32, offset64, width64;
};

enum field_index { f_type, f_machine, f_version, f_entry, f_phoff, f_shoff, f_flags,
                   f_ehsize, f_phentsize, f_phnum, f_shentsize, f_shnum, f_shstrndx, field_count };

constexpr header_field header_layout[field_count] = {
    {16, 2, 16, 2}, {18, 2, 18, 2}, {20, 4, 20, 4}, {24, 4, 24, 8}, {28, 4, 32, 8},
    {32, 4, 40, 8}, {36, 4, 48, 4}, {40, 2, 52, 2}, {42, 2, 54, 2}, {44, 2, 56, 2},
    {46, 2, 58, 2}, {48, 2, 60, 2}, {50, 2, 62, 2},
};

constexpr unsigned char elf_magic[4] = {0x7f, 'E', 'L', 'F'};

unsigned char* raw_header(header_image& h) { return h.is_64() ? h.raw64 : h.raw32; }

// Decodes the raw header with the accessor of its byte order.
void decode(header_image& h) {
  const unsigned char* raw = raw_header(h);
  auto field = [&](field_index i) {
    const header_field& f = header_layout[i];
    return h.is_64() ? h.read_uint(raw + f.offset64, f.width64) : h.read_uint(raw + f.offset32, f.width32);
  };
  h.e_type = static_cast<std::uint16_t>(field(f_type));
  h.e_machine = static_cast<std::uint16_t>(field(f_machine));
  h.e_version = static_cast<std::uint32_t>(field(f_version));
  h.e_entry = field(f_entry);
  h.e_phoff = field(f_phoff);
  h.e_shoff = field(f_shoff);
  h.e_flags = static_cast<std::uint32_t>(field(f_flags));
  h.e_ehsize = static_cast<std::uint32_t>(field(f_ehsize));
  h.e_phentsize = static_cast<std::uint32_t>(field(f_phentsize));
  h.e_phnum = static_cast<std::uint32_t>(field(f_phnum));
  h.e_shentsize = static_cast<std::uint32_t>(field(f_shentsize));
  h.e_shnum = static_cast<std::uint32_t>(field(f_shnum));
  h.e_shstrndx = static_cast<std::uint32_t>(field(f_shstrndx));
}

}  // namespace

// One read of as many bytes as the larger header has (fewer when the
// object is shorter): the identification and the rest of the header.
bool read_elf_header(object_bytes object, header_image& h) {
  unsigned char bytes[ehdr64_size];
  auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(object.available, sizeof bytes));
  std::size_t got = object.source.read_at(object.start, std::span(bytes, wanted)).got;
  if (got < sizeof h.e_ident) return false;
  std::memcpy(h.e_ident, bytes, sizeof h.e_ident);
  if (std::memcmp(h.e_ident, elf_magic, sizeof elf_magic) != 0) return false;

  bool big_endian = h.e_ident[ei_data] == elfdata2msb;
  h.read_uint = big_endian ? read_uint_be : read_uint_le;
  h.write_uint = big_endian ? write_uint_be : write_uint_le;

  int cls = h.e_ident[ei_class];
  if (cls != elfclass32 && cls != elfclass64) return false;
  auto size = static_cast<std::size_t>(h.size());
  if (got < size) return false;
  std::memcpy(raw_header(h), bytes, size);
  decode(h);
  return true;
}

namespace {

// The required current values, in the order they are checked: the
// object's value, the wanted one and the message for a mismatch.
bool matches_request(const char* name, const header_image& h, const edit_request& request) {
  int cls = h.e_ident[ei_class];
  if (request.want_class != elfclass_either && cls != request.want_class) {
    error(_("%s: Unmatched input EI_CLASS: %d is not %d\n"), name, cls, request.want_class);
    return false;
  }
  if (request.new_class != elfclass_either && cls != request.new_class) {
    error(_("%s: Unmatched output EI_CLASS: %d is not %d\n"), name, cls, request.new_class);
    return false;
  }
  if (request.want_machine != -1 && h.e_machine != request.want_machine) {
    error(_("%s: Unmatched e_machine: %d is not %d\n"), name, h.e_machine, request.want_machine);
    return false;
  }
  if (request.want_type != -1 && h.e_type != request.want_type) {
    error(_("%s: Unmatched e_type: %d is not %d\n"), name, h.e_type, request.want_type);
    return false;
  }
  if (request.want_osabi != -1 && h.e_ident[ei_osabi] != request.want_osabi) {
    error(_("%s: Unmatched EI_OSABI: %d is not %d\n"), name, h.e_ident[ei_osabi], request.want_osabi);
    return false;
  }
  if (request.want_abiversion != -1 && h.e_ident[ei_abiversion] != request.want_abiversion) {
    error(_("%s: Unmatched EI_ABIVERSION: %d is not %d\n"), name, h.e_ident[ei_abiversion],
          request.want_abiversion);
    return false;
  }
  return true;
}

void patch(header_image& h, const edit_request& request) {
  unsigned char* raw = raw_header(h);
  if (request.new_machine != -1) h.write_uint(raw + 18, static_cast<std::uint64_t>(request.new_machine), 2);
  if (request.new_type != -1) h.write_uint(raw + 16, static_cast<std::uint64_t>(request.new_type), 2);
  if (request.new_osabi != -1) raw[ei_osabi] = static_cast<unsigned char>(request.new_osabi);
  if (request.new_abiversion != -1) raw[ei_abiversion] = static_cast<unsigned char>(request.new_abiversion);
}

}  // namespace

int read_object_header(const char* name, object_bytes object, header_image& h) {
  if (!read_elf_header(object, h)) {
    error(_("%s: Failed to read ELF header\n"), name);
    return 1;
  }
  if (h.e_ident[ei_version] != 1) {
    error(_("%s: Unsupported EI_VERSION: %d is not %d\n"), name, h.e_ident[ei_version], 1);
    return 1;
  }
  return 0;
}

int edit_object(const char* name, object_bytes object, edit_request& request, header_image& h) {
  if (read_object_header(name, object, h) != 0) return 1;

  // An object that already has the output machine is left alone entirely.
  if (request.new_machine != -1 && h.e_machine == request.new_machine) return 0;

  if (request.want_class == -1) request.want_class = class_for_machine(h.e_machine);
  if (!matches_request(name, h, request)) return 1;

  // The decoded fields keep the old values; only the raw header is patched.
  patch(h, request);
  auto size = static_cast<std::size_t>(h.size());
  if (!object.source.write_at(object.start, std::span<const unsigned char>(raw_header(h), size))) {
    error(_("%s: Failed to update ELF header: %s\n"), name, std::strerror(errno));
    return 1;
  }
  return 0;
}
