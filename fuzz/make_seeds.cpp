// Writes the seed corpora of the fuzz targets: small, valid inputs that
// reach deep into each format, built byte by byte so that every seed shows
// what it holds. Usage: fuzz_seeds DIR; makes DIR/<target>/ with the seeds
// and an empty DIR/../work/<target>/ for what the fuzzer finds.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ar_writer.h"
#include "elf_writer.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;
using fuzz::bytes;

namespace {

using elf_writer::put;

// The defaults describe a 64-bit little-endian x86-64 executable, so a seed names only the fields
// in which it differs. Designated initializers have to keep the declaration order of these
// members.
struct elf_spec {
  bool is64 = true, big = false;
  int type = et_exec, machine = em_x86_64, osabi = 0, abiversion = 0;
  // A size no larger than the header, such as the default 0, adds nothing. With 80 and a 32-bit
  // object, 28 filler bytes follow the 52 of the header.
  std::size_t size = 0;  // pad to this size
};

// Returns a bare header, 64 or 52 bytes long, with every field not set here left zero. program()
// and relocatable() start from it and later fill in the offset and entry count of their own table.
bytes elf_header(const elf_spec& s) {
  bytes b(s.is64 ? 64 : 52, '\0');
  b[0] = 0x7f; b[1] = 'E'; b[2] = 'L'; b[3] = 'F';
  b[4] = s.is64 ? 2 : 1;
  b[5] = s.big ? 2 : 1;
  b[6] = 1;
  b[7] = static_cast<char>(s.osabi);
  b[8] = static_cast<char>(s.abiversion);
  // The fields from here on are wider than a byte, so each needs a width and a byte order. e_type,
  // e_machine and e_version lie at the same offsets in both classes; the address-sized fields
  // behind them shift whatever follows.
  put(b, 16, static_cast<std::uint64_t>(s.type), 2, s.big);
  put(b, 18, static_cast<std::uint64_t>(s.machine), 2, s.big);
  put(b, 20, 1, 4, s.big);
  put(b, s.is64 ? 52 : 40, s.is64 ? 64 : 52, 2, s.big);
  // e_phentsize is set even when no table follows. It must equal the stride program() uses, 56 or
  // 32.
  put(b, s.is64 ? 54 : 42, s.is64 ? 56 : 32, 2, s.big);
  while (b.size() < s.size) b.push_back(static_cast<char>(0xa5 ^ b.size()));
  return b;
}

// A program-property note holding the given properties (type, data) with
// the segment's alignment.
struct property {
  std::uint32_t type;
  // Held without padding, because property_note records this length and pads behind it.
  bytes data;
};

// The descriptor is built first because its length goes into the note header. `align` must not be
// zero, as it is a divisor. One property with 4 bytes of data takes 4 + 4 + 4 = 12 bytes;
// alignment 8 pads that to 16, giving a note of 32 bytes, while alignment 4 leaves it at 12,
// giving 28.
bytes property_note(const std::vector<property>& props, std::uint64_t align, bool big) {
  bytes desc;
  for (const auto& p : props) {
    // Each property starts where the padded previous one ended, and put extends the buffer when it
    // writes at its end.
    std::size_t at = desc.size();
    put(desc, at, p.type, 4, big);
    put(desc, at + 4, p.data.size(), 4, big);
    desc += p.data;
    while (desc.size() % align) desc.push_back('\0');
  }
  // The note header is three 4-byte words in either class: name length, descriptor length and
  // type, where 5 is NT_GNU_PROPERTY_TYPE_0.
  bytes note;
  put(note, 0, 4, 4, big);
  put(note, 4, desc.size(), 4, big);
  put(note, 8, 5, 4, big);
  // The explicit length keeps the terminating NUL, which the name length of 4 counts. The name
  // ends at byte 16, a multiple of both 4 and 8, so the descriptor starts aligned.
  note += std::string("GNU\0", 4);
  while (note.size() % align) note.push_back('\0');
  return note + desc;
}

// A 20-byte note that has the same "GNU" name but type 1 instead of 5, so a reader has to look at
// the type, not just the name, to pass over it.
bytes other_note(bool big) {
  bytes note;
  put(note, 0, 4, 4, big);
  put(note, 4, 4, 4, big);
  put(note, 8, 1, 4, big);
  note += std::string("GNU\0", 4);
  note += std::string("\1\2\3\4", 4);
  return note;
}

// Encodes a 4-byte property value in the object's byte order, which must be the one given to the
// note around it.
bytes feature_value(std::uint32_t v, bool big) {
  bytes b;
  put(b, 0, v, 4, big);
  return b;
}

constexpr std::uint32_t pt_note_type = 4, pt_gnu_property_type = 0x6474e553;

// An executable whose program-header table has a PT_LOAD and one entry per
// segment given, of the type `types` gives it (PT_NOTE where it gives
// none), the segments following the table.
bytes program(const elf_spec& s, const std::vector<bytes>& segments, std::uint64_t align,
              const std::vector<std::uint32_t>& types = {}) {
  bytes b = elf_header(s);
  std::size_t stride = s.is64 ? 56 : 32;
  // The table starts right behind the header and any filler, so its offset is the size before
  // anything is added.
  std::size_t phoff = b.size();
  std::size_t phnum = segments.size() + 1;
  put(b, s.is64 ? 32 : 28, phoff, s.is64 ? 8 : 4, s.big);
  put(b, s.is64 ? 56 : 44, phnum, 2, s.big);
  // Reserves the whole table as zeros before any segment is appended, so the entries can be filled
  // in afterwards. A 32-bit program with one segment has 52 + 2 * 32 = 116 bytes here, padded to
  // 120.
  b.resize(phoff + phnum * stride, '\0');
  while (b.size() % 8) b.push_back('\0');
  put(b, phoff, 1, 4, s.big);  // PT_LOAD first, passed over
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::size_t entry = phoff + (i + 1) * stride;
    // The offset has to be taken before the segment is appended. Only the first segment is padded
    // to 8 bytes; later ones follow the previous one directly.
    std::size_t offset = b.size();
    b += segments[i];
    elf_writer::put_program_header(b, entry, s.is64, s.big,
                                   {.type = i < types.size() ? types[i] : pt_note_type, .offset = offset,
                                    .filesz = segments[i].size(), .align = align,
                                    .flags = 0, .memsz = segments[i].size()});
  }
  return b;
}

