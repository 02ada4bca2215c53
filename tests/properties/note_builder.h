// Byte-exact fixtures for the x86 feature pass: the notes of a PT_NOTE
// segment, program-property notes and their properties, and a whole file of
// an ELF header, a program-header table and the segments' bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace notes {

using harness::bytes;

inline constexpr std::uint32_t pt_load = 1, pt_note = 4, pt_gnu_stack = 0x6474e551, pt_gnu_property = 0x6474e553;
inline constexpr std::uint32_t nt_gnu_build_id = 3, nt_gnu_property_type_0 = 5;
inline constexpr std::uint32_t x86_feature_1_and = 0xc0000002, x86_isa_1_needed = 0xc0008002;
inline constexpr std::uint32_t ibt = 1, shstk = 2, lam_u48 = 4, lam_u57 = 8;
inline constexpr std::uint32_t isa_baseline = 1, isa_v2 = 3, isa_v3 = 7, isa_v4 = 0xf;
// AArch64 objects (machine aarch64): the same pr_type range means other
// properties there.
inline constexpr std::uint16_t em_aarch64 = 183;
inline constexpr std::uint32_t aarch64_feature_1_and = 0xc0000000;
inline constexpr std::uint32_t bti = 1, pac = 2, gcs = 4;

// The bytes of one PT_NOTE segment, written note by note in one byte order.
// Every name and descriptor is padded to the segment's alignment (0 and 1:
// no padding), every property to `property_align`, the class's (8 for
// ELFCLASS64, 4 for ELFCLASS32); the padding is zero.
class NoteSegment {
 public:
  NoteSegment(std::uint64_t align, bool big_endian, std::uint64_t property_align)
      : align_(align), property_align_(property_align), big_(big_endian) {}

  // A complete note; n_namesz is name.size(), so a name that should end in
  // NUL must hold it ("GNU" plus '\0').
  NoteSegment& note(const std::string& name, std::uint32_t type, const bytes& desc);
  // Only the 12-byte header of a note, with sizes as given.
  NoteSegment& note_header(std::uint32_t namesz, std::uint32_t descsz, std::uint32_t type);

  // A program-property note: owner "GNU", type 5, holding the properties
  // added up to end_properties(), which sets n_descsz to their length or
  // to the given value.
  NoteSegment& begin_properties();
  NoteSegment& property(std::uint32_t type, const bytes& data);
  // Only the 8-byte header of a property, with pr_datasz as given.
  NoteSegment& property_header(std::uint32_t type, std::uint32_t datasz);
  // The x86 feature-1 AND property holding `value`.
  NoteSegment& x86_features(std::uint32_t value);
  // The x86 ISA-1 needed property holding `value`.
  NoteSegment& isa_needed(std::uint32_t value);
  // The AArch64 feature-1 AND property holding `value`.
  NoteSegment& aarch64_features(std::uint32_t value);
  NoteSegment& end_properties();
  NoteSegment& end_properties(std::uint32_t descsz);

  // Bytes as they are, without padding.
  NoteSegment& raw(const bytes& b);

  // A 4-byte number in the segment's byte order.
  bytes word(std::uint32_t value) const;

  const bytes& content() const { return content_; }
  std::uint64_t align() const { return align_; }
  // Offsets inside the segment of the values of x86_features().
  const std::vector<std::size_t>& feature_values() const { return values_; }
  // Offsets inside the segment of the values of isa_needed().
  const std::vector<std::size_t>& isa_values() const { return isa_values_; }
  // Offsets inside the segment of the values of aarch64_features().
  const std::vector<std::size_t>& aarch64_values() const { return aarch64_values_; }

 private:
  void put32(std::uint32_t value);
  void pad();
  void pad_property();

  std::uint64_t align_;
  std::uint64_t property_align_;
  bool big_;
  bytes content_;
  std::vector<std::size_t> values_;
  std::vector<std::size_t> isa_values_;
  std::vector<std::size_t> aarch64_values_;
  std::size_t descsz_at_ = 0, desc_start_ = 0;
};

// Program-header values that differ from where the builder put the bytes.
struct HeaderOverride {
  std::optional<std::uint64_t> p_offset = std::nullopt;
  std::optional<std::uint64_t> p_filesz = std::nullopt;
  std::optional<std::uint64_t> p_align = std::nullopt;
};

// A built file and where its x86 feature values lie.
struct Built {
  bytes file;
  std::vector<std::size_t> feature_values;  // file offsets, in table order
  std::vector<std::size_t> isa_values;      // the same for the ISA-needed values
  std::vector<std::size_t> aarch64_values;  // the same for the AArch64 feature values
};

