// The ELF layout and the header edit: the constants and field tables the
// tool works with, the byte-order accessors, the edit request and the class
// rule it is checked against, the image of one object's header, the
// program-header table, and edit_object, the only code of the tool that
// changes an ELF header.
//
// Results follow support.h: false or an empty optional after a failure
// that the routine has reported itself.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <span>
#include <limits>
#include <optional>
#include <vector>

#include "support/support.h"

namespace hdrmend {

// The first four bytes of every ELF object.
inline constexpr unsigned char elf_magic[4] = {0x7f, 'E', 'L', 'F'};
// The identification bytes, and the values of them the tool acts on.
inline constexpr int ei_class = 4, ei_data = 5, ei_version = 6, ei_osabi = 7, ei_abiversion = 8;
inline constexpr int elfclass32 = 1, elfclass64 = 2;
// Not an ELF value: "either class" in the class rule.
inline constexpr int elfclass_either = 3;
inline constexpr int elfdata2msb = 2;
inline constexpr int ev_current = 1;
inline constexpr int et_rel = 1, et_exec = 2, et_dyn = 3;
inline constexpr int em_386 = 3, em_iamcu = 6, em_x86_64 = 62, em_l1om = 180, em_k1om = 181;
inline constexpr int em_aarch64 = 183;
inline constexpr int ehdr32_size = 52, ehdr64_size = 64;

// Program headers, section headers and notes.
inline constexpr std::uint32_t pt_note = 4;
// The segment that holds the program-property note the loader reads.
inline constexpr std::uint32_t pt_gnu_property = 0x6474e553;
inline constexpr std::uint32_t sht_note = 7;
inline constexpr std::uint32_t nt_gnu_property_type_0 = 5;
// The owner name of program-property notes, with its NUL.
inline constexpr unsigned char gnu_owner[4] = {'G', 'N', 'U', '\0'};

// Every program property the tool works with holds a 32-bit value.
inline constexpr std::uint32_t property_value_size = 4;

// The x86 properties the tool reads and writes, each bit a feature or an
// ISA level.
inline constexpr std::uint32_t gnu_property_x86_feature_1_and = 0xc0000002;
inline constexpr std::uint32_t x86_feature_ibt = 1, x86_feature_shstk = 2, x86_feature_lam_u48 = 4,
                               x86_feature_lam_u57 = 8;
// The ISA levels an object needs, one bit each (x86-64-baseline to -v4).
inline constexpr std::uint32_t gnu_property_x86_isa_1_needed = 0xc0008002;
inline constexpr std::uint32_t x86_isa_baseline = 1, x86_isa_v2 = 2, x86_isa_v3 = 4, x86_isa_v4 = 8;
// The ISA levels the object's code uses, the same bits as the needed ones;
// the assembler records them, the linker ORs them.
inline constexpr std::uint32_t gnu_property_x86_isa_1_used = 0xc0010002;
// The x86 features the object's code needs and those it uses, one bit each
// (the registers and state it touches: x87, MMX, XMM to ZMM, the FXSR and
// XSAVE state, TMM tiles, mask registers).
inline constexpr std::uint32_t gnu_property_x86_feature_2_needed = 0xc0008001;
inline constexpr std::uint32_t gnu_property_x86_feature_2_used = 0xc0010001;
inline constexpr std::uint32_t x86_feature_2_x86 = 1u << 0, x86_feature_2_x87 = 1u << 1, x86_feature_2_mmx = 1u << 2,
                               x86_feature_2_xmm = 1u << 3, x86_feature_2_ymm = 1u << 4, x86_feature_2_zmm = 1u << 5,
                               x86_feature_2_fxsr = 1u << 6, x86_feature_2_xsave = 1u << 7,
                               x86_feature_2_xsaveopt = 1u << 8, x86_feature_2_xsavec = 1u << 9,
                               x86_feature_2_tmm = 1u << 10, x86_feature_2_mask = 1u << 11;

// The AArch64 feature-1 AND property: the branch protection an object was
// built for, one bit each (branch target identification, pointer
// authentication, the guarded control stack).
inline constexpr std::uint32_t gnu_property_aarch64_feature_1_and = 0xc0000000;
inline constexpr std::uint32_t aarch64_feature_bti = 1, aarch64_feature_pac = 2, aarch64_feature_gcs = 4;

// The ELF class objects of a machine may have: 1 or 2, or 3 for either.
int class_for_machine(int machine);

// Where a field lies in a record of each class (the file header, a
// program header): its offset and width in bytes.
struct field_layout {
  std::uint8_t offset32, width32, offset64, width64;
};

// The fields of the file header the tool reads or writes.
inline constexpr field_layout e_type_field{16, 2, 16, 2};
inline constexpr field_layout e_machine_field{18, 2, 18, 2};
inline constexpr field_layout e_phoff_field{28, 4, 32, 8};
inline constexpr field_layout e_phnum_field{44, 2, 56, 2};
inline constexpr field_layout e_shoff_field{32, 4, 40, 8};
inline constexpr field_layout e_shnum_field{48, 2, 60, 2};

// One row of a keyword table: a value's name on the command line and in
// the lines the tool prints.
struct keyword {
  const char* text;
  std::uint32_t value;
  bool alias = false;  // accepted, never shown: the value has another keyword
  // Named in the usage text and the manual's lists: every keyword but an
  // alias, unless the row says otherwise (the completion offers every
  // keyword, aliases too).
  bool listed = !alias;
};
using keyword_table = std::span<const keyword>;

// The usage text, the completion and the manual list the keywords of each
// table in its order.
inline constexpr keyword machine_keywords[] = {
    {"none", 0}, {"i386", em_386}, {"iamcu", em_iamcu}, {"l1om", em_l1om},
    {"k1om", em_k1om}, {"x86_64", em_x86_64}, {"x86-64", em_x86_64, true},
    // Shown for AArch64 objects and accepted wherever a machine goes; the
    // usage line of the machine options keeps the list it has always had.
    {"aarch64", em_aarch64, false, false},
};
inline constexpr keyword type_keywords[] = {
    {"none", 0}, {"rel", et_rel}, {"exec", et_exec}, {"dyn", et_dyn},
};
// The vendor's own name for 3 is listed beside the one --show prints.
inline constexpr keyword osabi_keywords[] = {
    {"none", 0},     {"HPUX", 1},   {"NetBSD", 2},   {"Varlo", 3, true, true}, {"Linux", 3}, {"Solaris", 6},
    {"AIX", 7},      {"Irix", 8},   {"FreeBSD", 9},  {"TRU64", 10},  {"Modesto", 11}, {"OpenBSD", 12},
    {"OpenVMS", 13}, {"NSK", 14},   {"AROS", 15},    {"FenixOS", 16},
};

// The header fields the tool checks and writes, one row each, in the
// order the checks run and the --show line names them:
//   where      the field's bytes in the file header
//   keywords   the names its options accept and --show prints (none: a
//              number only); `largest` bounds the numbers accepted
//   unknown    the message for an option value that names no value
//   unmatched  the message for an object whose field is not the one
//              --input-* requires: name, the object's value, the wanted one
//   label      the word before the value in a --show line
struct header_field {
  field_layout where;
  keyword_table keywords;
  std::uint32_t largest;
  lazy_message unknown;
  lazy_message unmatched;
  const char* label;
};

// The fields by row: header_fields[field_machine] and so on.
enum field_id : std::size_t { field_machine, field_type, field_osabi, field_abiversion };
inline constexpr field_layout ei_osabi_field{ei_osabi, 1, ei_osabi, 1};
inline constexpr field_layout ei_abiversion_field{ei_abiversion, 1, ei_abiversion, 1};
inline constexpr header_field header_fields[] = {
    {e_machine_field, machine_keywords, 0xffff, [] { return _("Unknown machine type: %s\n"); },
     [] { return _("%s: Unmatched e_machine: %d is not %d\n"); }, "machine"},
    {e_type_field, type_keywords, 0xffff, [] { return _("Unknown type: %s\n"); },
     [] { return _("%s: Unmatched e_type: %d is not %d\n"); }, "type"},
    {ei_osabi_field, osabi_keywords, 0xff, [] { return _("Unknown OSABI: %s\n"); },
     [] { return _("%s: Unmatched EI_OSABI: %d is not %d\n"); }, "osabi"},
    {ei_abiversion_field, {}, 0xff, [] { return _("Invalid ABIVERSION: %s\n"); },
     [] { return _("%s: Unmatched EI_ABIVERSION: %d is not %d\n"); }, "abiversion"},
};
inline constexpr std::size_t header_field_count = std::size(header_fields);

// What the command line asks of the header: for each field a value the
// object must already have and a value to write, each empty when not given.
struct field_request {
  std::optional<std::uint32_t> wanted, written;
};
struct header_request {
  std::array<field_request, header_field_count> fields;
  // The class --input-mach implies; the run's class_rule starts from it.
  std::optional<int> want_class;
  // The class --output-mach's machine may have.
  int new_class = elfclass_either;

