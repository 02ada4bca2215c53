/*
 * Assembles ELF test files byte by byte and runs the tool on them. A NoteSegment appends notes to
 * one growing buffer and remembers where the property values it may be asked about begin;
 * NoteFile::build() and relocatable() then place such buffers behind an ELF header and turn those
 * segment offsets into file offsets. A program-property note must be opened with
 * begin_properties() before properties are added, and closed with end_properties(), which fills in
 * the size left open at the start. run_on() and show_beside_readelf() write finished bytes to a
 * scratch directory, run the tool there and read the file back.
 */
#include "note_builder.h"

#include <gtest/gtest.h>

#include "elf_writer.h"
#include "readelf.h"

namespace notes {

using harness::put;

void NoteSegment::put32(std::uint32_t value) { put(content_, content_.size(), value, 4, big_); }

// Counts from the start of the segment. The early return also keeps an alignment of 0 out of the
// modulo.
void NoteSegment::pad() {
  if (align_ <= 1) return;
  while (content_.size() % align_ != 0) content_.push_back(0);
}

// Counts from the start of the descriptor, not of the segment: in a 4-aligned segment a descriptor
// may begin at offset 36, and 8-byte property padding then ends at 52, which is no multiple of 8.
// Relies on desc_start_ from begin_properties().
void NoteSegment::pad_property() {
  while ((content_.size() - desc_start_) % property_align_ != 0) content_.push_back(0);
}

bytes NoteSegment::word(std::uint32_t value) const {
  bytes b;
  put(b, 0, value, 4, big_);
  return b;
}

NoteSegment& NoteSegment::note(const std::string& name, std::uint32_t type, const bytes& desc) {
  note_header(static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(desc.size()), type);
  harness::append(content_, name);
  pad();
  content_.insert(content_.end(), desc.begin(), desc.end());
  pad();
  return *this;
}

NoteSegment& NoteSegment::note_header(std::uint32_t namesz, std::uint32_t descsz, std::uint32_t type) {
  put32(namesz);
  put32(descsz);
  put32(type);
  return *this;
}

NoteSegment& NoteSegment::begin_properties() {
  put32(4);
  // The descriptor's length is not known yet, so a zero holds its place and end_properties()
  // overwrites it here.
  descsz_at_ = content_.size();
  put32(0);
  put32(nt_gnu_property_type_0);
  // The count of 4 takes in the literal's terminating NUL, matching the n_namesz of 4 above.
  harness::append(content_, std::string("GNU", 4));
  pad();
  desc_start_ = content_.size();
  return *this;
}

NoteSegment& NoteSegment::property(std::uint32_t type, const bytes& data) {
  // pr_datasz is the length without padding; the padding still counts towards n_descsz.
  property_header(type, static_cast<std::uint32_t>(data.size()));
  content_.insert(content_.end(), data.begin(), data.end());
  pad_property();
  return *this;
}

NoteSegment& NoteSegment::property_header(std::uint32_t type, std::uint32_t datasz) {
  put32(type);
  put32(datasz);
  return *this;
}

NoteSegment& NoteSegment::isa_needed(std::uint32_t value) {
  // Taken before anything is appended: the value will follow the 4-byte type and 4-byte size,
  // hence 8 further on.
  isa_values_.push_back(content_.size() + 8);
  return property(x86_isa_1_needed, word(value));
}

NoteSegment& NoteSegment::aarch64_features(std::uint32_t value) {
  aarch64_values_.push_back(content_.size() + 8);
  return property(aarch64_feature_1_and, word(value));
}

NoteSegment& NoteSegment::x86_features(std::uint32_t value) {
  values_.push_back(content_.size() + 8);
  return property(x86_feature_1_and, word(value));
}

NoteSegment& NoteSegment::end_properties() {
  // Includes the last property's padding: one 4-byte value in a 64-bit object gives 8 + 4 + 4 =
  // 16.
  return end_properties(static_cast<std::uint32_t>(content_.size() - desc_start_));
}

NoteSegment& NoteSegment::end_properties(std::uint32_t descsz) {
  // Only the size field changes; the bytes already written stay, so a given size may disagree with
  // them.
  put(content_, descsz_at_, descsz, 4, big_);
  return *this;
}

NoteSegment& NoteSegment::raw(const bytes& b) {
  content_.insert(content_.end(), b.begin(), b.end());
  return *this;
}

NoteFile& NoteFile::add(const NoteSegment& segment, std::uint32_t p_type, HeaderOverride o) {
  entries_.push_back({p_type, segment, o});
  return *this;
}

NoteFile& NoteFile::add_header(std::uint32_t p_type, std::uint64_t p_offset, std::uint64_t p_filesz,
                               std::uint64_t p_align) {
  entries_.push_back({p_type, std::nullopt, {p_offset, p_filesz, p_align}});
  return *this;
}

Built NoteFile::build() const {
  harness::ElfBuilder h = header_;
  h.phoff(h.header_size()).phnum(static_cast<std::uint16_t>(entries_.size())).size(0);
  Built built{h.build(), {}, {}, {}};
  bytes& f = built.file;
  bool is64 = h.is_64(), big = h.is_big();
  std::size_t stride = is64 ? 56 : 32;
  std::size_t table = f.size();
  // Reserved before any segment is placed, so the first one lands behind the whole table.
  f.resize(table + stride * entries_.size(), 0);

  std::vector<HeaderOverride> placed;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const entry& e = entries_[i];
    std::uint64_t offset = 0, filesz = 0, align = 0;
    if (e.covers) {
      // Takes the earlier entry's values with its overrides applied. The index must name an entry
      // already placed; at() throws otherwise.
      const HeaderOverride& other = placed.at(*e.covers);
      offset = *other.p_offset;
      filesz = *other.p_filesz;
      align = *other.p_align;
    } else if (e.segment) {
      std::size_t size = e.segment->content().size();
      std::size_t start = (f.size() + 7) / 8 * 8;
      // With start 120 and size 40, 160 rounds up to 4096 and the segment starts at 4056. The
      // start never moves backwards, but is a multiple of 8 only if the size is. This applies only
      // when the last entry carries its own bytes.
      if (page_end_ && i + 1 == entries_.size()) start = (start + size + 4095) / 4096 * 4096 - size;
      f.resize(start, 0xee);
      offset = f.size();
      filesz = size;
      align = e.segment->align();
      f.insert(f.end(), e.segment->content().begin(), e.segment->content().end());
      // Uses the real position, before the overrides below, so the recorded offsets stay right
      // even when the program header states another one.
      for (std::size_t v : e.segment->feature_values()) built.feature_values.push_back(offset + v);
      for (std::size_t v : e.segment->isa_values()) built.isa_values.push_back(offset + v);
      for (std::size_t v : e.segment->aarch64_values()) built.aarch64_values.push_back(offset + v);
    }
    offset = e.values.p_offset.value_or(offset);
    filesz = e.values.p_filesz.value_or(filesz);
    align = e.values.p_align.value_or(align);
    placed.push_back({offset, filesz, align});

    // Addresses and the memory size differ from the file values, so that
    // a field read from the wrong place cannot pass for the right one.
    std::uint64_t vaddr = 0x400000 + offset, paddr = 0x800000 + offset, memsz = filesz + 0x100;
    elf_writer::put_program_header(f, table + i * stride, is64, big,
                                   {.type = e.p_type, .offset = offset, .filesz = filesz, .align = align,
                                    .vaddr = vaddr, .paddr = paddr, .memsz = memsz});
  }
  // Left out for a page-end file, whose last segment must have nothing behind it.
  if (!page_end_) f.insert(f.end(), 16, 0xdd);
  return built;
}

