// ar archives, ordinary and thin: what an operand's magic says it is, and
// the walk that hands every member object to an action (the header edit,
// or showing the header) where its bytes live.
//
// Results follow support.h: false after failures that have been reported.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "elf/elf.h"
#include "support/support.h"

namespace hdrmend {

// What an operand is, by its first eight bytes: "!<arch>\n" an ordinary
// archive, "!<thin>\n" a thin one, anything else an object.
enum class operand_kind { object, ordinary_archive, thin_archive };
inline constexpr std::size_t archive_magic_size = 8;
operand_kind kind_of_operand(std::span<const unsigned char, archive_magic_size> magic);

// A member's name in the archive that holds it, as the archive gives it,
// which the walk may read from the archive only when it is first asked
// for (a long name); empty after a reported failure to read it.
class member_text {
 public:
  // The text that `source`'s `std::string_view name()` gives.
  template <class source_type>
  explicit member_text(source_type& source)
      : source_(&source), name_([](void* named) { return static_cast<source_type*>(named)->name(); }) {}
  std::string_view name() const { return name_(source_); }

 private:
  void* source_;
  std::string_view (*name_)(void*);
};

// Where a member lies, in the bytes the command line and the archive give
// (not the printable form): the archive operand, the member's name in the
// archive that holds it, the nested archive a thin archive finds it in
// (empty when there is none), and the file its bytes are in (the archive,
// the nested archive, or a thin member's own file).
struct member_parts {
  std::string_view archive;
  member_text member;
  std::string_view nested;
  std::string_view file;
};

// What the walk does with one member object: `name` is its display name,
// formed when first printed, `object` where its bytes are, `parts` where
// it lies. Both names are valid while the action runs. False after a
// reported failure.
using member_action = std::function<bool(shown_name name, object_bytes object, const member_parts& parts)>;

// When the walk forms the display name it hands an action: as it reaches
// the member, for an action that prints every member's name (--show, a
// preview), where a name that cannot be formed ends the walk; or the first
// time the action prints it, for one that seldom does (an edit), where a
// name that cannot be formed then is reported and the archive's name
// stands for it.
enum class name_forming { on_reaching, on_printing };

// Hands every member of the archive of `kind` in `archive_file`, whose
// magic has been read, to `action`. Member files and nested archives are
// opened with `access`, and closed (their closes checked) by the walk
// itself. `name` is the operand as given, used in every display name,
// formed as `forming` says, and in every path a message prints. True when
// every member was handled.
//
// `directory` is where a thin archive's member files and nested archives
// are opened from: AT_FDCWD for an operand named on the command line,
// each by its name joined onto `name`'s directory; for an archive a
// directory walk found, the walk's descriptor of the directory it found it
// in, each by its name as the archive gives it, so that the part of the
// path inside the walked tree is never looked up again by name (a name
// that is absolute, or climbs out with "..", still leads where it says).
bool walk_archive(const char* name, int directory, file& archive_file, operand_kind kind, file::access access,
                  name_forming forming, const member_action& action);

}  // namespace hdrmend