  bool changes_anything() const {
    for (const field_request& f : fields)
      if (f.written) return true;
    return false;
  }
};

// The class rule of a run, which serves machine conversions: objects must
// have the class of --input-mach's machine or, without it, in a run that
// writes a machine (--output-mach), the class of the first object that
// reaches the class check; once fixed it holds for every later object, in
// any operand. A run that writes no machine takes its class from
// --input-mach alone: no object's class depends on the objects before it.
class class_rule {
 public:
  explicit class_rule(const header_request& request)
      : wanted_(request.want_class), from_first_object_(request.fields[field_machine].written.has_value()) {}
  // The class an object of `machine` must have, fixing it when still open
  // and the run writes a machine.
  int wanted(int machine) {
    if (!wanted_) {
      if (!from_first_object_) return elfclass_either;
      wanted_ = class_for_machine(machine);
    }
    return *wanted_;
  }
  // The class fixed so far; none while still open.
  std::optional<int> fixed() const { return wanted_; }

 private:
  std::optional<int> wanted_;
  bool from_first_object_;
};

// Byte-order accessors for unsigned numbers of 1 to 8 bytes.
using uint_reader = std::uint64_t (*)(const unsigned char* bytes, int width);
using uint_writer = void (*)(unsigned char* bytes, std::uint64_t value, int width);
std::uint64_t read_uint_le(const unsigned char* bytes, int width);
std::uint64_t read_uint_be(const unsigned char* bytes, int width);
void write_uint_le(unsigned char* bytes, std::uint64_t value, int width);
void write_uint_be(unsigned char* bytes, std::uint64_t value, int width);

// The header of one object, raw and decoded, with the accessors of its
// byte order. The decoded fields are those the tool reads.
struct header_image {
  // The whole file header as read: size() bytes of it, e_ident first.
  unsigned char raw[ehdr64_size] = {};
  std::uint16_t e_type = 0;
  std::uint16_t e_machine = 0;
  std::uint64_t e_phoff = 0;
  std::uint16_t e_phnum = 0;
  std::uint64_t e_shoff = 0;
  std::uint16_t e_shnum = 0;
  uint_reader read_uint = read_uint_le;
  uint_writer write_uint = write_uint_le;

