// The promise users care about most, checked in one place for the tests
// that run the built tool and for the fuzz targets:
//
//   after a run no file has changed its size, and the only bytes that may
//   differ are bytes 7, 8 and 16 to 19 at the start of an object the run
//   accepted (each holding its old value or the requested one) and, in a
//   plain file whose property pass may write, up to two 4-byte feature
//   values inside PT_NOTE or PT_GNU_PROPERTY segments (the loader's copy
//   and one kept in step with it), alike and updated by the request's masks
//   from their own old value or from one PT_GNU_PROPERTY leads to, and up
//   to two 4-byte x86 ISA-needed values there, set to the requested level;
//   and in
//   a relocatable object, plain or a member, any of its ISA-needed values
//   set to that level.
//
// Which objects a run accepted is for the caller to say (from the
// diagnostics of a run, or from the writes a fuzz target saw); this code
// only judges the bytes. It needs nothing but the standard library.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace changed_bytes {

using byte_span = std::span<const unsigned char>;

// The fields a request sets (none given: the field stays), the feature
// bits it turns on and off and the ISA level it sets.
struct request {
  std::optional<std::uint8_t> osabi, abiversion;
  std::optional<std::uint16_t> type, machine;
  std::uint32_t features_on = 0, features_off = 0;
  std::optional<std::uint32_t> isa_needed;
};

// An object whose header the run may have changed: bytes [start, end) of
// the file.
struct object {
  std::uint64_t start = 0, end = 0;
};

// A 4-byte x86 ISA-1 needed value of a relocatable object, which a run
// that sets a level may set: its file offset and the object's byte order.
struct isa_value {
  std::uint64_t offset = 0;
  bool big_endian = false;
};

// Every x86 ISA-1 needed value in the SHT_NOTE sections of the relocatable
// i386 or x86-64 object at [o.start, o.end) of `f`, as this reader finds
// them on its own: in every note section of the section-header table that
// lies inside the object, in every program-property note, every instance.
// None for any other object.
std::vector<isa_value> relocatable_isa_values(byte_span f, object o);

// Checks one file. Returns an empty string when `after` keeps to the
// promise, otherwise what broke it (the first byte that may not differ).
// Besides the header bytes and the property values of a plain program,
// the ISA values in `isa_values` may hold the request's level, each as a
// whole.
std::string check_file(byte_span before, byte_span after, const std::vector<object>& accepted,
                       bool feature_pass, const request& r, const std::vector<isa_value>& isa_values = {});

// Whether [at, at + 4) lies inside a PT_NOTE or PT_GNU_PROPERTY segment as
// the program headers of the plain ELF file `f` declare it.
bool inside_note(byte_span f, std::uint64_t at);

}  // namespace changed_bytes
