// The ELF file header: the edit request it is checked against, the image of
// a header read, the byte-order accessors, and edit_object, the only code
// of the tool that changes an ELF header.
#pragma once

#include <cstdint>
#include <limits>

#include "support/support.h"

// ELF constants the tool works with (the standard values).
inline constexpr int ei_class = 4, ei_data = 5, ei_version = 6, ei_osabi = 7, ei_abiversion = 8;
inline constexpr int elfclass32 = 1, elfclass64 = 2, elfclass_either = 3;
inline constexpr int elfdata2msb = 2;
inline constexpr int et_rel = 1, et_exec = 2, et_dyn = 3;
inline constexpr int em_386 = 3, em_iamcu = 6, em_x86_64 = 62, em_l1om = 180, em_k1om = 181;
inline constexpr int ehdr32_size = 52, ehdr64_size = 64;

// What the command line asks for. -1 means "any" for the wanted values and
// "leave unchanged" for the new ones.
struct edit_request {
  std::int32_t want_machine = -1;
  std::int32_t new_machine = -1;
  std::int32_t want_type = -1;
  std::int32_t new_type = -1;
  std::int32_t want_osabi = -1;
  std::int32_t new_osabi = -1;
  std::int32_t want_abiversion = -1;
  std::int32_t new_abiversion = -1;
  std::int32_t want_class = -1;  // -1 until known; then 1, 2 or 3 (either)
  std::int32_t new_class = elfclass_either;
  std::uint32_t features_on = 0;
  std::uint32_t features_off = 0;
};

// The ELF class objects of a machine may have: 1 or 2, or 3 for either.
int class_for_machine(int machine);

// Byte-order accessors for unsigned numbers of 1 to 8 bytes.
using uint_reader = std::uint64_t (*)(const unsigned char* bytes, int width);
using uint_writer = void (*)(unsigned char* bytes, std::uint64_t value, int width);
std::uint64_t read_uint_le(const unsigned char* bytes, int width);
std::uint64_t read_uint_be(const unsigned char* bytes, int width);
void write_uint_le(unsigned char* bytes, std::uint64_t value, int width);
void write_uint_be(unsigned char* bytes, std::uint64_t value, int width);

// The header of the object edit_object read last, raw and decoded, with the
// accessors of its byte order. The decoded fields keep the values read from
// the file; only the raw copy is patched.
struct header_image {
  unsigned char e_ident[16] = {};
  unsigned char raw32[ehdr32_size] = {};
  unsigned char raw64[ehdr64_size] = {};
  std::uint16_t e_type = 0;
  std::uint16_t e_machine = 0;
  std::uint32_t e_version = 0;
  std::uint64_t e_entry = 0, e_phoff = 0, e_shoff = 0;
  std::uint32_t e_flags = 0;
  std::uint32_t e_ehsize = 0, e_phentsize = 0, e_phnum = 0, e_shentsize = 0, e_shnum = 0, e_shstrndx = 0;
  uint_reader read_uint = read_uint_le;
  uint_writer write_uint = write_uint_le;

  bool is_64() const { return e_ident[ei_class] == elfclass64; }
  // The size of the whole file header of the object's class.
  int size() const { return is_64() ? ehdr64_size : ehdr32_size; }
};

inline constexpr std::uint64_t unlimited_size = std::numeric_limits<std::uint64_t>::max();

// Where an object's bytes are: a file, the offset of the object's first
// byte in it, and how many bytes the object has (an archive member's size,
// or unlimited_size for a whole file). Nothing is read or written past them.
struct object_bytes {
  file& source;
  std::uint64_t start = 0;
  std::uint64_t available = unlimited_size;
};

// Reads the ELF header of `object` into `header`; false when the object is
// no ELF object whose header can be read whole.
bool read_elf_header(object_bytes object, header_image& header);

// Reads the header of an object the tool works on: one whose header can be
// read whole and whose EI_VERSION is 1 (EV_CURRENT). Returns 0, or 1 after
// reporting which of the two it is not. The edit and --show start here, so
// both refuse the same objects with the same messages.
int read_object_header(const char* name, object_bytes object, header_image& header);

// Checks the ELF header of `object` against the request and writes the
// requested fields back in place. The header is left in `header` as read
// (the decoded fields keep the file's old values). When --input-mach was
// not given, the first object that reaches the class check fixes
// request.want_class for the rest of the run. Returns 0 when the object was
// accepted, 1 after a reported failure.
int edit_object(const char* name, object_bytes object, edit_request& request, header_image& header);