  int ident(int index) const { return raw[index]; }
  bool is_64() const { return raw[ei_class] == elfclass64; }
  // The size of the whole file header of the object's class.
  int size() const { return is_64() ? ehdr64_size : ehdr32_size; }

  // The value of one of the header fields the tool checks and writes.
  std::uint32_t value(const header_field& f) const { return static_cast<std::uint32_t>(field(raw, f.where)); }

  // A field of a record of this object's class and byte order.
  std::uint64_t field(const unsigned char* record, field_layout f) const {
    return is_64() ? read_uint(record + f.offset64, f.width64) : read_uint(record + f.offset32, f.width32);
  }
  void put_field(unsigned char* record, field_layout f, std::uint64_t value) const {
    if (is_64())
      write_uint(record + f.offset64, value, f.width64);
    else
      write_uint(record + f.offset32, value, f.width32);
  }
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

// Reads the header of an object the tool works on: one whose header can be
// read whole and whose EI_VERSION is 1 (EV_CURRENT); reports which of the
// two it is not. The edit and --show start here, so both refuse the same
// objects with the same messages.
std::optional<header_image> read_object_header(shown_name name, object_bytes object,
                                               const reporter& report = reporter::printing);

// Checks the ELF header of `object` against the request and the run's
// class rule and writes the requested fields in place: each field whose
// bytes differ from the file's on its own (fields that touch, in one
// write), and nothing when the object already holds every value. Returns
// the header as read (its decoded fields the file's old values) when the
// object was accepted, none after a reported failure.
std::optional<header_image> edit_object(shown_name name, object_bytes object, const header_request& request,
                                        class_rule& classes);

// Closes a file that an edit may have written into. A failing close can
// still lose the written bytes on some file systems, so after a header was
// written (`header_written`) it is reported as a failed update of `name`.
// A feature value written on its own has had its write checked, and its
// close is not judged.
bool close_edited_file(const char* name, file& edited, bool header_written);

// One entry of a program-header or a section-header table, as far as the
// tool reads it: the region of the object it describes, every field
// widened to the ELFCLASS64 width (p_type or sh_type, p_offset or
// sh_offset, p_filesz or sh_size, p_align or sh_addralign).
struct region_entry {
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t align = 0;
};

// Where those four fields lie in an entry of one table, and the entry size
// of each class.
struct entry_layout {
  field_layout type, offset, size, align;
  std::uint8_t stride32, stride64;
};

// A table entry decoded with `layout`, in the byte order of `header`.
region_entry decode_entry(const header_image& header, const unsigned char* entry, const entry_layout& layout);

// What a walk of a table is handed, entry by entry; it returns false to
// end the walk.
using entry_visitor = std::function<bool(const region_entry& entry)>;

// Hands the e_phnum entries at e_phoff of `object`, whose size is
// `object_size` (offsets in the table count from object.start), to `visit`
// in table order until it returns false. The whole table is checked
// against the object's size before an entry is read; reports a table that
// does not lie inside the object under `name`, and one that cannot be read
// with `unreadable` (name, reason), the message of what the caller reads it
// for (after the entries before the fault were visited). The table is read
// through a window of file_region::table_window_size: a table of up to that size
// costs one read, a larger one no buffer of its size. An empty table is
// always there, without a read.
bool for_each_program_header(shown_name name, object_bytes object, std::uint64_t object_size,
                             const header_image& header, lazy_message unreadable, const reporter& report,
                             const entry_visitor& visit);

// The bytes an object has: its `available` bytes, or fewer when its file
// ends before them. None when the file's status cannot be had, reported.
std::optional<std::uint64_t> object_size(shown_name name, object_bytes object, const reporter& report);

// Hands the entries of the section-header table of `object`, whose size
// is `object_size`, to `visit` in table order until it returns false. The
// table lies at e_shoff and has e_shnum entries, or, when e_shnum is 0,
// as many as section 0's sh_size says; none when e_shoff is 0. Reports a
// table that does not lie inside the object under `name`, and one that
// cannot be read with `unreadable` (name, reason), as
// for_each_program_header does (after the entries before the fault were
// visited). The table is read through a window: no buffer is sized by its
// count.
bool for_each_section_header(shown_name name, object_bytes object, std::uint64_t object_size,
                             const header_image& header, lazy_message unreadable, const reporter& report,
                             const entry_visitor& visit);

}  // namespace hdrmend
