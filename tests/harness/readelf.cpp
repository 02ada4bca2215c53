#include "readelf.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>
#include <string_view>
#include <utility>

#include "harness.h"

namespace fs = std::filesystem;

namespace harness {

namespace {

using word_table = std::vector<std::pair<std::string_view, std::string_view>>;

// readelf's names for the values that have a keyword, and for a few
// without one, which --show prints as numbers.
const word_table machines = {
    {"None", "none"},       {"Intel 80386", "i386"}, {"Intel MCU", "iamcu"},
    {"Intel L1OM", "l1om"}, {"Intel K1OM", "k1om"},  {"Advanced Micro Devices X86-64", "x86_64"},
    {"PowerPC64", "21"},    {"AArch64", "aarch64"},  {"Sparc", "2"},
};
const word_table types = {{"NONE", "none"}, {"REL", "rel"}, {"EXEC", "exec"}, {"DYN", "dyn"}, {"CORE", "4"}};
const word_table osabis = {
    {"UNIX - System V", "none"}, {"UNIX - HP-UX", "HPUX"},     {"UNIX - NetBSD", "NetBSD"},
    {"UNIX - GNU", "Linux"},     {"UNIX - Solaris", "Solaris"}, {"UNIX - AIX", "AIX"},
    {"UNIX - IRIX", "Irix"},     {"UNIX - FreeBSD", "FreeBSD"}, {"UNIX - TRU64", "TRU64"},
    {"Novell - Modesto", "Modesto"}, {"UNIX - OpenBSD", "OpenBSD"}, {"VMS - OpenVMS", "OpenVMS"},
    {"HP - Non-Stop Kernel", "NSK"}, {"AROS", "AROS"},          {"FenixOS", "FenixOS"},
};

// "<unknown: 4>" (OS/ABI) and "<unknown>: 0x270f" (machine) hold the
// number in hexadecimal.
std::string unknown_number(std::string_view text) {
  std::size_t colon = text.find(':');
  if (text.rfind("<unknown", 0) != 0 || colon == std::string_view::npos) return "?" + std::string(text);
  std::string digits(text.substr(colon + 1));
  if (!digits.empty() && digits.back() == '>') digits.pop_back();
  return std::to_string(std::stoul(digits, nullptr, 16));
}

std::string translate(const word_table& table, std::string_view text) {
  for (auto [readelf_word, shown] : table)
    if (text == readelf_word) return std::string(shown);
  return unknown_number(text);
}

// The text behind "Field:" and the blanks that follow it.
std::string value_of(const std::string& line) {
  std::size_t colon = line.find(':');
  std::size_t start = line.find_first_not_of(' ', colon + 1);
  return start == std::string::npos ? "" : line.substr(start);
}

struct fields {
  std::string file, cls, data, osabi, abiversion, type, machine;
};

readelf_header describe(const fields& f) {
  readelf_header h;
  h.file = f.file;
  // readelf prints the type's short name first: "DYN (Shared object file)".
  std::string type = translate(types, f.type.substr(0, f.type.find(' ')));
  std::string machine = translate(machines, f.machine);
  h.text = f.cls + (f.data.find("big endian") != std::string::npos ? " MSB" : " LSB") + ", machine " + machine +
           ", type " + type + ", osabi " + translate(osabis, f.osabi) + ", abiversion " + f.abiversion;
  bool x86 = machine == "i386" || machine == "x86_64";
  h.x86_executable_or_shared = (type == "exec" || type == "dyn") && x86;
  h.x86_with_features = (type == "exec" || type == "dyn" || type == "rel") && x86;
  h.aarch64_with_features = (type == "exec" || type == "dyn" || type == "rel") && machine == "aarch64";
  return h;
}

}  // namespace

std::vector<readelf_header> readelf_headers(const fs::path& path, const fs::path& cwd) {
  run_result r = run_program({readelf_path, "-h", path.string()}, {.cwd = cwd});
  std::vector<readelf_header> headers;
  std::istringstream lines(r.out);
  fields f;
  std::string file;
  const std::pair<std::string_view, std::string fields::*> wanted[] = {
      {"  Class:", &fields::cls},     {"  Data:", &fields::data},
      {"  OS/ABI:", &fields::osabi},  {"  ABI Version:", &fields::abiversion},
      {"  Type:", &fields::type},     {"  Machine:", &fields::machine},
  };
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("File: ", 0) == 0) file = line.substr(6);
    for (auto [label, member] : wanted)
      if (line.rfind(label, 0) == 0) f.*member = value_of(line);
    // The machine comes last of the fields shown.
    if (line.rfind("  Machine:", 0) == 0) {
      f.file = file;
      headers.push_back(describe(f));
      f = fields{};
    }
  }
  return headers;
}

