// The property pass: the program properties of an object's
// program-property note, one row of a table each, found by one walk of the
// notes for every machine, shown for --show and rewritten in place for an
// edit.
//
// A property is known by its machine and its pr_type together: the types
// from 0xc0000000 up are the processor's own, so the same number means one
// thing on x86 and another on AArch64 or RISC-V (readelf keys them so too).
//
// Results follow support.h: false or an empty optional after a failure
// that the routine has reported itself.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "elf/elf.h"
#include "support/support.h"

namespace hdrmend {

// What a property's 32-bit value holds: bits that each name a feature, or
// one bit per level of which a program needs the highest set.
enum class property_kind { bits, level };

// The objects an edit of a property reaches: plain executables and shared
// objects only, or every object whose notes are read, relocatable objects
// and archive members included.
enum class edit_scope { programs, every_object };

// The machines a set of property rows belongs to, and what is said of an
// object for them:
//   machines    the e_machine values
//   foreign     the message, once per object, for an object in scope of an
//               edit of one of the rows, of another machine (an error
//               line; the object keeps its status); none: passed over
//               silently
//   unreadable  the message for notes (or the tables that lead to them)
//               that could not be read, in an object of the machines
struct property_machine {
  std::span<const std::uint16_t> machines;
  lazy_message foreign;
  lazy_message unreadable;

  bool has(std::uint16_t machine) const {
    for (std::uint16_t m : machines)
      if (m == machine) return true;
    return false;
  }
};

inline constexpr std::uint16_t x86_machines[] = {em_386, em_x86_64};
inline constexpr std::uint16_t aarch64_machines[] = {em_aarch64};
inline constexpr property_machine x86_properties{
    x86_machines, [] { return _("%s: Not an i386 nor x86-64 ELF file\n"); },
    [] { return _("%s: Failed to read x86 feature property: %s\n"); }};
inline constexpr property_machine aarch64_properties{
    aarch64_machines, nullptr, [] { return _("%s: Failed to read AArch64 feature property: %s\n"); }};

// The properties by row: property_rows[x86_features] and so on.
enum property_id : std::size_t {
  x86_features,
  x86_isa_needed,
  x86_isa_used,
  x86_features_needed,
  x86_features_used,
  aarch64_features,
};

// How a property that options change is edited:
//   scope     where an edit of it applies
//   unknown   the message for an option value that names no keyword
//   failed    the message for a value that could not be written
//   floor     a row of the same machine that the new value should hold,
//             as its kind's rule has it (a level needed no lower than the
//             level used); none: no such row
//   below     the warning for an edit whose value does not hold the
//             floor's: name, and the keyword of the floor's highest bit
//             that the value does not hold
struct property_edit {
  edit_scope scope;
  lazy_message unknown;
  lazy_message failed;
  std::optional<property_id> floor = std::nullopt;
  lazy_message below = nullptr;
};

// One program property the tool works with:
//   label     the words before its value in a --show line
//   machine   the machines it belongs to
//   pr_type   its type within the program-property note
//   kind      what its value holds; keywords name its bits (or levels)
//   edit      how it is edited; none for a read-only row, which is shown
//             and checked but has no option
struct property_row {
  const char* label;
  const property_machine* machine;
  std::uint32_t pr_type;
  property_kind kind;
  keyword_table keywords;
  const property_edit* edit;

