// The JSON line of --json: the record of one object as one JSON object on
// a line of its own (JSON Lines), for --show, a preview and --check alike.
//
//   {"name":"lib.a(x.o)","file":"lib.a","offset":1234,"archive":"lib.a","member":"x.o",
//    "class":64,"byte_order":{"number":1,"keyword":"LSB"},
//    "machine":{"number":62,"keyword":"x86_64"},"type":{"number":1,"keyword":"rel"},
//    "osabi":{"number":0,"keyword":"none"},"abiversion":{"number":0},
//    "x86_features":{"value":3,"keywords":["ibt","shstk"],"unnamed":0}}
//
// (one line). The keys are the tool's own words, never translated: the
// header fields' labels, and the property rows' labels with '_' for each
// blank. A key is written only where the object has its value: "archive"
// and "member" for archive members, "nested_archive" for a member a thin
// archive finds in a nested archive, a property where the object has it,
// and in a preview "changed" (the keys of the values the edit changes, in
// line order) and "before" (those values as they were). Keys are only
// ever added, never renamed or removed.
//
// Strings: '"', '\' and every control byte are escaped as JSON has them,
// the C1 controls (U+0080 to U+009F) as \u0080 to \u009f; the rest of
// valid UTF-8 is itself. A string that is no valid UTF-8
// has each byte of an invalid sequence replaced by U+FFFD, and beside it
// the key with "_bytes" appended holds every byte of it in hexadecimal
// ("name_bytes":"61ff62"), so that the bytes can be had back.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "elf/elf.h"
#include "properties/properties.h"

namespace hdrmend {

namespace {

// What each byte of a string becomes: itself, an escape, or, from 0x80
// up, part of a UTF-8 sequence to check.
enum class byte_class : unsigned char { plain, escaped, high };

constexpr std::array<byte_class, 256> byte_classes = [] {
  std::array<byte_class, 256> classes{};
  for (unsigned c = 0; c < 256; ++c) {
    byte_class k = byte_class::plain;
    if (c < 0x20 || c == '"' || c == '\\' || c == 0x7f) k = byte_class::escaped;
    else if (c >= 0x80) k = byte_class::high;
    classes[c] = k;
  }
  return classes;
}();

constexpr char hex_digits[] = "0123456789abcdef";
constexpr std::string_view replacement = "\xef\xbf\xbd";  // U+FFFD

void append_escape(std::string& line, unsigned char c) {
  switch (c) {
    case '"': line += "\\\""; return;
    case '\\': line += "\\\\"; return;
    case '\b': line += "\\b"; return;
    case '\f': line += "\\f"; return;
    case '\n': line += "\\n"; return;
    case '\r': line += "\\r"; return;
    case '\t': line += "\\t"; return;
    default:
      line += "\\u00";
      line += hex_digits[c >> 4];
      line += hex_digits[c & 15];
  }
}

// The string's text as a JSON string; false when it was no valid UTF-8.
bool append_string(std::string& line, std::string_view text) {
  bool valid = true;
  line += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain bytes are copied in runs: names are mostly ASCII.
    std::size_t run = i;
    while (run < text.size() && byte_classes[static_cast<unsigned char>(text[run])] == byte_class::plain) ++run;
    line.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    byte_class k = byte_classes[c];
    if (k == byte_class::escaped) {
      append_escape(line, c);
      ++i;
    } else if (std::size_t length = utf8_sequence_length(text.substr(i)); length != 0) {
      auto second = static_cast<unsigned char>(text[i + 1]);
      if (c == 0xc2 && second < 0xa0) {
        // A C1 control (U+0080 to U+009F), which a terminal obeys.
        append_escape(line, second);
      } else {
        line.append(text.data() + i, length);
      }
      i += length;
    } else {
      line += replacement;
      valid = false;
      ++i;
    }
  }
  line += '"';
  return valid;
}

// A keyword or label of the tool's own tables, which holds nothing to
// escape.
void append_word(std::string& line, const char* word) {
  line += '"';
  line += word;
  line += '"';
}

void append_number(std::string& line, std::uint64_t value) {
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  line.append(digits, static_cast<std::size_t>(end - digits));
}

// ,"key": written in one step, which saves --check --json of libc.a 3% of
// its instructions against three appends.
void append_key(std::string& line, std::string_view key) {
  std::size_t at = line.size();
  line.resize(at + key.size() + 4);
  char* out = line.data() + at;
  out[0] = ',';
  out[1] = '"';
  std::memcpy(out + 2, key.data(), key.size());
  out[key.size() + 2] = '"';
  out[key.size() + 3] = ':';
}

// "key":"text", and "key_bytes":"hex" when the text is no valid UTF-8.
void append_text_member(std::string& line, std::string_view key, std::string_view text) {
  append_key(line, key);
  if (append_string(line, text)) return;
  line += ",\"";
  line += key;
  line += "_bytes\":\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    line += hex_digits[c >> 4];
    line += hex_digits[c & 15];
  }
  line += '"';
}

