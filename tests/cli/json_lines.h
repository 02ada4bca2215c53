// JSON lines read back with a real JSON parser (python3's json module):
// every line of a run's standard output must be one JSON object, valid
// UTF-8, with no key twice; each comes back flattened, a key path
// ("machine.number") to its value.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace jsonl {

// Key paths joined by '.', each to its value: a number as JSON writes it,
// a string as its UTF-8 bytes through text() below, an array as JSON
// writes it without blanks (["ibt","shstk"]).
using object = std::map<std::string, std::string>;

struct parsed {
  bool ok = false;
  std::string error;  // what the parser said, when not ok
  std::vector<object> objects;
};

bool have_python();
// Parses every line of `out`, which must end with a newline (or be empty).
parsed parse(const std::string& out);
// A string value as parse() gives it: its bytes, with '\\', '\n' and '\t'
// written as those two-character escapes.
std::string text(const std::string& bytes);

}  // namespace jsonl