harness::ElfBuilder Layout::header() const {
  harness::ElfBuilder h;
  if (is_64)
    h.elf64().machine(62);
  else
    h.elf32().machine(3);
  if (big_endian) h.big_endian();
  return h;
}

Outcome run_on(const bytes& file, std::vector<std::string> args) {
  harness::ScratchDir dir;
  dir.write("obj", file);
  args.push_back("obj");
  harness::run_options options;
  options.cwd = dir.path();
  harness::run_result r = harness::run_tool(args, options);
  // The file is read back while the scratch directory still exists.
  return {r.status, r.out, r.err, harness::read_file(dir / "obj")};
}

ShownRun show_beside_readelf(const bytes& content) {
  harness::ScratchDir dir;
  dir.write("obj", content);
  harness::run_result r = harness::run_tool({"--show", "obj"}, {.cwd = dir.path()});
  return {r, harness::readelf_show_line(dir / "obj", "obj"), harness::read_file(dir / "obj")};
}

bytes with_value(bytes before, std::size_t offset, std::uint32_t value, bool big_endian) {
  put(before, offset, value, 4, big_endian);
  return before;
}

Relocatable relocatable(const Layout& l, const std::vector<Section>& sections, std::uint16_t machine) {
  harness::ElfBuilder header = l.header().type(1);
  // Zero keeps the machine the layout chose.
  if (machine != 0) header.machine(machine);
  Relocatable r{header.build(), {}, {}};
  // Offset and size of each section's bytes, kept because the table that needs them comes after
  // the contents.
  std::vector<std::pair<std::size_t, std::size_t>> placed;
  for (const Section& s : sections) {
    while (r.file.size() % 8 != 0) r.file.push_back(0xee);
    std::size_t at = r.file.size();
    const bytes& content = s.notes.content();
    r.file.insert(r.file.end(), content.begin(), content.end());
    placed.emplace_back(at, content.size());
    for (std::size_t v : s.notes.isa_values()) r.isa_values.push_back(at + v);
    for (std::size_t v : s.notes.feature_values()) r.feature_values.push_back(at + v);
  }
  while (r.file.size() % 8 != 0) r.file.push_back(0xee);
  std::size_t table = r.file.size();
  std::size_t stride = l.is_64 ? 64 : 40;
  // The extra entry is the null one at index 0, left all zero; section i therefore goes to entry i
  // + 1.
  r.file.resize(table + stride * (sections.size() + 1), 0);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    std::size_t e = table + (i + 1) * stride;
    harness::put(r.file, e + 4, sections[i].type, 4, l.big_endian);
    // Offset, size and alignment are 8 bytes wide in the 64-bit class and 4 in the 32-bit one, so
    // their positions differ too.
    harness::put(r.file, e + (l.is_64 ? 24 : 16), placed[i].first, l.is_64 ? 8 : 4, l.big_endian);
    harness::put(r.file, e + (l.is_64 ? 32 : 20), placed[i].second, l.is_64 ? 8 : 4, l.big_endian);
    harness::put(r.file, e + (l.is_64 ? 48 : 32), sections[i].notes.align(), l.is_64 ? 8 : 4, l.big_endian);
  }
  r.file.insert(r.file.end(), 16, 0xdd);
  // The table's position is known only now, so e_shoff and e_shnum are patched into the finished
  // header; the count includes the null entry.
  harness::put(r.file, l.is_64 ? 40 : 32, table, l.is_64 ? 8 : 4, l.big_endian);
  harness::put(r.file, l.is_64 ? 60 : 48, sections.size() + 1, 2, l.big_endian);
  return r;
}


}  // namespace notes