// A relocatable object: the header, the notes of each section, then the
// section-header table (a null entry, a PT_LOAD-like SHT_PROGBITS entry
// passed over, one SHT_NOTE entry for each section); with `extended`,
// e_shnum is 0 and entry 0's sh_size holds the count.
bytes relocatable(const elf_spec& s, const std::vector<bytes>& sections, std::uint64_t align, bool extended) {
  bytes b = elf_header(s);
  // Offset and size of each section, kept because the table that records them is written only
  // after all the sections.
  std::vector<std::pair<std::size_t, std::size_t>> placed;
  for (const bytes& section : sections) {
    while (b.size() % 8) b.push_back('\0');
    placed.emplace_back(b.size(), section.size());
    b += section;
  }
  while (b.size() % 8) b.push_back('\0');
  // Two entries more than sections, for the null and the SHT_PROGBITS entry. A 64-bit object with
  // one 32-byte note has the note at 64, the table at 96 and three entries, 288 bytes in all.
  std::size_t shoff = b.size(), stride = s.is64 ? 64 : 40, count = sections.size() + 2;
  b.resize(shoff + count * stride, '\0');
  // Writes a field whose width follows the class, 8 bytes or 4, such as sh_offset, sh_size or
  // sh_addralign. sh_type is 4 bytes in both classes and at the same offset, so it is written with
  // put directly.
  auto field = [&](std::size_t entry, int offset32, int offset64, std::uint64_t value) {
    put(b, shoff + entry * stride + static_cast<std::size_t>(s.is64 ? offset64 : offset32), value, s.is64 ? 8 : 4,
        s.big);
  };
  // Must agree with the zero e_shnum below: a reader that finds 0 there takes the count from this
  // field. With one section the value is 3.
  if (extended) field(0, 20, 32, count);
  put(b, shoff + stride + 4, 1, 4, s.big);  // SHT_PROGBITS
  for (std::size_t i = 0; i < sections.size(); ++i) {
    // Entries 0 and 1 are taken, so section i is described by entry i + 2.
    std::size_t entry = i + 2;
    put(b, shoff + entry * stride + 4, 7, 4, s.big);  // SHT_NOTE
    field(entry, 16, 24, placed[i].first);
    field(entry, 20, 32, placed[i].second);
    field(entry, 32, 48, align);
  }
  put(b, s.is64 ? 40 : 32, shoff, s.is64 ? 8 : 4, s.big);
  put(b, s.is64 ? 60 : 48, extended ? 0 : count, 2, s.big);
  put(b, s.is64 ? 58 : 46, stride, 2, s.big);
  return b;
}

