// Byte-exact ar archives for tests: the magic, then members whose 60-byte
// headers are written field by field, so that a test can show a broken
// field, a missing terminator or a header cut short as plainly as a good one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace artest {

using harness::bytes;

inline constexpr unsigned char freebsd = 9;  // the EI_OSABI value of --output-osabi FreeBSD

// The fields of one member header; each is blank padded to its width.
struct ar_header {
  std::string name;        // 16 bytes: "foo.o/", "/0", "/", "//", ...
  std::string size;        // 10 bytes of decimal text
  std::string terminator = "`\n";
};

// 60 header bytes from the fields (date 0, owner 0, group 0, mode 644).
inline bytes header_bytes(const ar_header& h) {
  auto field = [](std::string text, std::size_t width) {
    text.resize(width, ' ');
    return text;
  };
  std::string text = field(h.name, 16) + field("0", 12) + field("0", 6) + field("0", 6) + field("644", 8) +
                     field(h.size, 10) + h.terminator;
  return bytes(text.begin(), text.end());
}

class ArBuilder {
 public:
  static ArBuilder ordinary() { return ArBuilder("!<arch>\n"); }
  static ArBuilder thin() { return ArBuilder("!<thin>\n"); }

  // A member with its data; the size field holds the data's size unless
  // `size_field` says otherwise. Odd data get the padding byte '\n'.
  ArBuilder& member(const std::string& name, const bytes& data, std::string size_field = "",
                    std::string terminator = "`\n") {
    if (size_field.empty()) size_field = std::to_string(data.size());
    add(header_bytes({name, size_field, terminator}));
    data_offsets_.push_back(bytes_.size());
    add(data);
    if (data.size() % 2 != 0) bytes_.push_back('\n');
    return *this;
  }
  ArBuilder& member(const std::string& name, const std::string& text, std::string size_field = "",
                    std::string terminator = "`\n") {
    return member(name, bytes(text.begin(), text.end()), std::move(size_field), std::move(terminator));
  }
  // A header with no data behind it, as thin archives hold for members
  // that live in files of their own.
  ArBuilder& header(const std::string& name, std::string size_field = "0", std::string terminator = "`\n") {
    add(header_bytes({name, size_field, terminator}));
    data_offsets_.push_back(bytes_.size());
    return *this;
  }
  // A symbol index of 4-byte entries ("/") or 8-byte ones ("/SYM64/").
  ArBuilder& symbol_index(bool sym64, std::size_t symbols = 2) {
    std::size_t width = sym64 ? 8 : 4;
    bytes data((symbols + 1) * width + symbols * 2, 0);
    data[width - 1] = static_cast<unsigned char>(symbols);
    for (std::size_t i = 0; i < symbols; ++i) {
      data[(symbols + 1) * width + 2 * i] = static_cast<unsigned char>('a' + i);
    }
    return member(sym64 ? "/SYM64/" : "/", data);
  }
  ArBuilder& name_table(const std::string& text) { return member("//", text); }
  ArBuilder& raw(const std::string& text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }

  // Where the data of the i-th member (counting from 0, special members
  // included) begins.
  std::size_t data_offset(std::size_t i) const { return data_offsets_.at(i); }
  std::size_t size() const { return bytes_.size(); }
  const bytes& build() const { return bytes_; }

 private:
  explicit ArBuilder(const std::string& magic) : bytes_(magic.begin(), magic.end()) {}
  void add(const bytes& b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }

  bytes bytes_;
  std::vector<std::size_t> data_offsets_;
};

// An ELF object of `size` bytes (at least the header) for use as a member.
inline bytes elf_member(std::size_t size = 64) { return harness::ElfBuilder().size(size).build(); }
inline bytes elf32_member(std::size_t size = 52) { return harness::ElfBuilder().elf32().size(size).build(); }
// The first `n` bytes of an ELF header: a member too short for its header.
inline bytes elf_prefix(std::size_t n) {
  bytes b = elf_member();
  b.resize(n);
  return b;
}

// The diagnostics a run should print, one line each, prefix included.
inline std::string diags(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += harness::diag(l);
  return out;
}

}  // namespace artest