// An ELF header, then the program-header table (at e_phoff = the header's
// size, in the class's layout), then each segment's bytes at the next
// 8-byte boundary. Gaps are filled with 0xee and 16 bytes of 0xdd follow
// the last segment, so a walk that strays outside a segment meets bytes
// that are no valid note.
class NoteFile {
 public:
  explicit NoteFile(harness::ElfBuilder header) : header_(header) {}

  NoteFile& add(const NoteSegment& segment, std::uint32_t p_type = pt_note, HeaderOverride o = {});
  // A program header with the values given and no bytes behind it.
  NoteFile& add_header(std::uint32_t p_type, std::uint64_t p_offset, std::uint64_t p_filesz, std::uint64_t p_align);
  // An entry of type `p_type` that covers the bytes of entry `index`
  // (its offset, size and alignment), as a linker lays out PT_NOTE and
  // PT_GNU_PROPERTY.
  NoteFile& cover(std::size_t index, std::uint32_t p_type) {
    entries_.push_back({p_type, std::nullopt, {}, index});
    return *this;
  }
  // Places the last segment's bytes so that they end the file at a page
  // boundary, with nothing behind them: a read past the segment's end
  // then finds no bytes at all.
  NoteFile& end_at_page_boundary() {
    page_end_ = true;
    return *this;
  }

  Built build() const;

 private:
  struct entry {
    std::uint32_t p_type;
    std::optional<NoteSegment> segment;
    HeaderOverride values;
    std::optional<std::size_t> covers = std::nullopt;
  };
  harness::ElfBuilder header_;
  std::vector<entry> entries_;
  bool page_end_ = false;
};

// The four ways to lay out an x86 object, class and byte order, each also
// with its last segment ending the file at a page boundary. The machine is
// EM_386 for ELFCLASS32 and EM_X86_64 for ELFCLASS64, and the notes are
// aligned as the system's linker aligns them for the class.
struct Layout {
  const char* name;
  bool is_64;
  bool big_endian;
  bool page_end = false;

  harness::ElfBuilder header() const;
  NoteFile file() const {
    NoteFile f(header());
    if (page_end) f.end_at_page_boundary();
    return f;
  }
  std::uint64_t note_align() const { return is_64 ? 8 : 4; }
  NoteSegment segment() const { return NoteSegment(note_align(), big_endian, note_align()); }
  // A segment of another alignment; its properties are padded for the class.
  NoteSegment segment(std::uint64_t align) const { return NoteSegment(align, big_endian, note_align()); }
  std::size_t phdr_size() const { return is_64 ? 56 : 32; }
};

inline void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

inline constexpr Layout layouts[] = {
    {"Elf32Lsb", false, false},
    {"Elf32Msb", false, true},
    {"Elf64Lsb", true, false},
    {"Elf64Msb", true, true},
    {"Elf32LsbAtPageEnd", false, false, true},
    {"Elf32MsbAtPageEnd", false, true, true},
    {"Elf64LsbAtPageEnd", true, false, true},
    {"Elf64MsbAtPageEnd", true, true, true},
};

inline constexpr std::uint32_t sht_note = 7, sht_progbits = 1;

// A relocatable object: the ELF header, then each section's bytes at the
// next 8-byte boundary, then the section-header table (a null entry, then
// one entry per section), 16 bytes of 0xdd behind it. Where the ISA
// values of the sections lie, in file offsets.
struct Relocatable {
  bytes file;
  std::vector<std::size_t> isa_values;
  std::vector<std::size_t> feature_values;
};

struct Section {
  NoteSegment notes;
  std::uint32_t type = sht_note;
};

Relocatable relocatable(const Layout& l, const std::vector<Section>& sections, std::uint16_t machine = 0);

// What one run of the tool did to a file named "obj" in a scratch directory.
struct Outcome {
  int status = -1;
  std::string out, err;
  bytes after;
};

Outcome run_on(const bytes& file, std::vector<std::string> args);

// --show run on `content` as the file "obj", with the line readelf's
// reading of the same file makes, and the file as the run left it.
struct ShownRun {
  harness::run_result result;
  std::string readelf_line;
  bytes after;
};
ShownRun show_beside_readelf(const bytes& content);

// `before` with the 4-byte value at `offset` replaced.
bytes with_value(bytes before, std::size_t offset, std::uint32_t value, bool big_endian);

// A named file, built for one layout. The tables of such files are run
// through the tool and, in-process, through the lookup and the edit; each
// table lives next to the test that runs it through the tool.
struct FileCase {
  std::string name;
  std::function<Built(const Layout&)> build;
};

inline void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// Files whose first x86 feature-1 AND property holds shstk.
std::vector<FileCase> found_cases();
// Files with nothing to change and nothing to report.
std::vector<FileCase> quiet_cases();
// Files with a PT_NOTE segment that the walk finds invalid.
std::vector<FileCase> invalid_segment_cases();
// Files whose program-header table runs past their end.
std::vector<FileCase> table_past_end_cases();

}  // namespace notes