  bool belongs_to(std::uint16_t m) const { return machine->has(m); }
};

// The bits of the x86 feature-1 AND property.
inline constexpr keyword x86_feature_keywords[] = {
    {"ibt", x86_feature_ibt},
    {"shstk", x86_feature_shstk},
    {"lam_u48", x86_feature_lam_u48},
    {"lam_u57", x86_feature_lam_u57},
};
// The ISA levels, each named by its bit; readelf's spellings are accepted
// too.
inline constexpr keyword x86_isa_level_keywords[] = {
    {"baseline", x86_isa_baseline},
    {"v2", x86_isa_v2},
    {"v3", x86_isa_v3},
    {"v4", x86_isa_v4},
    {"x86-64-baseline", x86_isa_baseline, true},
    {"x86-64-v2", x86_isa_v2, true},
    {"x86-64-v3", x86_isa_v3, true},
    {"x86-64-v4", x86_isa_v4, true},
};
// The x86 features of the feature-2 properties, needed and used.
inline constexpr keyword x86_feature_2_keywords[] = {
    {"x86", x86_feature_2_x86},       {"x87", x86_feature_2_x87},         {"mmx", x86_feature_2_mmx},
    {"xmm", x86_feature_2_xmm},       {"ymm", x86_feature_2_ymm},         {"zmm", x86_feature_2_zmm},
    {"fxsr", x86_feature_2_fxsr},     {"xsave", x86_feature_2_xsave},     {"xsaveopt", x86_feature_2_xsaveopt},
    {"xsavec", x86_feature_2_xsavec}, {"tmm", x86_feature_2_tmm},         {"mask", x86_feature_2_mask},
};
// The branch protection bits of the AArch64 feature-1 AND property.
inline constexpr keyword aarch64_feature_keywords[] = {
    {"bti", aarch64_feature_bti},
    {"pac", aarch64_feature_pac},
    {"gcs", aarch64_feature_gcs},
};

inline constexpr property_edit x86_feature_edit{edit_scope::programs, [] { return _("Unknown x86 feature: %s\n"); },
                                                [] { return _("%s: Failed to update x86 feature property: %s\n"); }};
// The linker ORs the level of every object it links into the program, so
// the level is edited where it comes from as well: relocatable objects and
// archive members. The feature bits of an object say what its code was
// built for, and stay as they are there. A level below the one the code
// uses is warned about and still written: code may choose its
// instructions at run time, which only the user knows.
inline constexpr property_edit x86_isa_edit{
    edit_scope::every_object, [] { return _("Unknown x86 ISA level: %s\n"); },
    [] { return _("%s: Failed to update x86 feature property: %s\n"); }, x86_isa_used,
    [] { return _("%s: x86 ISA level needed set below %s, which the code uses\n"); }};
inline constexpr property_edit aarch64_feature_edit{
    edit_scope::programs, [] { return _("Unknown AArch64 feature: %s\n"); },
    [] { return _("%s: Failed to update AArch64 feature property: %s\n"); }};

// The rows in the order the lines name them. The x86 properties of what
// the code uses and needs are read-only: the assembler records them, and
// an edit of the program's needs goes through the ISA level needed.
inline constexpr property_row property_rows[] = {
    {"x86 features", &x86_properties, gnu_property_x86_feature_1_and, property_kind::bits, x86_feature_keywords,
     &x86_feature_edit},
    {"x86 isa needed", &x86_properties, gnu_property_x86_isa_1_needed, property_kind::level, x86_isa_level_keywords,
     &x86_isa_edit},
    {"x86 isa used", &x86_properties, gnu_property_x86_isa_1_used, property_kind::level, x86_isa_level_keywords,
     nullptr},
    {"x86 features needed", &x86_properties, gnu_property_x86_feature_2_needed, property_kind::bits,
     x86_feature_2_keywords, nullptr},
    {"x86 features used", &x86_properties, gnu_property_x86_feature_2_used, property_kind::bits,
     x86_feature_2_keywords, nullptr},
    {"aarch64 features", &aarch64_properties, gnu_property_aarch64_feature_1_and, property_kind::bits,
     aarch64_feature_keywords, &aarch64_feature_edit},
};
inline constexpr std::size_t property_count = std::size(property_rows);
static_assert(property_rows[x86_isa_used].pr_type == gnu_property_x86_isa_1_used &&
              property_rows[x86_features_used].pr_type == gnu_property_x86_feature_2_used &&
              property_rows[aarch64_features].pr_type == gnu_property_aarch64_feature_1_and,
              "property_id follows the order of property_rows");

// What the command line asks of one property: bits to set and bits to
// clear, never the same bit in both. A level is set as its bit and every
// bit below it, with every other bit cleared.
struct property_change {
  std::uint32_t set = 0;
  std::uint32_t clear = 0;

  bool given() const { return set != 0 || clear != 0; }
  std::uint32_t apply(std::uint32_t value) const { return (value | set) & ~clear; }
};
using property_request = std::array<property_change, property_count>;

// What a property's value lacks of a change: the bits to set that are
// clear, and the bits set that are to be clear (for a level, those above
// it).
struct property_shortfall {
  std::uint32_t missing = 0;
  std::uint32_t unwanted = 0;
  bool any() const { return (missing | unwanted) != 0; }
};

// What a kind means for an option's keyword, an edit, a check and a line,
// one rule per kind (kind_rules[kind]):
//   named   the bits an option's keyword of the bit `bit` asks for
//   ask     folds an option's bits into the change asked so far; `set`
//           for an option that sets them, else one that clears them
//   lacks   what a value lacks of the change; it holds the change when it
//           lacks nothing (holds)
// Both kinds are shown alike, as the keywords of their set bits
// (for_each_named_bit): a level's line names every level the object needs,
// as readelf's does.
struct kind_rule {
  std::uint32_t (*named)(std::uint32_t bit);
  void (*ask)(property_change& change, std::uint32_t bits, bool set);
  property_shortfall (*lacks)(const property_change& change, std::uint32_t value);

