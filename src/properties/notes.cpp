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
// alignment). A relocatable object has no segments; its notes are in
// SHT_NOTE sections, laid out the same way and aligned to sh_addralign.
// The program-property note has the owner "GNU" (n_namesz 4) and
// n_type 5 (NT_GNU_PROPERTY_TYPE_0); its descriptor is a sequence of
// properties, each
//
//   offset 0   pr_type    4 bytes
//          4   pr_datasz  4 bytes
//          8   pr_data    pr_datasz bytes
//   next property         at 8 + pr_datasz aligned up
//
// where "aligned up" is to 8 bytes in an ELFCLASS64 object and 4 in an
// ELFCLASS32 one, whatever the region's alignment: so readelf, the linkers
// and the loader read them. The descriptor's size is a multiple of the
// same. Every property the tool works with carries one 32-bit value (the
// rows of properties.h). In a program, the walk takes the first property
// of each type it looks for, as the loader does, and stops once it has
// them all, so the bytes behind them are never read; in a relocatable
// object it takes every one, as the linker ORs them.
//
// The walk's work is linear in the object's bytes, whatever its tables
// say: a region whose offset, size and alignment equal those of the region
// walked just before it is not walked again (it holds the same notes), and
// the notes walked in all regions together may not cover more bytes than
// the object has. Only overlapping regions can break that bound, which no
// linker makes; an object that does is refused as an invalid region. The
// walk keeps nothing per region, so its memory stays flat too.
//
// The loader reads a program's properties through PT_GNU_PROPERTY where
// the program has that entry (glibc on every machine, and the AArch64
// kernel for BTI, which reads nothing else); without it, glibc on x86
// walks the PT_NOTE segments, and AArch64 has no property at all. The
// segment holds one program-property note at its start, which is taken as
// the kernel's parse_elf_properties takes it: p_filesz at most 1 KiB and at
// least a note header and its name; n_type NT_GNU_PROPERTY_TYPE_0 and the
// owner "GNU"; the descriptor, at 16, inside p_filesz; each property, its
// data padded for the class, inside the descriptor, which they fill
// exactly; the properties in strictly ascending pr_type order. Anything
// else is an invalid segment, which the kernel refuses to run. Where the
// table has more than one such entry, the last is the one both loaders
// take. The PT_NOTE segments are walked as without the entry, one pass
// over the table remembering where the entry lies, so that their copies of
// a property are kept in step with the loader's.
//
// Every size comes from the file, so every offset below is relative to the
// segment, every sum is checked for wrapping, and every part is tested
// against the segment's bytes before it is read. The parts are read one by
// one through the segment's window (file_region): a descriptor that is
// passed over is never read.
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>

#include "properties/properties.h"

namespace hdrmend {

namespace {

constexpr std::uint64_t note_header_size = 12;
constexpr std::uint64_t property_header_size = 8;
constexpr std::uint64_t min_property_desc_size = 8;
// The most bytes of PT_GNU_PROPERTY the kernel reads, and the fewest: a
// note header and the name "GNU".
constexpr std::uint64_t gnu_property_max_size = 1024;
constexpr std::uint64_t gnu_property_min_size = note_header_size + sizeof gnu_owner;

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

// Where a region of notes comes from: a PT_NOTE segment or an SHT_NOTE
// section. It names the region in the message for one that is not valid.
enum class note_source { segment, section };

// A region of notes: where it lies in the object and the alignment its
// table entry gives it.
struct note_region {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t align = 0;
  note_source source = note_source::segment;
};

note_region region_of(const region_entry& entry, note_source source) {
  return {entry.offset, entry.size, entry.align, source};
}

// The message for bytes a walk of an object of `machine` could not read:
// its rows', or the first row's for a machine without rows.
lazy_message unreadable_message(std::uint16_t machine) {
  for (const property_row& row : property_rows)
    if (row.belongs_to(machine)) return row.machine->unreadable;
  return property_rows[0].machine->unreadable;
}

void report_invalid(shown_name name, note_source source, const reporter& report) {
  if (source == note_source::segment)
    report.error(_("%s: Invalid PT_NOTE segment\n"), name.c_str());
  else
    report.error(_("%s: Invalid SHT_NOTE section\n"), name.c_str());
}

// The rows one walk looks for, all of one machine, and what it found of
// them, with the bytes its notes may still cover.
class property_search {
 public:
  // What is found lands in `found`, which starts empty.
  property_search(std::span<const property_id> wanted, bool every_instance, std::uint64_t object_size,
                  found_properties& found)
      : wanted_(wanted), every_instance_(every_instance), budget_(object_size), found_(found) {}