// {"number":N,"keyword":"K"}, the keyword where the value has one.
void append_value(std::string& line, std::uint32_t number, const char* keyword) {
  line += "{\"number\":";
  append_number(line, number);
  if (keyword != nullptr) {
    line += ",\"keyword\":";
    append_word(line, keyword);
  }
  line += '}';
}

// A property's key: its row's label with '_' for each blank ("x86
// features" is "x86_features").
void append_property_name(std::string& line, const property_row& row) {
  line += '"';
  std::size_t start = line.size();
  line += row.label;
  // Appended whole, then its blanks replaced: a byte at a time cost
  // --check --json of libc.a 1% more instructions.
  std::replace(line.begin() + static_cast<std::ptrdiff_t>(start), line.end(), ' ', '_');
  line += '"';
}

void append_property_key(std::string& line, const property_row& row) {
  line += ',';
  append_property_name(line, row);
  line += ':';
}

// {"value":N,"keywords":[...],"unnamed":M}: the keywords of the set bits
// in table order, and the set bits that have none.
void append_property(std::string& line, const property_row& row, std::uint32_t value) {
  line += "{\"value\":";
  append_number(line, value);
  line += ",\"keywords\":[";
  bool first = true;
  std::uint32_t unnamed = for_each_named_bit(row.keywords, value, [&](const char* name) {
    if (!first) line += ',';
    append_word(line, name);
    first = false;
  });
  line += "],\"unnamed\":";
  append_number(line, unnamed);
  line += '}';
}

void append_field(std::string& line, const header_field& field, std::uint32_t value) {
  append_key(line, field.label);
  append_value(line, value, shown_keyword(field.keywords, value));
}

// The header fields and the properties that differ between the record
// and the one before the edit, in the order of the line. A property is
// compared where both have it: an edit never adds or removes one.
template <typename Field, typename Property>
void for_each_change(const object_record& now, const object_record& before, Field visit_field,
                     Property visit_property) {
  for (std::size_t i = 0; i < header_field_count; ++i)
    if (now.header.value(header_fields[i]) != before.header.value(header_fields[i])) visit_field(i);
  for (std::size_t i = 0; i < property_count; ++i)
    if (now.properties[i] && before.properties[i] && *now.properties[i] != *before.properties[i]) visit_property(i);
}

void append_changes(std::string& line, const object_record& now, const object_record& before) {
  line += ",\"changed\":[";
  bool first = true;
  auto separate = [&] {
    if (!first) line += ',';
    first = false;
  };
  for_each_change(
      now, before,
      [&](std::size_t i) {
        separate();
        append_word(line, header_fields[i].label);
      },
      [&](std::size_t i) {
        separate();
        append_property_name(line, property_rows[i]);
      });
  line += "],\"before\":{";
  std::size_t mark = line.size();
  for_each_change(
      now, before, [&](std::size_t i) { append_field(line, header_fields[i], before.header.value(header_fields[i])); },
      [&](std::size_t i) {
        append_property_key(line, property_rows[i]);
        append_property(line, property_rows[i], *before.properties[i]);
      });
  // Each member was written with a leading comma.
  if (line.size() > mark) line.erase(mark, 1);
  line += '}';
}

