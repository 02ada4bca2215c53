#include "changed_bytes.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

namespace changed_bytes {

namespace {

constexpr std::uint64_t ei_class = 4, ei_data = 5, ei_osabi = 7, ei_abiversion = 8;

std::uint64_t number(byte_span b, std::uint64_t at, int width, bool big) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    int shift = 8 * (big ? width - 1 - i : i);
    v |= static_cast<std::uint64_t>(b[at + static_cast<std::uint64_t>(i)]) << shift;
  }
  return v;
}

// The byte the request may leave at `offset` of an object's header (of the
// given byte order), besides the old one.
std::optional<unsigned char> requested_byte(std::uint64_t offset, bool big, const request& r) {
  auto half = [&](std::optional<std::uint16_t> value, std::uint64_t index) -> std::optional<unsigned char> {
    if (!value) return std::nullopt;
    int shift = big ? 8 * static_cast<int>(1 - index) : 8 * static_cast<int>(index);
    return static_cast<unsigned char>((*value >> shift) & 0xff);
  };
  switch (offset) {
    case ei_osabi: return r.osabi;
    case ei_abiversion: return r.abiversion;
    case 16: case 17: return half(r.type, offset - 16);
    case 18: case 19: return half(r.machine, offset - 18);
    default: return std::nullopt;
  }
}

struct note_range {
  std::uint64_t begin, end;
};

constexpr std::uint64_t pt_note = 4, pt_gnu_property = 0x6474e553;

// The file ranges of the PT_NOTE segments, or with `type` those of
// another type, as the file's own program headers give them (cut at the
// end of the file).
std::vector<note_range> note_ranges(byte_span f, std::uint64_t type = pt_note) {
  std::vector<note_range> out;
  if (f.size() < 52) return out;
  bool is64 = f[ei_class] == 2, big = f[ei_data] == 2;
  if (is64 && f.size() < 64) return out;
  std::uint64_t phoff = is64 ? number(f, 32, 8, big) : number(f, 28, 4, big);
  std::uint64_t phnum = is64 ? number(f, 56, 2, big) : number(f, 44, 2, big);
  std::uint64_t stride = is64 ? 56 : 32;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    std::uint64_t at = phoff + i * stride;
    if (phoff > f.size() || at > f.size() || stride > f.size() - at) break;
    if (number(f, at, 4, big) != type) continue;
    std::uint64_t off = is64 ? number(f, at + 8, 8, big) : number(f, at + 4, 4, big);
    std::uint64_t filesz = is64 ? number(f, at + 32, 8, big) : number(f, at + 16, 4, big);
    if (off > f.size()) continue;
    out.push_back({off, filesz > f.size() - off ? f.size() : off + filesz});
  }
  return out;
}

std::uint32_t updated(std::uint32_t value, const request& r) { return (value | r.features_on) & ~r.features_off; }

// The 4-byte property values of the program-property note at the start of
// each PT_GNU_PROPERTY segment of `f`, as far as they lie inside it.
std::vector<std::uint32_t> loader_values(byte_span f) {
  std::vector<std::uint32_t> out;
  if (f.size() <= ei_data) return out;
  bool is64 = f[ei_class] == 2, big = f[ei_data] == 2;
  std::uint64_t align = is64 ? 8 : 4;
  for (const note_range& range : note_ranges(f, pt_gnu_property)) {
    if (range.end - range.begin < 16) continue;
    std::uint64_t descsz = number(f, range.begin + 4, 4, big);
    std::uint64_t q = range.begin + 16, end = std::min(q + descsz, range.end);
    while (q + 8 <= end) {
      std::uint64_t datasz = number(f, q + 4, 4, big);
      if (datasz == 4 && q + 12 <= end) out.push_back(static_cast<std::uint32_t>(number(f, q + 8, 4, big)));
      q += 8 + (datasz + align - 1) / align * align;
    }
  }
  return out;
}