  // The row a property of `pr_type` is taken for, if it is to be taken.
  std::optional<property_id> takes(std::uint32_t pr_type) const {
    std::optional<property_id> id = looks_for(pr_type);
    if (id && !every_instance_ && !found_[*id].empty()) return std::nullopt;
    return id;
  }
  // The row looked for that a property of `pr_type` belongs to, found
  // or not.
  std::optional<property_id> looks_for(std::uint32_t pr_type) const {
    for (property_id id : wanted_)
      if (property_rows[id].pr_type == pr_type) return id;
    return std::nullopt;
  }
  void take(property_id id, property_instance instance) { found_[id].push_back(instance); }
  bool all_found() const {
    if (every_instance_) return false;
    for (property_id id : wanted_)
      if (found_[id].empty()) return false;
    return true;
  }
  // Counts `bytes` of notes walked; false once they exceed the object's.
  bool spend(std::uint64_t bytes) {
    if (bytes > budget_) return false;
    budget_ -= bytes;
    return true;
  }
  // Whether the region is the one walked just before; records it.
  bool seen(std::uint64_t offset, std::uint64_t size, std::uint64_t align) {
    region r{offset, size, align};
    bool same = last_ && *last_ == r;
    last_ = r;
    return same;
  }

  // The bytes of the first PT_NOTE segment of up to 1 KiB that held a
  // program-property note, kept from its walk: in linker output
  // PT_GNU_PROPERTY covers them, which saves reading them a second time.
  struct kept_notes {
    std::uint64_t offset = 0, size = 0;
    bool held = false;
    std::array<unsigned char, gnu_property_max_size> bytes;
  };
  kept_notes& kept() { return kept_; }

 private:
  std::span<const property_id> wanted_;
  bool every_instance_;
  std::uint64_t budget_;
  found_properties& found_;
  struct region {
    std::uint64_t offset, size, align;
    bool operator==(const region&) const = default;
  };
  std::optional<region> last_;
  kept_notes kept_;
};

// How far a walk has come: it goes on, it has found every property it
// looks for, or it failed (and has reported why).
enum class walk_step { go_on, all_found, failed };

class note_walker {
 public:
  note_walker(shown_name name, file_region& notes, std::uint64_t alignment, note_source source,
              const header_image& header, property_search& search, const reporter& report)
      : name_(name), notes_(notes), alignment_(alignment), property_alignment_(header.is_64() ? 8 : 4),
        source_(source), header_(header), search_(search), report_(report) {}

  walk_step walk() {
    std::uint64_t p = 0;
    while (p < notes_.size()) {
      unsigned char head[note_header_size];
      if (!notes_.fits(p, note_header_size)) return invalid();
      if (!notes_.read(p, head)) return stopped();
      std::optional<note> n = note_at(p, head);
      if (!n || !search_.spend(std::min(n->next, notes_.size()) - p)) return invalid();
      // The owner name is read only for a note whose sizes and type fit.
      if (n->n_namesz == sizeof gnu_owner && n->n_type == nt_gnu_property_type_0) {
        unsigned char owner[sizeof gnu_owner];
        if (!notes_.read(n->name, owner)) return stopped();
        if (std::memcmp(owner, gnu_owner, sizeof gnu_owner) == 0) {
          met_property_note_ = true;
          walk_step step = walk_properties(*n);
          if (step != walk_step::go_on) return step;
        }
      }
      p = n->next;
    }
    return walk_step::go_on;
  }

  bool met_property_note() const { return met_property_note_; }

 private:
  walk_step invalid() const {
    report_invalid(name_, source_, report_);
    return walk_step::failed;
  }

  // A read of the region that did not bring its bytes ends the walk:
  // bytes that are no longer there make the region invalid like bytes
  // that never were.
  walk_step stopped() const {
    if (notes_.error_number() == 0) return invalid();
    report_.error(unreadable_message(header_.e_machine), name_.c_str(), std::strerror(notes_.error_number()));
    return walk_step::failed;
  }

  std::uint32_t word(const unsigned char* at) const {
    return static_cast<std::uint32_t>(header_.read_uint(at, 4));
  }

