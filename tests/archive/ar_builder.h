// The archive tests' view of the ar writer (ar_writer.h) and their ELF
// members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ar_writer.h"
#include "harness.h"

namespace artest {

using harness::bytes;

inline constexpr unsigned char freebsd = 9;  // the EI_OSABI value of --output-osabi FreeBSD

// The fields of one member header, and their 60 bytes.
using ar_header = ar_writer::fields;
inline bytes header_bytes(const ar_header& h) {
  std::string text = ar_writer::header(h);
  return bytes(text.begin(), text.end());
}

using ArBuilder = ar_writer::builder<bytes>;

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