// "not_holding":{...}: what of the request a checked object does not
// hold, in line order: each header field whose --output-* value it lacks,
// with that value ("wanted"), and each property change it lacks, with the
// bits to set that are clear ("missing") and the bits set that are to be
// clear ("unwanted"), a property's value each.
void append_not_holding(std::string& line, const object_record& record, const edit_request& request) {
  line += ",\"not_holding\":{";
  std::size_t mark = line.size();
  for (std::size_t i = 0; i < header_field_count; ++i) {
    if (field_holds(record.header, request.header, i)) continue;
    const header_field& field = header_fields[i];
    std::uint32_t wanted = *request.header.fields[i].written;
    append_key(line, field.label);
    line += "{\"wanted\":";
    append_value(line, wanted, shown_keyword(field.keywords, wanted));
    line += '}';
  }
  for (std::size_t i = 0; i < property_count; ++i) {
    if (property_holds(record, request, i)) continue;
    const property_row& row = property_rows[i];
    property_shortfall lacks = rule_of(row.kind).lacks(request.properties[i], record.properties[i].value_or(0));
    append_property_key(line, row);
    line += "{\"missing\":";
    append_property(line, row, lacks.missing);
    line += ",\"unwanted\":";
    append_property(line, row, lacks.unwanted);
    line += '}';
  }
  // Each member was written with a leading comma.
  if (line.size() > mark) line.erase(mark, 1);
  line += '}';
}

// The parts of a member's place: its archive, its name and its nested
// archive.
void append_member_parts(std::string& line, const member_parts& member) {
  append_text_member(line, "archive", member.archive);
  append_text_member(line, "member", member.member.name());
  if (!member.nested.empty()) append_text_member(line, "nested_archive", member.nested);
}

}  // namespace

void render_json_line(const object_record& record, std::string& line) {
  const header_image& h = record.header;
  std::size_t open = line.size();
  line += '{';
  append_text_member(line, "name", record.name);
  line.erase(open + 1, 1);  // no comma before the first member
  if (record.place != nullptr) {
    append_text_member(line, "file", record.place->file);
    append_key(line, "offset");
    append_number(line, record.offset);
    if (const member_parts* member = record.place->member) append_member_parts(line, *member);
  }
  append_key(line, "class");
  append_number(line, h.is_64() ? 64 : 32);
  append_key(line, "byte_order");
  // The byte order the header was read in: anything but MSB reads as LSB.
  append_value(line, static_cast<std::uint32_t>(h.ident(ei_data)), h.ident(ei_data) == elfdata2msb ? "MSB" : "LSB");
  for (const header_field& field : header_fields) append_field(line, field, h.value(field));
  for (std::size_t i = 0; i < property_count; ++i) {
    if (!record.properties[i]) continue;
    append_property_key(line, property_rows[i]);
    append_property(line, property_rows[i], *record.properties[i]);
  }
  if (record.before != nullptr) append_changes(line, record, *record.before);
  if (record.not_holding != nullptr) append_not_holding(line, record, *record.not_holding);
  line += "}\n";
}

void print_message_line(const void* subject, message_kind kind, std::string_view text) {
  std::string line = "{";
  if (const auto* place = static_cast<const object_place*>(subject)) {
    append_text_member(line, "name", place->name.c_str());
    append_text_member(line, "file", place->file);
    if (place->member != nullptr) append_member_parts(line, *place->member);
  }
  append_text_member(line, kind == message_kind::warning ? "warning" : "message", text);
  line.erase(1, 1);  // no comma before the first member
  line += "}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace hdrmend