  // The note at offset p with the header `head`, or nothing when its name
  // or a non-empty descriptor does not lie inside the region.
  std::optional<note> note_at(std::uint64_t p, const unsigned char (&head)[note_header_size]) const {
    note n{};
    n.n_namesz = word(head);
    n.n_descsz = word(head + 4);
    n.n_type = word(head + 8);
    n.name = p + note_header_size;
    if (!notes_.fits(n.name, n.n_namesz)) return std::nullopt;
    // An empty descriptor's position is never used, so only its
    // arithmetic has to hold.
    std::optional<std::uint64_t> desc_off = align_up(note_header_size + n.n_namesz, alignment_);
    std::optional<std::uint64_t> desc = desc_off ? add(p, *desc_off) : std::nullopt;
    if (!desc || (n.n_descsz != 0 && !notes_.fits(*desc, n.n_descsz))) return std::nullopt;
    std::optional<std::uint64_t> note_size = add(*desc_off, n.n_descsz);
    std::optional<std::uint64_t> next = note_size ? advance(p, *note_size, alignment_) : std::nullopt;
    if (!next) return std::nullopt;
    n.desc = *desc;
    n.next = *next;
    return n;
  }

  // The properties of a program-property note, up to the last one still
  // looked for. A property of a type not taken is passed over like any
  // other. Fewer than 8 bytes after the last property end the descriptor.
  // Offsets are the region's; the descriptor ends at desc_end.
  walk_step walk_properties(const note& n) {
    if (n.n_descsz < min_property_desc_size || (n.n_descsz & (property_alignment_ - 1)) != 0) return invalid();
    std::uint64_t desc_end = n.desc + n.n_descsz;
    std::uint64_t q = n.desc;
    do {
      unsigned char head[property_header_size];
      if (!notes_.read(q, head)) return stopped();
      std::uint32_t pr_type = word(head);
      std::uint32_t pr_datasz = word(head + 4);
      std::uint64_t data = q + property_header_size;
      if (pr_datasz > desc_end - data) return invalid();
      if (std::optional<property_id> row = search_.takes(pr_type)) {
        if (pr_datasz != property_value_size) return invalid();
        unsigned char value[property_value_size];
        if (!notes_.read(data, value)) return stopped();
        search_.take(*row, {notes_.file_offset(data), word(value)});
        if (search_.all_found()) return walk_step::all_found;
      }
      std::optional<std::uint64_t> next = advance(data, pr_datasz, property_alignment_);
      if (!next) return invalid();
      q = *next;
    } while (q <= desc_end && desc_end - q >= property_header_size);
    return walk_step::go_on;
  }

