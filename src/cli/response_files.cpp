// Response files. An argument "@name" that names a readable file is replaced,
// before the options are parsed, by the arguments written in that file.
//
// The text of a response file is split at runs of whitespace (tab, line
// feed, vertical tab, form feed, carriage return and space, whatever the
// locale). Single and double quotes keep whitespace inside one argument and
// are not copied; a backslash copies the byte after it literally, inside
// quotes as well. Empty quotes give an empty argument. A quote still open,
// or a backslash with nothing after it, simply ends the last argument. A NUL
// byte ends the text, and there is no comment syntax.
//
// Arguments read from a file are examined in their turn, so files can name
// further files; a budget of examinations stops a file that names itself.
//
// The argument vector is handled the C way, because the option parser wants
// a char** it can permute: the process's initial vector is never modified,
// so the first expansion makes an owned copy, and every expansion splices
// the file's arguments into that copy with realloc. The final vector lives
// until the process exits.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "cli/cli.h"
#include "support/support.h"

namespace hdrmend {

namespace {

// "@name" arguments examined per run, the examination that ends the run
// included: 1999 can be examined, the 2000th is fatal.
constexpr int examination_budget = 2000;

// The slots of a split's first vector; it doubles each time it is full.
constexpr std::size_t first_split_capacity = 8;

using owned_text = c_string;

// Response files are text, read through a C stream, closed on every path.
struct stream_closer {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using unique_stream = std::unique_ptr<std::FILE, stream_closer>;

bool is_blank(char c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
      return true;
    default:
      return false;
  }
}

bool only_blanks(const char* text) {
  skip_blanks(text);
  return *text == '\0';
}

char** empty_split() {
  auto** list = static_cast<char**>(alloc_or_die(sizeof(char*)));
  list[0] = nullptr;
  return list;
}

// Makes room for one more argument and the null pointer behind it.
void reserve_slot(char**& list, std::size_t& capacity, std::size_t count) {
  if (capacity != 0 && count < capacity - 1) return;
  if (list == nullptr) {
    capacity = first_split_capacity;
    list = static_cast<char**>(alloc_or_die(capacity * sizeof(char*)));
  } else {
    capacity *= 2;
    list = static_cast<char**>(realloc_or_die(list, capacity * sizeof(char*)));
  }
  list[count] = nullptr;
}

// Copies one argument from the cursor into token, without its quotes and
// escaping backslashes. The cursor stops on the whitespace or the NUL that
// ends the argument.
void collect_argument(const char*& cursor, char* token) {
  bool single_quote = false;
  bool double_quote = false;
  bool backslash = false;
  char* out = token;
  for (; *cursor != '\0'; ++cursor) {
    char c = *cursor;
    if (is_blank(c) && !single_quote && !double_quote && !backslash) break;
    if (backslash) {
      *out++ = c;
      backslash = false;
    } else if (c == '\\') {
      backslash = true;
    } else if (single_quote) {
      if (c == '\'')
        single_quote = false;
      else
        *out++ = c;
    } else if (double_quote) {
      if (c == '"')
        double_quote = false;
      else
        *out++ = c;
    } else if (c == '\'') {
      single_quote = true;
    } else if (c == '"') {
      double_quote = true;
    } else {
      *out++ = c;
    }
  }
  *out = '\0';
}

// The whole file as a NUL-terminated text, or null when the file cannot be
// opened, sized or read. A read that stops short without a stream error
// gives the bytes that arrived.
owned_text read_response_file(const char* name) {
  unique_stream file(std::fopen(name, "r"));
  if (!file) return nullptr;
  if (std::fseek(file.get(), 0, SEEK_END) == -1) return nullptr;
  long size = std::ftell(file.get());
  if (size == -1) return nullptr;
  if (std::fseek(file.get(), 0, SEEK_SET) == -1) return nullptr;

  auto length = static_cast<std::size_t>(size);
  owned_text text(static_cast<char*>(alloc_or_die(length + 1)));
  std::size_t got = std::fread(text.get(), 1, length, file.get());
  if (got < length && std::ferror(file.get())) return nullptr;
  text.get()[got] = '\0';
  return text;
}

// Whether an argument may give --check: a unique abbreviation of it
// ("--c" to "--check"); only then is the whole vector parsed to tell.
bool may_give_check(const char* argument) {
  constexpr std::string_view check = "--check";
  std::string_view text(argument);
  return text.size() >= 3 && text.size() <= check.size() && check.substr(0, text.size()) == text;
}

std::size_t count_strings(char* const* list) {
  std::size_t k = 0;
  while (list[k] != nullptr) ++k;
  return k;
}

// An owned copy of the vector: argc duplicated strings and the null pointer.
char** copy_vector(int argc, char* const* argv) {
  auto slots = static_cast<std::size_t>(argc) + 1;
  auto** copy = static_cast<char**>(alloc_or_die(slots * sizeof(char*)));
  for (int i = 0; i < argc; ++i) copy[i] = strdup_or_die(argv[i]);
  copy[argc] = nullptr;
  return copy;
}

// Puts the strings of list in place of argv[i] in the owned vector; the
// strings move into the vector and list's own block is released.
void splice(int& argc, char**& argv, int i, char** list) {
  std::size_t k = count_strings(list);
  auto count = static_cast<std::size_t>(argc);
  auto at = static_cast<std::size_t>(i);
  std::size_t new_count = count + k - 1;
  // An int cannot count the arguments; no machine holds that many anyway.
  if (new_count > static_cast<std::size_t>(INT_MAX)) report_out_of_memory(k * sizeof(char*));

  std::free(argv[i]);
  argv = static_cast<char**>(realloc_or_die(argv, (count + k + 1) * sizeof(char*)));
  // argv[i + 1] up to the null pointer at argv[argc] moves to argv[i + k].
  std::memmove(argv + at + k, argv + at + 1, (count - at) * sizeof(char*));
  std::memcpy(argv + at, list, k * sizeof(char*));
  std::free(list);
  argc = static_cast<int>(new_count);
}

}  // namespace

void free_argument_vector(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) std::free(argv[i]);
  std::free(argv);
}