// Members and their headers come from the ar writer the tests use.
using ar_writer::member;
bytes member_header(const std::string& name, std::size_t size) { return ar_writer::header(name, size); }

// -1 leaves a field out of the request, since 0 is a valid OS ABI. A machine given on either side
// also sets the class that belongs to it on that side.
edit_request make_request(std::int32_t new_osabi, std::int32_t new_machine, std::int32_t want_machine = -1) {
  edit_request r;
  if (new_osabi != -1) r.header.fields[field_osabi].written = static_cast<std::uint8_t>(new_osabi);
  if (new_machine != -1) r.header.fields[field_machine].written = static_cast<std::uint16_t>(new_machine);
  if (want_machine != -1) r.header.fields[field_machine].wanted = static_cast<std::uint16_t>(want_machine);
  if (want_machine != -1) r.header.want_class = class_for_machine(want_machine);
  if (new_machine != -1) r.header.new_class = class_for_machine(new_machine);
  return r;
}

// The directory must already exist. Binary mode and the explicit size keep NUL and newline bytes
// as they are.
void write(const fs::path& dir, const std::string& name, const bytes& content) {
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Crosses four objects with three requests and two placements, 24 seeds in all. The counter runs
// on across the objects, so le64 has numbers 0 to 5 and be64 6 to 11.
void header_seeds(const fs::path& dir) {
  std::vector<std::pair<std::string, bytes>> objects = {
      {"le64", elf_header({})},
      {"be64", elf_header({.big = true, .machine = 21})},
      {"le32", elf_header({.is64 = false, .machine = em_386})},
      {"be32", elf_header({.is64 = false, .big = true, .type = et_rel, .machine = 8, .size = 80})},
  };
  edit_request set_osabi = make_request(3, -1);
  edit_request to_x86_64 = make_request(-1, em_x86_64);
  // The wanted values equal the defaults of elf_spec, so the first three objects match them, while
  // be32 differs in its type, et_rel.
  edit_request checked;
  checked.header.fields[field_type].wanted = et_exec;
  checked.header.fields[field_osabi].wanted = 0;
  checked.header.fields[field_abiversion].wanted = 0;
  checked.header.fields[field_type].written = et_dyn;
  // The largest value this one-byte field can hold.
  checked.header.fields[field_abiversion].written = 255;
  int n = 0;
  for (const auto& [name, object] : objects) {
    for (const auto* r : {&set_osabi, &to_x86_64, &checked}) {
      // start 0, unlimited; and the same object behind 8 bytes, limited.
      write(dir, name + "-" + std::to_string(n++), fuzz::encode_request(*r) + bytes("\0\0", 2) + object);
      // The first byte, 8, is the length of "padding!", so the start falls on the object's first
      // byte.
      write(dir, name + "-" + std::to_string(n++),
            fuzz::encode_request(*r) + bytes("\x08\xc0", 2) + bytes("padding!") + object);
    }
  }
}

// AArch64 objects (machine 183), whose feature-1 AND property is
// 0xc0000000 (bti 1, pac 2, gcs 4): programs and relocatable objects in
// every class and byte order, beside an x86-looking 0xc0000002 property
// that is no property of theirs, and an x86 program holding a 0xc0000000
// one that the AArch64 masks must not reach.
void aarch64_feature_seeds(const fs::path& dir, const bytes& no_level) {
  // Applied to the value 3 in `marked`, this clears 1 and sets 4, giving 6.
  edit_request flip = make_request(-1, -1);
  flip.properties[aarch64_features].set = aarch64_feature_gcs;
  flip.properties[aarch64_features].clear = aarch64_feature_bti;
  // Asks for AArch64 and x86 bits at once, along with a header change, so that each object also
  // meets a mask meant for the other architecture.
  edit_request both = make_request(3, -1);
  both.properties[aarch64_features].set = aarch64_feature_bti | aarch64_feature_pac;
  both.properties[x86_features].set = x86_feature_ibt;
  for (bool big : {false, true}) {
    for (bool is64 : {true, false}) {
      std::uint64_t align = is64 ? 8 : 4;
      elf_spec s{.is64 = is64, .big = big, .type = et_exec, .machine = em_aarch64};
      bytes marked = property_note({{gnu_property_aarch64_feature_1_and, feature_value(3, big)}}, align, big);
      // The x86 type comes first, so a reader has to step over it to reach the AArch64 property.
      bytes mixed = property_note({{gnu_property_x86_feature_1_and, feature_value(2, big)},
                                   {gnu_property_aarch64_feature_1_and, feature_value(1, big)}},
                                  align, big);
      std::string tag = std::string("aarch64-") + (big ? "be" : "le") + (is64 ? "64" : "32");
      write(dir, tag + "-one", fuzz::encode_request(flip) + no_level + program(s, {marked}, align));
      write(dir, tag + "-mixed", fuzz::encode_request(both) + no_level + program(s, {mixed}, align));
      write(dir, tag + "-two-segments",
            fuzz::encode_request(flip) + no_level + program(s, {other_note(big), marked}, align));
      // The loader's copy in PT_GNU_PROPERTY, another behind PT_NOTE.
      bytes loaders = property_note({{gnu_property_aarch64_feature_1_and, feature_value(1, big)}}, align, big);
      // The two copies hold different values, 3 and 1, so the result shows which one was read or
      // changed.
      write(dir, tag + "-loader-copy",
            fuzz::encode_request(flip) + no_level +
                program(s, {marked, loaders}, align, {pt_note_type, pt_gnu_property_type}));
      // No PT_NOTE entry here: the only notes are reached through PT_GNU_PROPERTY.
      write(dir, tag + "-loader-only",
            fuzz::encode_request(both) + no_level + program(s, {mixed}, align, {pt_gnu_property_type}));
      elf_spec rel = s;
      rel.type = et_rel;
      write(dir, tag + "-rel", fuzz::encode_request(flip) + no_level + relocatable(rel, {marked, mixed}, align, false));
    }
  }
  elf_spec x86{.type = et_dyn};
  bytes foreign = property_note({{gnu_property_aarch64_feature_1_and, feature_value(1, false)},
                                 {gnu_property_x86_feature_1_and, feature_value(3, false)}},
                                8, false);
  write(dir, "x86-with-aarch64-type", fuzz::encode_request(both) + no_level + program(x86, {foreign}, 8));
}

// The feature target reads one byte for the ISA level behind the request:
// 0 for none, 1 to 4 for baseline to v4.
void feature_seeds(const fs::path& dir) {
  edit_request on = make_request(-1, -1);
  on.properties[x86_features].set = 1 | 2;
  // Applied to the value 3, this clears 2 and sets 4, giving 5, and it changes a header field in
  // the same run.
  edit_request mixed = make_request(3, -1);
  mixed.properties[x86_features].set = 4;
  mixed.properties[x86_features].clear = 2;
  // Asks for no change itself, so in the "-level" seeds the level byte is the only thing
  // requested.
  edit_request none = make_request(-1, -1);
  // The explicit length is needed for the zero byte, which would otherwise end the literal and
  // leave an empty string.
  const bytes no_level("\0", 1), to_v3("\3", 1), to_baseline("\1", 1);
  for (bool big : {false, true}) {
    for (bool is64 : {true, false}) {
      std::uint64_t align = is64 ? 8 : 4;
      elf_spec s{.is64 = is64, .big = big, .type = et_dyn, .machine = is64 ? em_x86_64 : em_386};
      bytes x86 = feature_value(0x3, big);
      bytes one = property_note({{0xc0000002, x86}}, align, big);
      // Puts a property of another type in front, so the x86 one is not at the start of the
      // descriptor.
      bytes two = property_note({{0xc0000000, feature_value(1, big)}, {0xc0000002, x86}}, align, big);
      bytes both = property_note({{0xc0000002, x86}, {0xc0008002, feature_value(0xf, big)}}, align, big);
      bytes level = property_note({{0xc0008002, feature_value(0x7, big)}}, align, big);
      std::string tag = std::string(big ? "be" : "le") + (is64 ? "64" : "32");
      write(dir, tag + "-one", fuzz::encode_request(on) + no_level + program(s, {one}, align));
      write(dir, tag + "-two-props", fuzz::encode_request(mixed) + no_level + program(s, {two}, align));
      // Both notes share one segment here, so the second is found only by walking past the first;
      // the next seed gives each its own program header.
      write(dir, tag + "-two-notes", fuzz::encode_request(on) + no_level + program(s, {other_note(big) + one}, align));
      write(dir, tag + "-two-segments",
            fuzz::encode_request(mixed) + no_level + program(s, {other_note(big), one}, align));
      write(dir, tag + "-level", fuzz::encode_request(none) + to_baseline + program(s, {level}, align));
      write(dir, tag + "-both", fuzz::encode_request(mixed) + to_v3 + program(s, {both}, align));
      write(dir, tag + "-both-segments", fuzz::encode_request(on) + to_v3 + program(s, {one, level}, align));
      // The values, 1 and 1, differ from the 3 and 0xf in `both`, so the two copies can be told
      // apart.
      bytes loaders = property_note({{0xc0000002, feature_value(0x1, big)}, {0xc0008002, feature_value(0x1, big)}},
                                    align, big);
      write(dir, tag + "-loader-copy",
            fuzz::encode_request(mixed) + to_v3 +
                program(s, {both, loaders}, align, {pt_note_type, pt_gnu_property_type}));
      elf_spec rel = s;
      rel.type = et_rel;
      write(dir, tag + "-rel", fuzz::encode_request(mixed) + no_level + relocatable(rel, {one}, align, false));
      write(dir, tag + "-rel-two-sections",
            fuzz::encode_request(on) + no_level + relocatable(rel, {other_note(big), two}, align, false));
      write(dir, tag + "-rel-extended", fuzz::encode_request(on) + no_level + relocatable(rel, {one}, align, true));
      // The same property type twice in one note, with different values. Together with `both` in
      // the second section, the object holds three instances of the level.
      bytes levels = property_note({{0xc0008002, feature_value(0xf, big)}, {0xc0008002, feature_value(0x7, big)}},
                                   align, big);
      write(dir, tag + "-rel-levels",
            fuzz::encode_request(mixed) + to_baseline + relocatable(rel, {levels, both}, align, false));
    }
  }
  // A bare header with a machine other than the two x86 ones used above, and no program headers or
  // sections.
  write(dir, "not-x86", fuzz::encode_request(on) + no_level + elf_header({.type = et_dyn, .machine = em_iamcu}));
  // These seeds go into the same directory because the same target reads them; their names begin
  // differently, so none overwrites one above.
  aarch64_feature_seeds(dir, no_level);
}

void archive_seeds(const fs::path& dir) {
  edit_request r = make_request(3, -1);
  // 64 bytes of header and 7 of filler. The odd size matters because ar members start at even
  // offsets.
  bytes obj = elf_header({.type = et_rel, .size = 71});
  bytes obj32 = elf_header({.is64 = false, .type = et_rel, .machine = em_386});
  bytes with_notes = relocatable({.type = et_rel}, {property_note({{0xc0000002, feature_value(3, false)}}, 8, false)},
                                 8, false);
  // Holds a symbol table, a long-name table, and members named both ways: "/0" takes its name from
  // offset 0 of the "//" table. The last member is not an ELF file.
  bytes ordinary = "!<arch>\n" + member("/", bytes(12, '\0')) + member("//", "long_member_name.o/\n") +
                   member("a.o/", obj) + member("/0", obj) + member("p.o/", with_notes) +
                   member("notes.txt/", "plain text\n");
  bytes sym64 = "!<arch>\n" + member("/SYM64/", bytes(16, '\0')) + member("b.o/", obj);
  // Frames a seed as the request, its levels and then the files. The archive is listed first,
  // followed by the files that its thin members name.
  auto seed = [&](const std::string& name, const std::vector<fuzz::named_file>& files) {
    write(dir, name, fuzz::encode_request(r) + fuzz::encode_levels(r) + fuzz::encode_sections(files));
  };
  seed("ordinary", {{"libx.a", ordinary}});
  seed("sym64", {{"lib/liby.a", sym64}});
  seed("empty", {{"e.a", "!<arch>\n"}});

  // A thin archive: short names, a long name, and a member of a nested
  // archive (the header at offset 8 of lib/n.a, named through the table).
  bytes table = "sub/long_member_1.o/\nlib/n.a/\n";
  // A thin archive stores only headers, so each size here is that of the file or nested member
  // named. "sub/long_member_1.o/\n" takes 21 bytes, so "/21:8" means the name at offset 21,
  // lib/n.a, and the member header at offset 8 there, right behind the 8-byte magic.
  bytes thin = "!<thin>\n" + member("//", table) + member_header("m0.o/", obj.size()) +
               member_header("/0", obj32.size()) + member_header("/21:8", obj.size());
  bytes nested = "!<arch>\n" + member("n1.o/", obj);
  seed("thin", {{"t.a", thin}, {"m0.o", obj}, {"sub/long_member_1.o", obj32}, {"lib/n.a", nested}});
  // The member is named "m0.o" but its file is d/m0.o, since thin members are found relative to
  // the archive's own directory.
  seed("thin-in-dir", {{"d/t.a", "!<thin>\n" + member_header("m0.o/", obj.size())}, {"d/m0.o", obj}});

  // Hostile names: a member outside the archive's directory, an absolute
  // one, the archive itself, and a nested member inside the thin archive
  // itself and inside an ordinary archive whose members are thin headers.
  bytes hostile_table = "../escape.o/\n/etc/hostname/\nself.a/\n";
  // The walk ends at the first member it cannot open, so those come last.
  seed("hostile-names", {{"self.a", "!<thin>\n" + member("//", hostile_table) + member_header("/28:8", 64) +
                                        member_header("self.a/", 64) + member_header("m0.o/", obj.size()) +
                                        member_header("/13", 64) + member_header("/0", 64)},
                         {"m0.o", obj}});
  // The ISA level in relocatable members: two instances in one member of
  // an ordinary archive, one in a thin member's file of its own and one in
  // a member of a nested archive.
  edit_request level = make_request(-1, -1);
  // The second mask is the complement of the first, so between them they cover every bit: whatever
  // level a member records, 0xf or 7, becomes baseline and v2 alone.
  level.properties[x86_isa_needed] = {x86_isa_baseline | x86_isa_v2, ~(x86_isa_baseline | x86_isa_v2)};
  auto level_seed = [&](const std::string& name, const std::vector<fuzz::named_file>& files) {
    write(dir, name, fuzz::encode_request(level) + fuzz::encode_levels(level) + fuzz::encode_sections(files));
  };
  bytes v4 = feature_value(0xf, false), v3 = feature_value(7, false);
  // The level occurs twice in the first section's note and once in the second's, there behind a
  // feature property.
  bytes two_levels = relocatable({.type = et_rel},
                                 {property_note({{0xc0008002, v4}, {0xc0008002, v3}}, 8, false),
                                  property_note({{0xc0000002, feature_value(3, false)}, {0xc0008002, v4}}, 8, false)},
                                 8, false);
  // The 32-bit counterpart, with alignment 4, where the 12-byte property needs no padding.
  bytes level32 = relocatable({.is64 = false, .type = et_rel, .machine = em_386},
                              {property_note({{0xc0008002, feature_value(0xf, false)}}, 4, false)}, 4, false);
  // The last member is a bare header without any notes, next to two that have them.
  level_seed("levels", {{"libv.a", "!<arch>\n" + member("a.o/", two_levels) + member("b.o/", level32) +
                                       member("c.o/", obj)}});
  bytes nested_levels = "!<arch>\n" + member("n1.o/", two_levels);
  level_seed("thin-levels", {{"t.a", "!<thin>\n" + member("//", "lib/n.a/\n") +
                                         member_header("m0.o/", level32.size()) +
                                         member_header("/0:8", two_levels.size())},
                             {"m0.o", level32},
                             {"lib/n.a", nested_levels}});
  // Tables of 3 bytes, a member that ends 20 bytes into its ELF header, and at the end one whose
  // header promises 4000 bytes where only 30 follow.
  seed("odd-sizes", {{"o.a", "!<arch>\n" + member("/", bytes(3, '\0')) + member("//", "x/\n") +
                                  member("short.o/", obj.substr(0, 20)) + member("a.o/", obj) +
                                  member_header("cut.o/", 4000) + obj.substr(0, 30)}});
}

void respfile_seeds(const fs::path& dir) {
  using fuzz::named_file;
  // Joins the arguments with NUL bytes and adds none at the end, because the target would read a
  // trailing one as a further, empty argument.
  auto args = [](std::initializer_list<std::string> list) {
    bytes out;
    for (const auto& a : list) out += (out.empty() ? "" : bytes(1, '\0')) + a;
    return out;
  };
  auto seed = [&](const std::string& name, const std::vector<named_file>& files) {
    write(dir, name, fuzz::encode_sections(files));
  };
  seed("plain", {{"argv", args({"hdrmend", "x", "@r1", "y"})}, {"r1", "a b\tc\n"}});
  // Splits into nine arguments, two of them empty. A backslash also escapes inside single quotes,
  // so the second is x'y; "#" starts no comment, and the lone backslash at the end is dropped.
  seed("quotes", {{"argv", args({"hdrmend", "@r1"})},
                  {"r1", "a\"b c\"d 'x\\'y' \"a\\\"b\" '' \"\" a\\ b\r\n#c \x80\xff tail\\"}});
  // Expansion starts behind argv[0], so "@argv0" stays, and "--" does not stop it. The words of r1
  // are examined in turn, which brings in sub/r2; "@missing" and "@" name no file and stay as they
  // are. Eight arguments result.
  seed("nested", {{"argv", args({"@argv0", "@r1", "--", "@missing", "@"})},
                  {"r1", "--output-osabi @sub/r2 last"}, {"sub/r2", "Linux 'obj 1.o'"}});
  // Both files expand to no arguments at all, leaving "hdrmend" and "z".
  seed("empty-file", {{"argv", args({"hdrmend", "@r1", "@r2", "z"})}, {"r1", ""}, {"r2", " \t\n\v\f\r "}});
  // The text of a response file ends at its first NUL, so only "a" and "b" come out of these 7
  // bytes.
  seed("nul", {{"argv", args({"hdrmend", "@r1"})}, {"r1", bytes("a b\0c d", 7)}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  fs::path root = argv[1];
  struct target {
    const char* name;
    void (*make)(const fs::path&);
  };
  // Each name becomes a directory under both the seed root and "work", so it has to match what the
  // runs of that target are given.
  const target targets[] = {
      {"header", header_seeds}, {"features", feature_seeds}, {"archive", archive_seeds}, {"respfile", respfile_seeds}};
  for (const auto& t : targets) {
    fs::path dir = root / t.name;
    // Deletes everything below the target's seed directory, so seeds that are no longer made do
    // not linger. Nothing kept by hand belongs there.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Only created, not emptied, so what earlier runs found survives. For out/seeds this is
    // out/work/header and so on.
    fs::create_directories(root.parent_path() / "work" / t.name);
    // Comes after the directories exist, since write() creates none.
    t.make(dir);
  }
  return 0;
}
