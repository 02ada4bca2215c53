// Response-file splitting and expansion.
//
// Input: files framed as fuzz_support.h describes. The first section's
// content is the argument vector, its arguments separated by NUL bytes (the
// first one is argv[0]); the other sections are files that "@name"
// arguments may name, in the sandbox. A small model of the splitting rules
// (whitespace, quotes, backslashes) and of the expansion in place says what
// every split and the final vector must be; the model also foresees the two
// fatal ends (a directory, the examination limit) and a vector that would
// grow past what a fuzz run should hold, and such inputs are passed over.
// No file may change, and none may be opened for writing.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "fuzz_support.h"

using namespace hdrmend;


extern "C" int __wrap_stat64(const char* path, struct stat64* st);

namespace {

using strings = std::vector<std::string>;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

strings model_split(const std::string& text) {
  strings out;
  std::size_t i = 0, n = text.size();
  auto skip = [&] {
    while (i < n && blank(text[i])) ++i;
  };
  skip();
  while (i < n) {
    std::string token;
    bool single = false, dbl = false, escaped = false;
    for (; i < n; ++i) {
      char c = text[i];
      if (escaped) {
        token += c;
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (single) {
        if (c == '\'') single = false; else token += c;
      } else if (dbl) {
        if (c == '"') dbl = false; else token += c;
      } else if (blank(c)) {
        break;
      } else if (c == '\'') {
        single = true;
      } else if (c == '"') {
        dbl = true;
      } else {
        token += c;
      }
    }
    out.push_back(token);
    skip();
  }
  return out;
}

// The text of a response file: its bytes up to the first NUL.
std::string text_of(const fuzz::bytes& content) { return content.substr(0, content.find('\0')); }

strings to_strings(char** list) {
  strings out;
  for (char** p = list; *p != nullptr; ++p) out.emplace_back(*p);
  return out;
}

void free_vector(char** list) {
  for (char** p = list; *p != nullptr; ++p) std::free(*p);
  std::free(list);
}

// Runs that would examine more "@" arguments than this, or grow the vector
// past the largest size, are passed over: they only repeat what smaller ones
// show, at a cost that would slow the fuzzer down. The tool's own limit,
// 2000 examinations, is far beyond.
constexpr int examination_budget = 300;
constexpr std::size_t largest_vector = 20000;

// The expanded vector, or nothing when the run would end fatally or grow
// too large for a fuzz run.
std::optional<strings> model_expand(strings args, const std::map<std::string, std::string>& texts) {
  int budget = examination_budget;
  std::size_t i = 1;
  while (i < args.size()) {
    if (args[i].empty() || args[i][0] != '@') {
      ++i;
      continue;
    }
    if (--budget == 0) return std::nullopt;
    std::string name = args[i].substr(1);
    struct stat64 st;
    if (__wrap_stat64(name.c_str(), &st) != 0) {
      ++i;
      continue;
    }
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    // The sandbox holds only the files of the input; another spelling of
    // one of their names (a "./" in front, say) is read from disk.
    std::string text;
    auto it = texts.find(name);
    if (it != texts.end()) {
      text = it->second;
    } else {
      std::FILE* f = std::fopen(name.c_str(), "r");
      if (f == nullptr) return std::nullopt;
      int c;
      while ((c = std::fgetc(f)) != EOF && c != 0) text += static_cast<char>(c);
      std::fclose(f);
    }
    strings words = model_split(text);
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(i), words.begin(), words.end());
    if (args.size() > largest_vector) return std::nullopt;
  }
  return args;
}

void check_split(const std::string& text) {
  char** list = split_arguments(text.c_str());
  strings got = to_strings(list);
  free_vector(list);
  if (got != model_split(text))
    fuzz::finding("split_arguments gave %zu arguments, the model %zu", got.size(), model_split(text).size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<fuzz::named_file> files =
      fuzz::read_sections(std::string_view(reinterpret_cast<const char*>(data), size));
  if (files.empty()) return 0;

  strings args;
  const fuzz::bytes& vector_text = files.front().content;
  for (std::size_t from = 0; from <= vector_text.size();) {
    std::size_t to = vector_text.find('\0', from);
    if (to == std::string::npos) to = vector_text.size();
    args.push_back(vector_text.substr(from, to - from));
    from = to + 1;
  }

  fuzz::sandbox_scope scope;
  std::map<std::string, std::string> texts;
  for (std::size_t i = 1; i < files.size(); ++i) {
    fuzz::write_file(files[i].name, files[i].content);
    texts[files[i].name] = text_of(files[i].content);
    check_split(texts[files[i].name]);
  }
  check_split(text_of(vector_text));

  std::optional<strings> expected = model_expand(args, texts);
  if (!expected) return 0;
  auto before = fuzz::snapshot();

  // The process's vector: its strings and slots must come out untouched.
  strings original = args;
  std::vector<char*> initial;
  for (auto& a : args) initial.push_back(a.data());
  initial.push_back(nullptr);
  std::vector<char*> initial_copy = initial;

  int argc = static_cast<int>(initial.size() - 1);
  char** argv = initial.data();
  expand_response_files(scope.run(), argc, argv);

  if (initial != initial_copy || args != original) fuzz::finding("the initial argument vector was modified");
  strings got;
  for (int i = 0; i < argc; ++i) got.emplace_back(argv[i]);
  if (argv[argc] != nullptr) fuzz::finding("the expanded vector has no terminating null pointer");
  if (got != *expected) fuzz::finding("expansion gave %d arguments, the model %zu", argc, expected->size());
  if (!fuzz::captured_diagnostics().empty()) fuzz::finding("expansion printed a message");
  // Response files are only read: no byte of any file may change.
  fuzz::check_invariant(before, edit_request{});
  if (!fuzz::write_opens().empty()) fuzz::finding("%s: opened for writing", fuzz::write_opens().front().path.c_str());
  if (argv != initial.data()) free_vector(argv);
  return 0;
}