// Whether [at, at + 4) of `after` is a feature value updated by the
// request's masks, inside a PT_NOTE or PT_GNU_PROPERTY segment: its own
// old value updated, or, for a copy kept in step with the loader's, the
// old value of a property in a PT_GNU_PROPERTY segment updated.
bool is_feature_update(byte_span before, byte_span after, std::uint64_t at, const request& r) {
  if (at + 4 > before.size() || before.size() <= ei_data) return false;
  bool big = before[ei_data] == 2;
  auto old_value = static_cast<std::uint32_t>(number(before, at, 4, big));
  auto new_value = static_cast<std::uint32_t>(number(after, at, 4, big));
  if (!inside_note(before, at)) return false;
  if (new_value == updated(old_value, r)) return true;
  for (std::uint32_t loaders : loader_values(before))
    if (new_value == updated(loaders, r)) return true;
  return false;
}

// Whether [at, at + 4) of `after` is the request's ISA level, inside a
// PT_NOTE or PT_GNU_PROPERTY segment.
bool is_isa_update(byte_span before, byte_span after, std::uint64_t at, const request& r) {
  if (!r.isa_needed || at + 4 > before.size() || before.size() <= ei_data) return false;
  bool big = before[ei_data] == 2;
  return static_cast<std::uint32_t>(number(after, at, 4, big)) == *r.isa_needed && inside_note(before, at);
}

// Whether `after` is `before` with the updated feature value written at
// `features` and then the ISA level at `isa`, two places that overlap: a
// hostile file can have note segments that share bytes.
bool is_overlapping_update(byte_span before, byte_span after, std::uint64_t features, std::uint64_t isa,
                           const request& r) {
  if (!r.isa_needed || features + 4 > before.size() || isa + 4 > before.size() || before.size() <= ei_data)
    return false;
  if (!inside_note(before, features) || !inside_note(before, isa)) return false;
  bool big = before[ei_data] == 2;
  std::vector<unsigned char> expected(before.begin(), before.end());
  auto old_value = static_cast<std::uint32_t>(number(before, features, 4, big));
  std::uint32_t values[2] = {(old_value | r.features_on) & ~r.features_off, *r.isa_needed};
  std::uint64_t at[2] = {features, isa};
  for (int k = 0; k < 2; ++k)
    for (unsigned j = 0; j < 4; ++j)
      expected[at[k] + j] = static_cast<unsigned char>(values[k] >> (big ? 8 * (3 - j) : 8 * j));
  return std::equal(expected.begin(), expected.end(), after.begin());
}

// Whether the changed bytes `stray` (ascending) are covered by at most two
// updated feature values and two ISA levels: the loader's copy and one in
// a PT_NOTE segment, each written whole, the feature values alike. Each
// run of changed bytes is one value; a window may pass for either by
// chance, so every choice is tried.
bool are_property_values(byte_span before, byte_span after, const std::vector<std::uint64_t>& stray,
                         const request& r) {
  if (stray.back() - stray.front() < 8) {
    std::uint64_t low = stray.front() >= 3 ? stray.front() - 3 : 0;
    for (std::uint64_t f = low; f <= stray.back(); ++f)
      for (std::uint64_t i = f >= 3 ? f - 3 : 0; i <= f + 3; ++i)
        if (i != f && is_overlapping_update(before, after, f, i, r)) return true;
  }
  constexpr int copies = 2;
  bool big = before.size() > ei_data && before[ei_data] == 2;
  std::function<bool(std::size_t, int, std::optional<std::uint32_t>, int)> cover =
      [&](std::size_t i, int features_seen, std::optional<std::uint32_t> feature_value, int isa_seen) {
        if (i == stray.size()) return true;
        std::uint64_t first = stray[i];
        for (std::uint64_t at = first >= 3 ? first - 3 : 0; at <= first; ++at) {
          std::size_t next = i;
          while (next < stray.size() && stray[next] < at + 4) ++next;
          if (features_seen < copies && (r.features_on | r.features_off) != 0 &&
              is_feature_update(before, after, at, r)) {
            auto value = static_cast<std::uint32_t>(number(after, at, 4, big));
            if ((!feature_value || *feature_value == value) && cover(next, features_seen + 1, value, isa_seen))
              return true;
          }
          if (isa_seen < copies && is_isa_update(before, after, at, r) &&
              cover(next, features_seen, feature_value, isa_seen + 1))
            return true;
        }
        return false;
      };
  return cover(0, 0, std::nullopt, 0);
}

