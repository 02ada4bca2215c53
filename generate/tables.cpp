// Writes the files that list what the tool's tables hold, so that each
// list has one copy, the rows: the bash completion and the manual page
// from their templates, and the fuzz dictionaries. The build runs it; it
// is never installed.
//
//   hdrmend-tables completion|manual|dictionary TEMPLATE OUTPUT
//
// A placeholder stands alone on a line of the template, "@WORD ARGS@",
// and is replaced by the lines it makes; every other line is copied.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "elf/elf.h"
#include "properties/properties.h"

using namespace hdrmend;

namespace {

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

const option_row& option_named(const std::string& name) {
  for (const option_row& o : option_table())
    if (name == o.name) return o;
  std::cerr << "hdrmend-tables: no option --" << name << "\n";
  std::exit(1);
}

// The options that take a value, each with the keywords it takes.
std::vector<const option_row*> options_with_values() {
  std::vector<const option_row*> rows;
  for (const option_row& o : option_table())
    if (takes_value(o)) rows.push_back(&o);
  return rows;
}

// roff: a minus sign is "\-", a backslash "\e".
std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '-' ? "\\-" : c == '\\' ? "\\e" : std::string(1, c);
  return out;
}

std::string hex(std::uint32_t v) {
  char text[sizeof "0xffffffff"];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(v));
  return text;
}

// The value an option stores for a keyword: a field's number, a
// property's bit, or a level's bits.
std::string keyword_value(const option_row& o, const keyword& k) {
  if (o.does == option_action::field_wanted || o.does == option_action::field_written)
    return std::to_string(k.value);
  std::optional<std::uint32_t> bits = property_value_from_text(property_rows[o.row], k.text);
  return hex(bits.value_or(0));
}

// "a, b and c", each item on a macro line of its own; `last` ends the
// list ("" for nothing).
// An item that is a bold word alone takes its punctuation in roman, as
// the second argument of .BR, and its "and" on the next line.
std::string roff_list(const std::vector<std::string>& items, const std::string& last) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string after = i + 1 == items.size() ? last : i + 2 == items.size() ? "and" : ",";
    bool bold_word = items[i].rfind(".B ", 0) == 0 && items[i].find('\n') == std::string::npos;
    if (after.empty())
      out += items[i] + "\n";
    else if (bold_word && after == "and")
      out += items[i] + "\nand\n";
    else if (bold_word)
      out += ".BR" + items[i].substr(2) + " " + after + "\n";
    else
      out += items[i] + (after == "and" ? " and" : after) + "\n";
  }
  return out;
}

// Manual: the listed keywords of an option and their values,
// ".B none\n(0),\n.B i386\n(3) and ...".
std::string manual_keywords(const std::vector<std::string>& args) {
  const option_row& o = option_named(args.at(0));
  std::vector<std::string> items;
  for (const keyword* k : listed_keywords(option_keywords(o)))
    items.push_back(".B " + roff(k->text) + "\n(" + keyword_value(o, *k) + ")");
  return roff_list(items, args.size() > 1 ? args[1] : "");
}

// Manual: the keywords an option accepts that the lists leave out.
std::string manual_aliases(const std::vector<std::string>& args) {
  const option_row& o = option_named(args.at(0));
  std::vector<std::string> items;
  for (const keyword& k : option_keywords(o))
    if (!k.listed) items.push_back(".B " + roff(k.text));
  return roff_list(items, args.size() > 1 ? args[1] : "");
}

// Manual: the order --show names the bits of an option's property in,
// ".BR ibt ,\n.BR shstk ,\n..." with `last` after the last one.
std::string manual_order(const std::vector<std::string>& args) {
  const option_row& o = option_named(args.at(0));
  std::string out;
  std::vector<const keyword*> shown;
  for (const keyword& k : option_keywords(o))
    if (!k.alias) shown.push_back(&k);
  for (std::size_t i = 0; i < shown.size(); ++i)
    out += ".BR " + roff(shown[i]->text) + " " + (i + 1 == shown.size() ? args.at(1) : ",") + "\n";
  return out;
}

std::string bold_option(const option_row& o) { return ".B \\-\\-" + roff(o.name) + "\n"; }

// Manual: what --check asks of each property that an option changes.
std::string manual_checks(const std::vector<std::string>&) {
  std::string out;
  for (std::size_t p = 0; p < property_count; ++p) {
    const property_row& row = property_rows[p];
    const option_row *set = nullptr, *clear = nullptr;
    for (const option_row& o : option_table()) {
      bool of_row = (o.does == option_action::property_set || o.does == option_action::property_clear) && o.row == p;
      if (of_row && o.does == option_action::property_set && !set) set = &o;
      if (of_row && o.does == option_action::property_clear && !clear) clear = &o;
    }
    if (!set && !clear) continue;
    std::string label = ".BR \"" + std::string(row.label) + "\" ";
    out += ".IP \\(bu 2\n";
    if (row.kind == property_kind::level) {
      out += ".BI \"\\-\\-" + roff(set->name) + " \" level\n";
      out += "is met when the object needs no level above\n.IR level ,\n";
      out += "so that it loads on a CPU of that level: no bit above it is set in the\nproperty that\n";
      out += ".B \\-\\-show\nnames\n" + label + ".\n";
      out += "An object without the property needs no level.\n";
      out += "This is the check's reading of the option, which in an edit sets the\nlevel.\n";
      continue;
    }
    if (set) out += "the bits that\n" + bold_option(*set) + "names are set";
    if (set && clear) out += ",\nand the bits that\n" + bold_option(*clear) + "names are clear,";
    if (!set) out += "the bits that\n" + bold_option(*clear) + "names are clear";
    out += " in the property that\n.B \\-\\-show\nnames\n" + label + ";\n";
    out += "an object without the property has no bit set;\n";
  }
  return out;
}

