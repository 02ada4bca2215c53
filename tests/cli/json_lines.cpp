/*
 * Hands JSON-lines output to a system Python script, which checks each line, and reads the
 * script's flat listing back into one map per object. Nested keys are joined with dots and lists
 * become compact JSON text. String values come back with backslash, line feed and tab escaped, so
 * an expected string must go through the same escaping before it is compared.
 */
#include "json_lines.h"

#include <unistd.h>

#include <sstream>

#include "harness.h"

namespace jsonl {

namespace {

// Reads the file whose path it is given; prints each object as
// "path<TAB>value" lines, then a line "--"; exits 1 with the reason on the
// first line that is no JSON object of unique keys.
constexpr const char* parser = R"PY(
import json, sys

def unique(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("a key twice: %r" % keys)
    return dict(pairs)

def text(s):
    b = s.encode("utf-8")
    return b.replace(b"\\", b"\\\\").replace(b"\n", b"\\n").replace(b"\t", b"\\t")

def flat(prefix, value, out):
    if isinstance(value, dict):
        for k, v in value.items():
            flat(prefix + k if not prefix else prefix + "." + k, v, out)
    elif isinstance(value, str):
        out.append((prefix, text(value)))
    elif isinstance(value, bool) or value is None:
        raise ValueError("unexpected value %r at %s" % (value, prefix))
    elif isinstance(value, int):
        out.append((prefix, str(value).encode()))
    elif isinstance(value, list):
        out.append((prefix, json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")))
    else:
        raise ValueError("unexpected value %r at %s" % (value, prefix))

data = open(sys.argv[1], "rb").read()
if data and not data.endswith(b"\n"):
    sys.exit("the output does not end with a newline")
result = []
for number, line in enumerate(data.split(b"\n")[:-1], 1):
    try:
        obj = json.loads(line.decode("utf-8"), object_pairs_hook=unique)
        if not isinstance(obj, dict):
            raise ValueError("not an object")
        out = []
        flat("", obj, out)
    except Exception as e:
        sys.exit("line %d: %s: %r" % (number, e, line))
    for k, v in out:
        result.append(k.encode() + b"\t" + v + b"\n")
    result.append(b"--\n")
sys.stdout.buffer.write(b"".join(result))
)PY";

}  // namespace

bool have_python() { return access("/usr/bin/python3", X_OK) == 0; }

parsed parse(const std::string& out) {
  harness::ScratchDir dir;
  dir.write("parser.py", std::string(parser));
  dir.write("lines", out);
  harness::run_result r = harness::run_program({"/usr/bin/python3", (dir / "parser.py").string(), (dir / "lines").string()});
  parsed p;
  // The script prints nothing until the last line has parsed, so one bad line yields its reason
  // and no objects, not the ones before it.
  if (r.status != 0) {
    p.error = r.err;
    return p;
  }
  p.ok = true;
  std::istringstream lines(r.out);
  std::string line;
  object current;
  while (std::getline(lines, line)) {
    // An entry has a tab in it, so it cannot be mistaken for this end mark; an empty object `{}`
    // prints the mark alone and adds an empty map.
    if (line == "--") {
      p.objects.push_back(std::move(current));
      current.clear();
      continue;
    }
    // `{"a":{"b":3}}` arrives as `a.b`, a tab and `3`, and is stored as "3" under "a.b".
    std::size_t tab = line.find('\t');
    current[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return p;
}

// Must match the script's own `text`. Doubling the backslash keeps a line feed (`\n`) distinct
// from a backslash followed by an n (`\\n`).
std::string text(const std::string& bytes) {
  std::string t;
  for (char c : bytes) {
    if (c == '\\')
      t += "\\\\";
    else if (c == '\n')
      t += "\\n";
    else if (c == '\t')
      t += "\\t";
    else
      t += c;
  }
  return t;
}

}  // namespace jsonl
