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
// The x86 properties the tool works with carry one 32-bit value: the
// feature-1 AND property (pr_type 0xc0000002) the features every part of
// the program supports, the ISA-1 needed property (pr_type 0xc0008002) the
// ISA levels the program needs. A walk stops once it has found the first
// property of every type it looks for, so the bytes behind them are never
// read.
//
// Every size comes from the file, so every offset below is relative to the
// segment, every sum is checked for wrapping, and every part is tested
// against the segment's bytes before it is read. The parts are read one by
// one through the segment's window (file_region): a descriptor that is
// passed over is never read.
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>

#include "x86prop/x86prop.h"

namespace {

constexpr std::uint64_t note_header_size = 12;
constexpr std::uint64_t property_header_size = 8;
constexpr std::uint64_t min_property_desc_size = 8;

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

void report_invalid(const char* name) { error(_("%s: Invalid PT_NOTE segment\n"), name); }

// The properties one walk looks for: for each type, where its first
// property goes once found.
class property_targets {
 public:
  property_targets(x86_search wanted, x86_properties& found) {
    if (wanted.features) add(gnu_property_x86_feature_1_and, found.features);
    if (wanted.isa_needed) add(gnu_property_x86_isa_1_needed, found.isa_needed);
  }

  // The slot a property of `pr_type` fills, or null when none waits for it.
  std::optional<x86_property>* open_slot(std::uint32_t pr_type) const {
    for (std::size_t i = 0; i < count_; ++i)
      if (targets_[i].pr_type == pr_type && !*targets_[i].slot) return targets_[i].slot;
    return nullptr;
  }
  bool all_found() const {
    for (std::size_t i = 0; i < count_; ++i)
      if (!*targets_[i].slot) return false;
    return true;
  }

 private:
  struct target {
    std::uint32_t pr_type;
    std::optional<x86_property>* slot;
  };
  void add(std::uint32_t pr_type, std::optional<x86_property>& slot) { targets_[count_++] = {pr_type, &slot}; }

  target targets_[2] = {};
  std::size_t count_ = 0;
};

// How far a walk has come: it goes on, it has found every property it
// looks for, or it failed (and has reported why).
enum class walk_step { go_on, all_found, failed };

class segment_walker {
 public:
  segment_walker(const char* name, file_region& segment, std::uint64_t alignment, const header_image& header,
                 const property_targets& targets)
      : name_(name), segment_(segment), alignment_(alignment), header_(header), targets_(targets) {}

  walk_step walk() {
    std::uint64_t p = 0;
    while (p < segment_.size()) {
      unsigned char head[note_header_size];
      if (!segment_.fits(p, note_header_size)) return invalid();
      if (!segment_.read(p, head)) return stopped();
      std::optional<note> n = note_at(p, head);
      if (!n) return invalid();
      // The owner name is read only for a note whose sizes and type fit.
      if (n->n_namesz == sizeof gnu_owner && n->n_type == nt_gnu_property_type_0) {
        unsigned char owner[sizeof gnu_owner];
        if (!segment_.read(n->name, owner)) return stopped();
        if (std::memcmp(owner, gnu_owner, sizeof gnu_owner) == 0) {
          walk_step step = walk_properties(*n);
          if (step != walk_step::go_on) return step;
        }
      }
      p = n->next;
    }
    return walk_step::go_on;
  }

 private:
  walk_step invalid() const {
    report_invalid(name_);
    return walk_step::failed;
  }

  // A read of the segment that did not bring its bytes ends the walk:
  // bytes that are no longer there make the segment invalid like bytes
  // that never were.
  walk_step stopped() const {
    if (segment_.error_number() == 0) return invalid();
    error(_("%s: Failed to read x86 feature property: %s\n"), name_, std::strerror(segment_.error_number()));
    return walk_step::failed;
  }

  std::uint32_t word(const unsigned char* at) const {
    return static_cast<std::uint32_t>(header_.read_uint(at, 4));
  }

