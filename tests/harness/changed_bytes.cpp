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

// The file ranges of the PT_NOTE segments, as the file's own program
// headers give them (cut at the end of the file).
std::vector<note_range> note_ranges(byte_span f) {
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
    if (number(f, at, 4, big) != 4) continue;
    std::uint64_t off = is64 ? number(f, at + 8, 8, big) : number(f, at + 4, 4, big);
    std::uint64_t filesz = is64 ? number(f, at + 32, 8, big) : number(f, at + 16, 4, big);
    if (off > f.size()) continue;
    out.push_back({off, filesz > f.size() - off ? f.size() : off + filesz});
  }
  return out;
}

// Whether [at, at + 4) of `after` is the feature value of `before` updated
// by the request's masks, inside a PT_NOTE segment.
bool is_feature_update(byte_span before, byte_span after, std::uint64_t at, const request& r) {
  if (at + 4 > before.size() || before.size() <= ei_data) return false;
  bool big = before[ei_data] == 2;
  auto old_value = static_cast<std::uint32_t>(number(before, at, 4, big));
  auto new_value = static_cast<std::uint32_t>(number(after, at, 4, big));
  return new_value == ((old_value | r.features_on) & ~r.features_off) && inside_note(before, at);
}

// Whether [at, at + 4) of `after` is the request's ISA level, inside a
// PT_NOTE segment.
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

// Whether the changed bytes `stray` (ascending) are covered by at most one
// updated feature value and one ISA level. Each run of changed bytes is
// one value; a window may pass for either by chance, so every choice is
// tried.
bool are_property_values(byte_span before, byte_span after, const std::vector<std::uint64_t>& stray,
                         const request& r) {
  if (stray.back() - stray.front() < 8) {
    std::uint64_t low = stray.front() >= 3 ? stray.front() - 3 : 0;
    for (std::uint64_t f = low; f <= stray.back(); ++f)
      for (std::uint64_t i = f >= 3 ? f - 3 : 0; i <= f + 3; ++i)
        if (i != f && is_overlapping_update(before, after, f, i, r)) return true;
  }
  std::function<bool(std::size_t, bool, bool)> cover = [&](std::size_t i, bool features_seen, bool isa_seen) {
    if (i == stray.size()) return true;
    std::uint64_t first = stray[i];
    for (std::uint64_t at = first >= 3 ? first - 3 : 0; at <= first; ++at) {
      std::size_t next = i;
      while (next < stray.size() && stray[next] < at + 4) ++next;
      if (!features_seen && (r.features_on | r.features_off) != 0 && is_feature_update(before, after, at, r) &&
          cover(next, true, isa_seen))
        return true;
      if (!isa_seen && is_isa_update(before, after, at, r) && cover(next, features_seen, true)) return true;
    }
    return false;
  };
  return cover(0, false, false);
}

}  // namespace

bool inside_note(byte_span f, std::uint64_t at) {
  for (const note_range& range : note_ranges(f))
    if (at >= range.begin && at + 4 <= range.end) return true;
  return false;
}

std::string check_file(byte_span before, byte_span after, const std::vector<object>& accepted, bool feature_pass,
                       const request& r) {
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
  if (stray.empty()) return "";

  // What is left may only be the 4-byte feature value and ISA level.
  if (feature_pass && are_property_values(before, after, stray, r)) return "";
  std::snprintf(text, sizeof text, "byte %llu changed from 0x%02x to 0x%02x, which the request does not name "
                "(%zu stray bytes)", static_cast<unsigned long long>(stray.front()), before[stray.front()],
                after[stray.front()], stray.size());
  return text;
}

}  // namespace changed_bytes