std::optional<std::uint64_t> round_up(std::uint64_t x, std::uint64_t alignment) {
  std::uint64_t raised;
  if (__builtin_add_overflow(x, alignment - 1, &raised)) return std::nullopt;
  return raised & ~(alignment - 1);
}

// The ISA values of one program-property descriptor at [desc, desc + size)
// of the object `b` (whose file offset is `base`).
void descriptor_isa_values(byte_span b, std::uint64_t base, std::uint64_t desc, std::uint64_t size, bool is64,
                           bool big, std::vector<isa_value>& out) {
  constexpr std::uint64_t isa_1_needed = 0xc0008002;
  std::uint64_t q = desc, end = desc + size;
  while (q <= end && end - q >= 8) {
    std::uint64_t type = number(b, q, 4, big), datasz = number(b, q + 4, 4, big);
    if (datasz > end - q - 8) return;
    if (type == isa_1_needed && datasz == 4) out.push_back({base + q + 8, big});
    std::optional<std::uint64_t> step = round_up(datasz, is64 ? 8 : 4);
    if (!step || *step > end - q - 8) return;
    q += 8 + *step;
  }
}

// The ISA values of the notes at [off, off + size) of `b`, aligned to
// `align`.
void note_isa_values(byte_span b, std::uint64_t base, std::uint64_t off, std::uint64_t size, std::uint64_t align,
                     bool is64, bool big, std::vector<isa_value>& out) {
  std::uint64_t p = 0;
  while (size - p >= 12) {
    std::uint64_t namesz = number(b, off + p, 4, big), descsz = number(b, off + p + 4, 4, big);
    std::uint64_t type = number(b, off + p + 8, 4, big);
    std::optional<std::uint64_t> desc_off = round_up(12 + namesz, align);
    if (!desc_off || *desc_off > size - p || descsz > size - p - *desc_off) return;
    std::uint64_t desc = p + *desc_off;
    const unsigned char gnu[4] = {'G', 'N', 'U', 0};
    if (namesz == 4 && type == 5 && std::equal(gnu, gnu + 4, b.begin() + static_cast<std::ptrdiff_t>(off + p + 12)))
      descriptor_isa_values(b, base, off + desc, descsz, is64, big, out);
    std::optional<std::uint64_t> step = round_up(descsz, align);
    if (!step || *step > size - desc) return;
    p = desc + *step;
  }
}

}  // namespace