// Completion: every long option, one a line.
std::string completion_options(const std::vector<std::string>&) {
  std::string out;
  for (const option_row& o : option_table()) out += "    --" + std::string(o.name) + "\n";
  return out;
}

// Completion: the options that take a value, as one case pattern.
std::string completion_value_options(const std::vector<std::string>&) {
  std::string out;
  for (const option_row* o : options_with_values()) out += (out.empty() ? "" : " | ") + std::string("--") + o->name;
  return "        " + out + ")\n";
}

// Completion: the case arms that print the keywords of each option's
// value, every keyword it accepts, options with the same table together.
std::string completion_keywords(const std::vector<std::string>&) {
  std::string out;
  std::vector<const keyword*> done;
  for (const option_row* o : options_with_values()) {
    keyword_table table = option_keywords(*o);
    if (table.empty()) continue;
    bool seen = false;
    for (const keyword* d : done) seen |= d == table.data();
    if (seen) continue;
    done.push_back(table.data());
    std::string pattern;
    for (const option_row* p : options_with_values())
      if (option_keywords(*p).data() == table.data()) pattern += (pattern.empty() ? "" : " | ") + std::string("--") + p->name;
    std::string words;
    for (const keyword& k : table) words += (words.empty() ? "" : " ") + std::string(k.text);
    out += "        " + pattern + ")\n            echo " + words + " ;;\n";
  }
  return out;
}

// Dictionary: the values of the tables as the bytes of a file, in either
// byte order.
std::string dictionary_entry(const std::string& name, std::uint32_t value, int width) {
  std::string le, be;
  char byte[sizeof "\\xff"];
  for (int i = 0; i < width; ++i) {
    std::snprintf(byte, sizeof byte, "\\x%02x", static_cast<unsigned>((value >> (8 * i)) & 0xff));
    le += byte;
    std::snprintf(byte, sizeof byte, "\\x%02x", static_cast<unsigned>((value >> (8 * (width - 1 - i))) & 0xff));
    be = be + byte;
  }
  return name + "_le=\"" + le + "\"\n" + name + "_be=\"" + be + "\"\n";
}

std::string word(const std::string& text) {
  std::string out;
  for (char c : text) out += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
  return out;
}

// Dictionary: every keyword's value of the header fields and every
// property's type and bits.
std::string dictionary_values(const std::vector<std::string>&) {
  std::string out;
  for (const header_field& f : header_fields)
    for (const keyword& k : f.keywords)
      if (!k.alias) out += dictionary_entry(std::string(f.label) + "_" + word(k.text), k.value, f.where.width64);
  for (const property_row& row : property_rows) {
    std::string name = word(row.label);
    for (std::uint16_t m : row.machine->machines) out += dictionary_entry(name + "_machine_" + std::to_string(m), m, 2);
    out += dictionary_entry(name + "_pr_type", row.pr_type, 4);
    std::uint32_t all = 0;
    for (const keyword& k : row.keywords)
      if (!k.alias) {
        out += dictionary_entry(name + "_" + word(k.text), k.value, 4);
        all |= k.value;
      }
    out += dictionary_entry(name + "_all", all, 4);
  }
  return out;
}

using maker = std::string (*)(const std::vector<std::string>&);
const std::map<std::string, std::map<std::string, maker>> makers = {
    {"completion",
     {{"OPTIONS", completion_options}, {"VALUE_OPTIONS", completion_value_options},
      {"KEYWORDS", completion_keywords}}},
    {"manual",
     {{"KEYWORDS", manual_keywords}, {"ALIASES", manual_aliases}, {"ORDER", manual_order},
      {"CHECKS", manual_checks}}},
    {"dictionary", {{"VALUES", dictionary_values}}},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || !makers.contains(argv[1])) {
    std::cerr << "usage: hdrmend-tables completion|manual|dictionary TEMPLATE OUTPUT\n";
    return 2;
  }
  const std::map<std::string, maker>& mine = makers.at(argv[1]);
  std::ifstream in(argv[2]);
  if (!in) {
    std::cerr << "hdrmend-tables: cannot read " << argv[2] << "\n";
    return 1;
  }
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 2 && line.front() == '@' && line.back() == '@') {
      std::vector<std::string> words = split(line.substr(1, line.size() - 2));
      auto found = words.empty() ? mine.end() : mine.find(words[0]);
      if (found == mine.end()) {
        std::cerr << "hdrmend-tables: " << argv[2] << ": unknown placeholder " << line << "\n";
        return 1;
      }
      words.erase(words.begin());
      text += found->second(words);
      continue;
    }
    text += line + "\n";
  }
  std::ofstream out(argv[3], std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "hdrmend-tables: cannot write " << argv[3] << "\n";
    return 1;
  }
  return 0;
}