void skip_blanks(const char*& cursor) {
  while (is_blank(*cursor)) ++cursor;
}

char** split_arguments(const char* text) {
  if (only_blanks(text)) return empty_split();

  owned_text token(static_cast<char*>(alloc_or_die(std::strlen(text) + 1)));
  char** list = nullptr;
  std::size_t capacity = 0;
  std::size_t count = 0;
  const char* cursor = text;
  do {
    skip_blanks(cursor);
    reserve_slot(list, capacity, count);
    collect_argument(cursor, token.get());
    list[count++] = strdup_or_die(token.get());
    list[count] = nullptr;
    skip_blanks(cursor);
  } while (*cursor != '\0');
  return list;
}

void expand_response_files(run_context& run, int& argc, char**& argv) {
  char** const initial = argv;
  int budget = examination_budget;
  int i = 1;
  while (i < argc) {
    if (argv[i][0] != '@') {
      ++i;
      continue;
    }
    if (--budget == 0) {
      std::fprintf(stderr, "%s: error: too many @-files encountered\n", printable(argv[0]).c_str());
      run.exit_with_failure();
    }
    const char* name = argv[i] + 1;
    struct stat st;
    if (stat(name, &st) != 0) {
      ++i;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "%s: error: @-file refers to a directory\n", printable(argv[0]).c_str());
      run.exit_with_failure();
    }
    owned_text text = read_response_file(name);
    if (!text) {
      ++i;
      continue;
    }
    char** list = split_arguments(text.get());
    bool check_named = false;
    for (char** word = list; *word != nullptr && !check_named; ++word) check_named = may_give_check(*word);
    if (argv == initial) argv = copy_vector(argc, argv);
    // i stays: the first argument from the file, or the one that followed
    // "@name" when the file held none, is examined next.
    splice(argc, argv, i, list);
    // A --check read from a file makes what goes wrong from here on, in
    // the expansion as after it, trouble (status 2).
    if (check_named && run.failure_status() != 2 && gives_check(argc, argv)) run.set_failure_status(2);
  }
}

}  // namespace hdrmend