std::vector<isa_value> relocatable_isa_values(byte_span f, object o) {
  std::vector<isa_value> out;
  if (o.start >= o.end || o.end > f.size()) return out;
  byte_span b = f.subspan(o.start, o.end - o.start);
  if (b.size() < 52 || b[0] != 0x7f || b[1] != 'E' || b[2] != 'L' || b[3] != 'F') return out;
  if (b[ei_class] != 1 && b[ei_class] != 2) return out;
  bool is64 = b[ei_class] == 2, big = b[ei_data] == 2;
  if (is64 && b.size() < 64) return out;
  std::uint64_t machine = number(b, 18, 2, big);
  if (number(b, 16, 2, big) != 1 || (machine != 3 && machine != 62)) return out;
  std::uint64_t shoff = is64 ? number(b, 40, 8, big) : number(b, 32, 4, big);
  std::uint64_t count = number(b, is64 ? 60 : 48, 2, big);
  std::uint64_t stride = is64 ? 64 : 40;
  if (shoff == 0 || shoff > b.size()) return out;
  std::uint64_t entries = (b.size() - shoff) / stride;
  if (count == 0 && entries > 0) count = is64 ? number(b, shoff + 32, 8, big) : number(b, shoff + 20, 4, big);
  for (std::uint64_t i = 0; i < count && i < entries; ++i) {
    std::uint64_t e = shoff + i * stride;
    if (number(b, e + 4, 4, big) != 7) continue;
    std::uint64_t off = is64 ? number(b, e + 24, 8, big) : number(b, e + 16, 4, big);
    std::uint64_t size = is64 ? number(b, e + 32, 8, big) : number(b, e + 20, 4, big);
    std::uint64_t align = is64 ? number(b, e + 48, 8, big) : number(b, e + 32, 4, big);
    if (align == 0) align = 1;
    if ((align & (align - 1)) != 0 || off > b.size() || size > b.size() - off) continue;
    note_isa_values(b, o.start, off, size, align, is64, big, out);
  }
  return out;
}

bool inside_note(byte_span f, std::uint64_t at) {
  for (std::uint64_t type : {pt_note, pt_gnu_property})
    for (const note_range& range : note_ranges(f, type))
      if (at >= range.begin && at + 4 <= range.end) return true;
  return false;
}

std::string check_file(byte_span before, byte_span after, const std::vector<object>& accepted, bool feature_pass,
                       const request& r, const std::vector<isa_value>& isa_values) {
  char text[160];
  if (before.size() != after.size()) {
    std::snprintf(text, sizeof text, "size changed from %zu to %zu", before.size(), after.size());
    return text;
  }

  // The offsets the accepted objects may change, with the bytes each may
  // take besides its old one (objects whose starts are not known for sure
  // may overlap).
  std::map<std::uint64_t, std::vector<unsigned char>> allowed;
  for (const object& o : accepted) {
    if (o.start >= o.end || o.end > before.size()) continue;
    bool big = o.end - o.start > ei_data && before[o.start + ei_data] == 2;
    for (std::uint64_t off : {ei_osabi, ei_abiversion, std::uint64_t{16}, std::uint64_t{17}, std::uint64_t{18},
                              std::uint64_t{19}}) {
      std::optional<unsigned char> value = requested_byte(off, big, r);
      if (value && o.start + off < o.end) allowed[o.start + off].push_back(*value);
    }
  }

  std::vector<std::uint64_t> stray;
  for (std::uint64_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    auto it = allowed.find(i);
    if (it != allowed.end() && std::find(it->second.begin(), it->second.end(), after[i]) != it->second.end()) continue;
    stray.push_back(i);
  }
  // The ISA values of relocatable objects that now hold the level, whole.
  if (r.isa_needed && !stray.empty()) {
    std::vector<bool> covered(stray.size(), false);
    for (const isa_value& v : isa_values) {
      if (v.offset > before.size() || before.size() - v.offset < 4) continue;
      if (static_cast<std::uint32_t>(number(after, v.offset, 4, v.big_endian)) != *r.isa_needed) continue;
      for (std::size_t i = 0; i < stray.size(); ++i)
        if (stray[i] >= v.offset && stray[i] < v.offset + 4) covered[i] = true;
    }
    std::vector<std::uint64_t> rest;
    for (std::size_t i = 0; i < stray.size(); ++i)
      if (!covered[i]) rest.push_back(stray[i]);
    stray.swap(rest);
  }
  if (stray.empty()) return "";

  // What is left may only be the 4-byte feature value and ISA level.
  if (feature_pass && are_property_values(before, after, stray, r)) return "";
  std::snprintf(text, sizeof text, "byte %llu changed from 0x%02x to 0x%02x, which the request does not name "
                "(%zu stray bytes)", static_cast<unsigned long long>(stray.front()), before[stray.front()],
                after[stray.front()], stray.size());
  return text;
}

}  // namespace changed_bytes
