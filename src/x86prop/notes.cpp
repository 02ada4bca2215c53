// Notes and program properties.
//
// A PT_NOTE segment is a sequence of notes, each laid out as
//
//   offset 0   n_namesz   4 bytes: length of the owner name, NUL included
//          4   n_descsz   4 bytes: length of the descriptor
//          8   n_type     4 bytes
//         12   name       n_namesz bytes
//   desc_off   descriptor n_descsz bytes, desc_off = 12 + n_namesz aligned up
//   next note             at desc_off + n_descsz aligned up
//
// where "aligned up" is to the segment's own p_align (0 and 1 both mean no
// alignment). The program-property note has the owner "GNU" (n_namesz 4) and
// n_type 5 (NT_GNU_PROPERTY_TYPE_0); its descriptor is a sequence of
// properties, each
//
//   offset 0   pr_type    4 bytes
//          4   pr_datasz  4 bytes
//          8   pr_data    pr_datasz bytes
//   next property         at 8 + pr_datasz aligned up
//
// The x86 feature-1 AND property (pr_type 0xc0000002) carries one 32-bit
// value whose bits are the features every part of the program supports.
//
// Every size comes from the file, so every offset below is relative to the
// segment or the descriptor, every sum is checked for wrapping, and every
// part is tested against the bytes that exist before it is read.
#include "x86prop/notes.h"

#include <bit>
#include <cstring>
#include <optional>

namespace {

constexpr std::uint32_t nt_gnu_property_type_0 = 5;
constexpr std::uint32_t gnu_property_x86_feature_1_and = 0xc0000002;
constexpr unsigned char gnu_owner[4] = {'G', 'N', 'U', '\0'};
constexpr std::uint64_t note_header_size = 12;
constexpr std::uint64_t property_header_size = 8;
constexpr std::uint64_t min_property_desc_size = 8;
constexpr std::uint32_t feature_value_size = 4;

std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// x rounded up to a multiple of `alignment`, a power of two.
std::optional<std::uint64_t> align_up(std::uint64_t x, std::uint64_t alignment) {
  std::optional<std::uint64_t> raised = add(x, alignment - 1);
  if (!raised) return std::nullopt;
  return *raised & ~(alignment - 1);
}

// base + (length aligned up), or nothing when either step wraps.
std::optional<std::uint64_t> advance(std::uint64_t base, std::uint64_t length, std::uint64_t alignment) {
  std::optional<std::uint64_t> step = align_up(length, alignment);
  if (!step) return std::nullopt;
  return add(base, *step);
}

// One note, with the offsets of its parts inside the segment.
struct note {
  std::uint32_t n_namesz, n_descsz, n_type;
  std::uint64_t name, desc, next;
};

class segment_walker {
 public:
  segment_walker(mutable_byte_view segment, std::uint64_t alignment, const header_image& header,
                 feature_change change)
      : segment_(segment), alignment_(alignment), header_(header), change_(change) {}

  note_walk walk() const {
    std::uint64_t p = 0;
    while (p < segment_.size()) {
      std::optional<note> n = note_at(p);
      if (!n) return note_walk::invalid;
      if (is_program_property(*n)) {
        note_walk result = walk_properties(*n);
        if (result != note_walk::not_found) return result;
      }
      p = n->next;
    }
    return note_walk::not_found;
  }

 private:
  std::uint32_t word(const unsigned char* at) const {
    return static_cast<std::uint32_t>(header_.read_uint(at, 4));
  }

  // The note at offset p, or nothing when its header, its name or a
  // non-empty descriptor does not lie inside the segment.
  std::optional<note> note_at(std::uint64_t p) const {
    if (!segment_.fits(p, note_header_size)) return std::nullopt;
    note n{};
    n.n_namesz = word(segment_.at(p));
    n.n_descsz = word(segment_.at(p + 4));
    n.n_type = word(segment_.at(p + 8));
    n.name = p + note_header_size;
    if (!segment_.fits(n.name, n.n_namesz)) return std::nullopt;
    // An empty descriptor's position is never used, so only its
    // arithmetic has to hold.
    std::optional<std::uint64_t> desc_off = align_up(note_header_size + n.n_namesz, alignment_);
    std::optional<std::uint64_t> desc = desc_off ? add(p, *desc_off) : std::nullopt;
    if (!desc || (n.n_descsz != 0 && !segment_.fits(*desc, n.n_descsz))) return std::nullopt;
    std::optional<std::uint64_t> note_size = add(*desc_off, n.n_descsz);
    std::optional<std::uint64_t> next = note_size ? advance(p, *note_size, alignment_) : std::nullopt;
    if (!next) return std::nullopt;
    n.desc = *desc;
    n.next = *next;
    return n;
  }

  bool is_program_property(const note& n) const {
    return n.n_namesz == sizeof gnu_owner && n.n_type == nt_gnu_property_type_0 &&
           std::memcmp(segment_.at(n.name), gnu_owner, sizeof gnu_owner) == 0;
  }

  // The properties of a program-property note, up to the first x86
  // feature-1 AND property. Fewer than 8 bytes after the last property
  // end the descriptor.
  note_walk walk_properties(const note& n) const {
    if (n.n_descsz < min_property_desc_size || (n.n_descsz & (alignment_ - 1)) != 0) return note_walk::invalid;
    mutable_byte_view desc = segment_.sub(n.desc, n.n_descsz);
    std::uint64_t q = 0;
    do {
      std::uint32_t pr_type = word(desc.at(q));
      std::uint32_t pr_datasz = word(desc.at(q + 4));
      std::uint64_t data = q + property_header_size;
      if (!desc.fits(data, pr_datasz)) return note_walk::invalid;
      if (pr_type == gnu_property_x86_feature_1_and)
        return pr_datasz == feature_value_size ? update(desc.at(data)) : note_walk::invalid;
      std::optional<std::uint64_t> next = advance(data, pr_datasz, alignment_);
      if (!next) return note_walk::invalid;
      q = *next;
    } while (desc.fits(q, property_header_size));
    return note_walk::not_found;
  }

  // Writes the value back only when the change alters it.
  note_walk update(unsigned char* value) const {
    std::uint32_t current = word(value);
    std::uint32_t wanted = change_.apply(current);
    if (wanted != current) header_.write_uint(value, wanted, feature_value_size);
    return note_walk::found;
  }

  mutable_byte_view segment_;
  std::uint64_t alignment_;
  const header_image& header_;
  feature_change change_;
};

}  // namespace

note_walk update_note_segment(mutable_byte_view file, const program_header& segment, const header_image& header,
                              feature_change change) {
  // An empty segment holds no notes, wherever it claims to lie.
  if (segment.p_filesz == 0) return note_walk::not_found;
  std::uint64_t alignment = segment.p_align == 0 ? 1 : segment.p_align;
  if (!std::has_single_bit(alignment) || !file.fits(segment.p_offset, segment.p_filesz)) return note_walk::invalid;
  return segment_walker(file.sub(segment.p_offset, segment.p_filesz), alignment, header, change).walk();
}