  // The note at offset p with the header `head`, or nothing when its name
  // or a non-empty descriptor does not lie inside the segment.
  std::optional<note> note_at(std::uint64_t p, const unsigned char (&head)[note_header_size]) const {
    note n{};
    n.n_namesz = word(head);
    n.n_descsz = word(head + 4);
    n.n_type = word(head + 8);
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

  // The properties of a program-property note, up to the last one still
  // looked for. A property of a type already found is passed over like any
  // other. Fewer than 8 bytes after the last property end the descriptor.
  // Offsets are the segment's; the descriptor ends at desc_end.
  walk_step walk_properties(const note& n) {
    if (n.n_descsz < min_property_desc_size || (n.n_descsz & (alignment_ - 1)) != 0) return invalid();
    std::uint64_t desc_end = n.desc + n.n_descsz;
    std::uint64_t q = n.desc;
    do {
      unsigned char head[property_header_size];
      if (!segment_.read(q, head)) return stopped();
      std::uint32_t pr_type = word(head);
      std::uint32_t pr_datasz = word(head + 4);
      std::uint64_t data = q + property_header_size;
      if (pr_datasz > desc_end - data) return invalid();
      if (std::optional<x86_property>* slot = targets_.open_slot(pr_type)) {
        if (pr_datasz != x86_property_value_size) return invalid();
        std::optional<x86_property> value = value_at(data);
        if (!value) return stopped();
        *slot = value;
        if (targets_.all_found()) return walk_step::all_found;
      }
      std::optional<std::uint64_t> next = advance(data, pr_datasz, alignment_);
      if (!next) return invalid();
      q = *next;
    } while (q <= desc_end && desc_end - q >= property_header_size);
    return walk_step::go_on;
  }

  std::optional<x86_property> value_at(std::uint64_t data) {
    unsigned char value[x86_property_value_size];
    if (!segment_.read(data, value)) return std::nullopt;
    return x86_property{segment_.file_offset(data), word(value)};
  }

  const char* name_;
  file_region& segment_;
  std::uint64_t alignment_;
  const header_image& header_;
  const property_targets& targets_;
};

// Walks the notes of one PT_NOTE segment of a file of `file_size` bytes,
// with the segment's own alignment, until every property looked for is
// found.
walk_step find_in_note_segment(const char* name, file& object_file, std::uint64_t file_size,
                               const program_header& segment, const header_image& header,
                               const property_targets& targets) {
  // An empty segment holds no notes, wherever it claims to lie.
  if (segment.p_filesz == 0) return walk_step::go_on;
  std::uint64_t alignment = segment.p_align == 0 ? 1 : segment.p_align;
  if (!std::has_single_bit(alignment) || !bounds{file_size}.fits(segment.p_offset, segment.p_filesz)) {
    report_invalid(name);
    return walk_step::failed;
  }
  file_region region(object_file, segment.p_offset, segment.p_filesz);
  return segment_walker(name, region, alignment, header, targets).walk();
}

}  // namespace

// The table is read and decoded whole before any segment is looked at; then
// the PT_NOTE segments are walked in table order until every property
// looked for is found. Every bound is tested against the file's size where
// the walk comes to it: the table when it is read, a segment when the walk
// reaches it. A file that shrinks meanwhile reads short, which is reported
// as the same bound failing. A failed walk yields nothing it found before.
properties_lookup find_x86_properties(const char* name, file& object_file, const header_image& header,
                                      x86_search wanted) {
  constexpr properties_lookup failed{false, {}};
  struct stat st;
  if (!object_file.status(st)) {
    error(_("%s: stat () failed\n"), name);
    return failed;
  }
  auto file_size = static_cast<std::uint64_t>(st.st_size);
  std::optional<std::vector<program_header>> segments = read_program_headers(name, object_file, file_size, header);
  if (!segments) return failed;
  properties_lookup lookup;
  property_targets targets(wanted, lookup.found);
  if (targets.all_found()) return lookup;
  for (const program_header& segment : *segments) {
    if (!segment.is_note()) continue;
    walk_step step = find_in_note_segment(name, object_file, file_size, segment, header, targets);
    if (step == walk_step::failed) return failed;
    if (step == walk_step::all_found) break;
  }
  return lookup;
}