  bool holds(const property_change& change, std::uint32_t value) const { return !lacks(change, value).any(); }
};
inline constexpr kind_rule kind_rules[] = {
    // bits: each bit on its own; the last option naming a bit decides it.
    {[](std::uint32_t bit) { return bit; },
     [](property_change& change, std::uint32_t bits, bool set) {
       (set ? change.set : change.clear) |= bits;
       (set ? change.clear : change.set) &= ~bits;
     },
     [](const property_change& change, std::uint32_t value) {
       return property_shortfall{change.set & ~value, value & change.clear};
     }},
    // level: a level and every level below it, every other bit cleared; it
    // holds while no level above it is needed, and lacks no level below it.
    {[](std::uint32_t bit) { return bit | (bit - 1); },
     [](property_change& change, std::uint32_t bits, bool) { change = {bits, ~bits}; },
     [](const property_change& change, std::uint32_t value) { return property_shortfall{0, value & change.clear}; }},
};
inline constexpr const kind_rule& rule_of(property_kind kind) { return kind_rules[static_cast<std::size_t>(kind)]; }

// Hands `visit` the keyword of every bit set in `value` that has one, in
// table order, aliases passed over; returns the set bits that have none.
template <typename Visit>
std::uint32_t for_each_named_bit(keyword_table table, std::uint32_t value, Visit visit) {
  for (const keyword& k : table) {
    if (k.alias || (value & k.value) == 0) continue;
    visit(k.text);
    value &= ~k.value;
  }
  return value;
}
// The bits of a value: the keywords of the set bits in table order, then
// any other set bits as one hexadecimal number ("ibt shstk 0x10"); "none"
// for 0.
std::string bit_names(keyword_table table, std::uint32_t value);

// One property found in an object: where its value lies in the file, and
// what it holds.
struct property_instance {
  std::uint64_t offset = 0;
  std::uint32_t value = 0;
};
// What a walk found, by row (property_id): every instance of a property
// in a relocatable object (the linker ORs them), the first in a program
// (the loader reads that one).
using found_properties = std::array<std::vector<property_instance>, property_count>;

// Every copy of the properties a walk looked for in one object:
//   used     the copies their consumer reads: the linker's in a relocatable
//            object (every instance), the loader's in a program (the note
//            PT_GNU_PROPERTY covers where the program has that entry; the
//            first of each row in the PT_NOTE segments otherwise, on
//            machines whose loader reads those)
//   others   in a program, the first of each row in the PT_NOTE segments
//            where the loader reads another copy or none; an edit keeps
//            them in step with the used ones
//   gnu_property  whether the program has a PT_GNU_PROPERTY entry
struct property_copies {
  found_properties used;
  found_properties others;
  bool gnu_property = false;
};

// The value of a property as its consumer takes it: the OR of its
// instances; none when the object has none.
std::optional<std::uint32_t> property_value(const found_properties& found, property_id row);

// Finds the properties of the rows in `wanted`, all of the object's
// machine, in the program-property notes of `object`: through the
// program-header table, its PT_NOTE segments in table order and its
// PT_GNU_PROPERTY segment for an executable or shared object, through the
// section-header table and its SHT_NOTE sections in table order for a
// relocatable object (the type as `header` says). Nothing outside the
// object's bytes is read; never writes. A failure is reported under
// `name`, once, and yields nothing found before it; a PT_GNU_PROPERTY that
// does not hold a note the kernel would accept is one.
std::optional<property_copies> find_property_copies(shown_name name, object_bytes object, const header_image& header,
                                                    std::span<const property_id> wanted, const reporter& report);
// The copies their consumer reads, of find_property_copies.
std::optional<found_properties> find_properties(shown_name name, object_bytes object, const header_image& header,
                                                std::span<const property_id> wanted, const reporter& report);

// Every property row of the object's machine, read in one walk without
// changing anything, from `object`, whose file may be open read-only: for
// an executable, shared object or relocatable object, plain or an archive
// member. An object of another type, or of a machine without rows, has
// none and is no failure.
std::optional<found_properties> read_properties(shown_name name, object_bytes object, const header_image& header,
                                                const reporter& report = reporter::printing);

// Runs right after edit_object accepted the same object, with the header
// as edit_object read it (its decoded fields the file's old ones): sets
// the values of the properties the request changes, each only where it
// differs, all of them or none. `member` says whether the object is an
// archive member; only properties of scope every_object reach those.
bool edit_properties(shown_name name, object_bytes object, const header_image& header,
                     const property_request& request, bool member);

}  // namespace hdrmend