  shown_name name_;
  file_region& notes_;
  std::uint64_t alignment_;
  std::uint64_t property_alignment_;
  note_source source_;
  const header_image& header_;
  property_search& search_;
  const reporter& report_;
  bool met_property_note_ = false;
};

// Where the walk of an object's regions stands: the object, its size,
// its header and what the walk looks for, and the message for a table that
// cannot be read.
struct object_walk {
  shown_name name;
  object_bytes object;
  std::uint64_t size;
  const header_image& header;
  property_search& search;
  const reporter& report;
  lazy_message unreadable;
};

// Walks the notes of one region, with the region's own alignment, until
// every property looked for is found.
walk_step walk_note_region(const object_walk& w, const note_region& notes) {
  // An empty region holds no notes, wherever it claims to lie.
  if (notes.size == 0) return walk_step::go_on;
  std::uint64_t alignment = notes.align == 0 ? 1 : notes.align;
  if (!std::has_single_bit(alignment) || !bounds{w.size}.fits(notes.offset, notes.size)) {
    report_invalid(w.name, notes.source, w.report);
    return walk_step::failed;
  }
  if (w.search.seen(notes.offset, notes.size, alignment)) return walk_step::go_on;
  file_region region(w.object.source, w.object.start + notes.offset, notes.size);
  note_walker walker(w.name, region, alignment, notes.source, w.header, w.search, w.report);
  walk_step step = walker.walk();
  property_search::kept_notes& kept = w.search.kept();
  if (step != walk_step::failed && notes.source == note_source::segment && walker.met_property_note() &&
      !kept.held && notes.size <= kept.bytes.size()) {
    // The window still holds the segment's start, which is all of it.
    auto size = static_cast<std::size_t>(notes.size);
    kept.held = region.read(0, std::span(kept.bytes).first(size));
    kept.offset = notes.offset;
    kept.size = notes.size;
  }
  return step;
}

void report_invalid_gnu_property(shown_name name, const reporter& report) {
  report.error(_("%s: Invalid PT_GNU_PROPERTY segment\n"), name.c_str());
}

// The properties of the rows looked for in the note at the start of
// `bytes`, the segment PT_GNU_PROPERTY covers, which lies at `offset` in
// the object, added to `found`; false when the note is not valid,
// reported.
bool parse_gnu_property(const object_walk& w, std::span<const unsigned char> bytes, std::uint64_t offset,
                        found_properties& found) {
  const header_image& header = w.header;
  auto word = [&](std::uint64_t at) { return static_cast<std::uint32_t>(header.read_uint(bytes.data() + at, 4)); };
  auto invalid = [&] {
    report_invalid_gnu_property(w.name, w.report);
    return false;
  };
  std::uint64_t n = bytes.size();
  if (n < gnu_property_min_size) return invalid();
  std::uint32_t n_namesz = word(0), n_descsz = word(4), n_type = word(8);
  if (n_type != nt_gnu_property_type_0 || n_namesz != sizeof gnu_owner ||
      std::memcmp(bytes.data() + note_header_size, gnu_owner, sizeof gnu_owner) != 0)
    return invalid();
  std::uint64_t alignment = header.is_64() ? 8 : 4;
  // 16 whatever the class: the descriptor starts right behind the name.
  std::uint64_t q = gnu_property_min_size;
  if (n_descsz > n - q) return invalid();
  std::uint64_t desc_end = q + n_descsz;
  std::optional<std::uint32_t> previous;
  while (q != desc_end) {
    if (desc_end - q < property_header_size) return invalid();
    std::uint32_t pr_type = word(q), pr_datasz = word(q + 4);
    std::uint64_t data = q + property_header_size;
    // pr_datasz is below 2^32, so its padded size cannot wrap.
    std::uint64_t step = (std::uint64_t{pr_datasz} + alignment - 1) & ~(alignment - 1);
    if (step > desc_end - data || (previous && pr_type <= *previous)) return invalid();
    previous = pr_type;
    if (std::optional<property_id> row = w.search.looks_for(pr_type)) {
      if (pr_datasz != property_value_size) return invalid();
      found[*row].push_back({w.object.start + offset + data, word(data)});
    }
    q = data + step;
  }
  return true;
}

// The properties the PT_GNU_PROPERTY entry `segment` leads to, added to
// `found`: from the bytes kept from a PT_NOTE walk where they cover it,
// else with one read. False after a failure, reported.
bool read_gnu_property(const object_walk& w, const region_entry& segment, found_properties& found) {
  if (segment.size > gnu_property_max_size || !bounds{w.size}.fits(segment.offset, segment.size)) {
    report_invalid_gnu_property(w.name, w.report);
    return false;
  }
  const property_search::kept_notes& kept = w.search.kept();
  auto size = static_cast<std::size_t>(segment.size);
  if (kept.held && segment.offset >= kept.offset && segment.offset - kept.offset <= kept.size &&
      segment.size <= kept.size - (segment.offset - kept.offset)) {
    auto at = static_cast<std::size_t>(segment.offset - kept.offset);
    return parse_gnu_property(w, std::span(kept.bytes).subspan(at, size), segment.offset, found);
  }
  std::array<unsigned char, gnu_property_max_size> bytes;
  file_region region(w.object.source, w.object.start + segment.offset, segment.size);
  if (size != 0 && !region.read(0, std::span(bytes).first(size))) {
    if (region.error_number() == 0) {
      report_invalid_gnu_property(w.name, w.report);
    } else {
      w.report.error(w.unreadable, w.name.c_str(), std::strerror(region.error_number()));
    }
    return false;
  }
  return parse_gnu_property(w, std::span(bytes).first(size), segment.offset, found);
}

// The PT_NOTE segments of an executable or shared object, in table order,
// each walked when the table reader reaches it until the walk has found
// every property it looks for; the last PT_GNU_PROPERTY entry is kept in
// `gnu_property`. The table is read to its end, once.
walk_step walk_segments(const object_walk& w, std::optional<region_entry>& gnu_property) {
  walk_step step = walk_step::go_on;
  bool table_read =
      for_each_program_header(w.name, w.object, w.size, w.header, w.unreadable, w.report, [&](const region_entry& segment) {
        if (segment.type == pt_gnu_property) gnu_property = segment;
        if (segment.type != pt_note || step != walk_step::go_on) return true;
        step = walk_note_region(w, region_of(segment, note_source::segment));
        return step != walk_step::failed;
      });
  return table_read ? step : walk_step::failed;
}

// Whether the loader of `machine` reads a program's properties in its
// PT_NOTE segments when it has no PT_GNU_PROPERTY entry: glibc on x86
// does; AArch64 reads PT_GNU_PROPERTY only.
bool loader_reads_notes(std::uint16_t machine) { return machine != em_aarch64; }

// The SHT_NOTE sections of a relocatable object, in table order, each
// walked when the table reader reaches it.
walk_step walk_sections(const object_walk& w) {
  walk_step step = walk_step::go_on;
  auto visit = [&](const region_entry& section) {
    if (section.type != sht_note) return true;
    step = walk_note_region(w, region_of(section, note_source::section));
    return step == walk_step::go_on;
  };
  bool table_read = for_each_section_header(w.name, w.object, w.size, w.header, w.unreadable, w.report, visit);
  return table_read ? step : walk_step::failed;
}

// Walks the notes of the object: what the walk of its regions finds lands
// in `notes`, and a program's PT_GNU_PROPERTY note, where it has one, in
// `loader`, or, without `loader`, in `notes` in place of what the regions
// held. Both start empty. Nothing after a failure (reported), else whether
// the object is a program with a PT_GNU_PROPERTY entry.
std::optional<bool> walk_object(shown_name name, object_bytes object, const header_image& header,
                                std::span<const property_id> wanted, const reporter& report, found_properties& notes,
                                found_properties* loader) {
  std::optional<std::uint64_t> size = object_size(name, object, report);
  if (!size) return std::nullopt;
  bool relocatable = header.e_type == et_rel;
  property_search search(wanted, relocatable, *size, notes);
  object_walk w{name, object, *size, header, search, report, unreadable_message(header.e_machine)};
  if (relocatable) {
    if (walk_sections(w) == walk_step::failed) return std::nullopt;
    return false;
  }
  std::optional<region_entry> gnu_property;
  if (walk_segments(w, gnu_property) == walk_step::failed) return std::nullopt;
  if (!gnu_property) return false;
  if (loader == nullptr) {
    for (std::vector<property_instance>& instances : notes) instances.clear();
    loader = &notes;
  }
  if (!read_gnu_property(w, *gnu_property, *loader)) return std::nullopt;
  return true;
}

}  // namespace

// Every bound is tested against the object's size where the walk comes to
// it: a table when it is read, a region when the walk reaches it. A file
// that shrinks meanwhile reads short, which is reported as the same bound
// failing. A failed walk yields nothing it found before.

std::optional<property_copies> find_property_copies(shown_name name, object_bytes object, const header_image& header,
                                                    std::span<const property_id> wanted, const reporter& report) {
  std::optional<property_copies> copies(std::in_place);
  if (wanted.empty()) return copies;
  std::optional<bool> gnu_property = walk_object(name, object, header, wanted, report, copies->others, &copies->used);
  if (!gnu_property) return std::nullopt;
  copies->gnu_property = *gnu_property;
  // Without PT_GNU_PROPERTY, what the regions hold is what the linker or
  // the loader reads, except on AArch64.
  if (!*gnu_property && (header.e_type == et_rel || loader_reads_notes(header.e_machine)))
    std::swap(copies->used, copies->others);
  return copies;
}

std::optional<found_properties> find_properties(shown_name name, object_bytes object, const header_image& header,
                                                std::span<const property_id> wanted, const reporter& report) {
  // One object returned on every path, built in place: no copy of the
  // table per object.
  std::optional<found_properties> found(std::in_place);
  if (wanted.empty()) return found;
  std::optional<bool> gnu_property = walk_object(name, object, header, wanted, report, *found, nullptr);
  if (!gnu_property)
    found.reset();
  else if (!*gnu_property && header.e_type != et_rel && !loader_reads_notes(header.e_machine))
    for (std::vector<property_instance>& instances : *found) instances.clear();
  return found;
}

std::optional<std::uint32_t> property_value(const found_properties& found, property_id row) {
  if (found[row].empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const property_instance& instance : found[row]) value |= instance.value;
  return value;
}

}  // namespace hdrmend