namespace {

// The value readelf -n's text of one object shows after `label` ("IBT,
// SHSTK, <unknown: 10>"), in the words --show uses: readelf names each
// bit, lowest first, and `prefix` is cut from each name ("x86-64-" of
// "x86-64-v2"). `late` names the bits that a readelf older than them shows
// as "<unknown: N>", with the names later ones give them.
using late_bits = std::vector<std::pair<unsigned long, std::string_view>>;
std::optional<std::string> bits_in(const std::string& notes, const std::string& label, const std::string& prefix,
                                   const late_bits& late = {}) {
  std::size_t at = notes.find(label);
  if (at == std::string::npos) return std::nullopt;
  std::string value = notes.substr(at + label.size(), notes.find('\n', at) - at - label.size());
  // readelf says "<None>" for features of 0 and nothing for levels of 0.
  if (value == "<None>" || value.empty()) return "none";

  std::string shown;
  unsigned long other = 0;
  std::istringstream bits(value);
  for (std::string bit; std::getline(bits, bit, ',');) {
    bit = bit.substr(bit.find_first_not_of(' '));
    if (bit.rfind("<unknown: ", 0) == 0) {
      unsigned long number = std::stoul(bit.substr(10), nullptr, 16);
      auto named = std::find_if(late.begin(), late.end(), [&](const auto& l) { return l.first == number; });
      if (named == late.end()) {
        other |= number;
        continue;
      }
      bit = named->second;
    }
    if (bit.rfind(prefix, 0) == 0) bit = bit.substr(prefix.size());
    for (char& c : bit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    shown += (shown.empty() ? "" : " ") + bit;
  }
  if (other != 0) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", other);
    shown += (shown.empty() ? "" : " ") + std::string(hex);
  }
  return shown;
}

// readelf -n's text of every object in `path`, by its "File:" name.
std::map<std::string, std::string> notes_by_file(const fs::path& path, const fs::path& cwd) {
  run_result r = run_program({readelf_path, "-n", path.string()}, {.cwd = cwd});
  std::map<std::string, std::string> notes;
  std::string* current = &notes[""];
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("File: ", 0) == 0)
      current = &notes[line.substr(6)];
    else
      *current += line + "\n";
  }
  return notes;
}

// The readelf of this system (2.40) prints the AArch64 guarded control
// stack bit (0x4) as unknown; newer ones name it.
const late_bits aarch64_late_bits = {{0x4, "GCS"}};

std::optional<std::string> aarch64_bits_in(const std::string& notes) {
  return bits_in(notes, "AArch64 feature: ", "", aarch64_late_bits);
}

// The x86 properties as readelf -n labels them, what it cuts from each
// bit's name, and the words --show puts before them, in the order of the
// line. readelf shows every instance of a relocatable object; the first is
// taken, so objects with one instance of each are compared.
struct x86_label {
  const char* readelf;
  const char* prefix;
  const char* shown;
};
constexpr x86_label x86_labels[] = {
    {"x86 feature: ", "", "x86 features"},
    {"x86 ISA needed: ", "x86-64-", "x86 isa needed"},
    {"x86 ISA used: ", "x86-64-", "x86 isa used"},
    {"x86 feature needed: ", "", "x86 features needed"},
    {"x86 feature used: ", "", "x86 features used"},
};

std::string x86_properties_in(const std::string& notes) {
  std::string shown;
  for (const x86_label& l : x86_labels)
    if (std::optional<std::string> bits = bits_in(notes, l.readelf, l.prefix))
      shown += std::string(", ") + l.shown + " " + *bits;
  return shown;
}

}  // namespace

std::optional<std::string> readelf_features(const fs::path& path) {
  return bits_in(run_program({readelf_path, "-n", path.string()}).out, "x86 feature: ", "");
}

std::optional<std::string> readelf_isa_needed(const fs::path& path) {
  return bits_in(run_program({readelf_path, "-n", path.string()}).out, "x86 ISA needed: ", "x86-64-");
}

std::optional<std::string> readelf_aarch64_features(const fs::path& path) {
  return aarch64_bits_in(run_program({readelf_path, "-n", path.string()}).out);
}

std::string readelf_show_lines(const fs::path& path, const fs::path& cwd) {
  std::map<std::string, std::string> notes = notes_by_file(path, cwd);
  std::string lines;
  for (const readelf_header& h : readelf_headers(path, cwd)) {
    std::string name = h.file.empty() ? path.string() : h.file;
    std::string line = name + ": " + h.text;
    if (h.aarch64_with_features) {
      if (std::optional<std::string> features = aarch64_bits_in(notes[h.file]))
        line += ", aarch64 features " + *features;
    }
    if (h.x86_with_features) {
      std::string text = notes[h.file];
      // "thin[nested(member)]": the member as the nested archive holds it;
      // the nested archive's path is the one the tool opened, the thin
      // archive's directory already in front.
      std::size_t open = name.find('['), paren = name.find('(');
      if (open != std::string::npos && paren != std::string::npos && paren > open && name.back() == ']') {
        std::string nested = name.substr(open + 1, paren - open - 1);
        std::string member = name.substr(paren + 1, name.size() - paren - 3);
        text = notes_by_file(nested, cwd)[nested + "(" + member + ")"];
      }
      line += x86_properties_in(text);
    }
    lines += line + "\n";
  }
  return lines;
}

std::string readelf_show_line(const fs::path& path, const std::string& name) {
  std::vector<readelf_header> headers = readelf_headers(path);
  if (headers.size() != 1) return "readelf found " + std::to_string(headers.size()) + " headers in " + path.string();
  std::string line = name + ": " + headers[0].text;
  if (headers[0].x86_with_features) line += x86_properties_in(run_program({readelf_path, "-n", path.string()}).out);
  if (headers[0].aarch64_with_features)
    if (std::optional<std::string> features = readelf_aarch64_features(path)) line += ", aarch64 features " + *features;
  return line + "\n";
}

}  // namespace harness
