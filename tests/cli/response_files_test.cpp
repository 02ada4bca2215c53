// Response files: how a text splits into arguments, and what the tool does
// with "@name" arguments: expanding them in place before the options are
// parsed, leaving unusable ones as they are, and ending the run on a
// directory or on too many of them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "harness.h"

using namespace hdrmend;

namespace {

using namespace harness;
using strings = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Splitting a text into arguments.

struct split_case {
  const char* name;
  std::string text;
  strings args;
};

const split_case split_cases[] = {
    {"words_on_one_line", "a b c\n", {"a", "b", "c"}},
    {"each_of_the_six_whitespace_bytes_separates", "a\tb\nc\vd\fe\rf g", {"a", "b", "c", "d", "e", "f", "g"}},
    {"runs_of_whitespace_are_one_separator", " \t a \r\n\n  b \f\v", {"a", "b"}},
    {"crlf_line_ends", "one\r\ntwo\r\n", {"one", "two"}},
    {"empty_text", "", {}},
    {"only_whitespace", " \t\r\n\v\f  \n", {}},
    {"double_quotes_keep_a_blank_inside_a_word", "a\"b c\"d", {"ab cd"}},
    {"single_quotes_keep_blanks", "'x y\tz'", {"x y\tz"}},
    {"backslash_escapes_inside_single_quotes", "'x\\'y'", {"x'y"}},
    {"backslash_escapes_inside_double_quotes", "\"a\\\"b\"", {"a\"b"}},
    {"backslash_escapes_a_blank", "a\\ b", {"a b"}},
    {"backslash_escapes_a_backslash", "a\\\\b", {"a\\b"}},
    {"backslash_escapes_a_line_feed", "a\\\nb", {"a\nb"}},
    {"backslash_before_a_letter_is_dropped", "\\a\\b", {"ab"}},
    {"single_quote_inside_double_quotes", "\"it's\"", {"it's"}},
    {"double_quotes_inside_single_quotes", "'say \"hi\"'", {"say \"hi\""}},
    {"quoted_line_feed", "'a\nb'", {"a\nb"}},
    {"quoted_parts_join_one_word", "'a'\"b\"c", {"abc"}},
    {"two_single_quotes_give_an_empty_argument", "''", {""}},
    {"two_double_quotes_give_an_empty_argument", "\"\"", {""}},
    {"empty_quotes_between_words", "a '' \"\" b", {"a", "", "", "b"}},
    {"trailing_backslash_ends_the_last_argument", "a b\\", {"a", "b"}},
    {"lone_backslash_gives_an_empty_argument", "\\", {""}},
    {"open_double_quote_ends_with_the_text", "a \"b c", {"a", "b c"}},
    {"open_single_quote_ends_with_the_text", "'x\n", {"x\n"}},
    {"number_sign_starts_no_comment", "# not a comment\n", {"#", "not", "a", "comment"}},
    {"bytes_from_0x80_are_never_whitespace", "\xa0x\x85 \xff\xe9", {"\xa0x\x85", "\xff\xe9"}},
    {"nul_byte_ends_the_text", std::string("a b\0c d", 7), {"a", "b"}},
};

strings split(const std::string& text) {
  char** list = split_arguments(text.c_str());
  strings args;
  for (char** p = list; *p != nullptr; ++p) {
    args.emplace_back(*p);
    std::free(*p);
  }
  std::free(list);
  return args;
}

// Messages print an operand in its printable form (a tab as \t).
std::string no_such_file(const std::string& name) { return diag("'" + printable(name) + "': No such file\n"); }

std::string no_such_files(const strings& names) {
  std::string out;
  for (const auto& n : names) out += no_such_file(n);
  return out;
}

run_options in_dir(const ScratchDir& dir, const std::string& argv0 = {}) {
  run_options o;
  o.cwd = dir.path();
  o.argv0 = argv0;
  return o;
}

class SplitArguments : public testing::TestWithParam<split_case> {};

TEST_P(SplitArguments, GivesTheArgumentsOfTheText) { EXPECT_EQ(split(GetParam().text), GetParam().args); }

// The same text in a response file between two operands: every argument
// reaches the tool as an operand, is reported with its exact text, and the
// operand after the file follows the file's arguments.
TEST_P(SplitArguments, ToolReceivesTheArgumentsOfTheFile) {
  ScratchDir dir;
  auto rsp = dir.write("rsp", GetParam().text);
  bytes before = read_file(rsp);

  run_result r = run_tool({"--output-osabi", "Linux", "BEFORE", "@rsp", "AFTER"}, in_dir(dir));

  strings expected{"BEFORE"};
  expected.insert(expected.end(), GetParam().args.begin(), GetParam().args.end());
  expected.push_back("AFTER");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, no_such_files(expected));
  EXPECT_EQ(changed_offsets(before, read_file(rsp)), offsets({}));
}

INSTANTIATE_TEST_SUITE_P(Texts, SplitArguments, testing::ValuesIn(split_cases),
                         [](const testing::TestParamInfo<split_case>& info) { return info.param.name; });

// The vector grows by doubling from 8 slots and always keeps its null
// pointer; counts around every boundary must come back whole.
TEST(SplitArgumentsUnit, AnyNumberOfArgumentsComesBackInOrder) {
  for (int n : {1, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 1000}) {
    std::string text;
    strings expected;
    for (int i = 0; i < n; ++i) {
      expected.push_back("w" + std::to_string(i));
      text += expected.back() + (i % 3 == 0 ? "\n" : " ");
    }
    EXPECT_EQ(split(text), expected) << n << " arguments";
  }
}

TEST(SplitArgumentsUnit, EmptyTextGivesAVectorHoldingOnlyTheNullPointer) {
  for (const char* text : {"", " ", "\r\n"}) {
    char** list = split_arguments(text);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    std::free(list);
  }
}

// Exactly tab, line feed, vertical tab, form feed, carriage return and
// space separate words; every other byte from 0x01 to 0xff belongs to its
// word (the quotes and the backslash, which do more, have rows above, as
// has NUL, which ends the text).
TEST(SplitArgumentsUnit, OnlyTheSixWhitespaceBytesSeparateWords) {
  for (int c = 1; c < 256; ++c) {
    if (c == '\'' || c == '"' || c == '\\') continue;
    bool blank = c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
    std::string text = std::string("a") + static_cast<char>(c) + "b";
    strings expected = blank ? strings{"a", "b"} : strings{text};
    EXPECT_EQ(split(text), expected) << "byte " << c;
  }
}

TEST(SkipBlanks, StopsAtTheFirstOtherByteOrTheEnd) {
  const char text[] = " \t\n\v\f\r\xa0 x";
  const char* cursor = text;
  skip_blanks(cursor);
  EXPECT_EQ(cursor, text + 6);
  const char blanks[] = "  \n";
  cursor = blanks;
  skip_blanks(cursor);
  EXPECT_EQ(cursor, blanks + 3);
}

// ---------------------------------------------------------------------------
// The argument vector itself.

struct arg_vector {
  explicit arg_vector(const strings& args) : text(args) {
    for (auto& a : text) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(text.size());
    argv = pointers.data();
  }
  arg_vector(const arg_vector&) = delete;
  arg_vector& operator=(const arg_vector&) = delete;
  strings values() const { return strings(argv, argv + argc); }
  // Releases what the expansion allocated, when it replaced the vector.
  ~arg_vector() {
    if (argv == pointers.data()) return;
    for (int i = 0; i < argc; ++i) std::free(argv[i]);
    std::free(argv);
  }
  strings text;
  std::vector<char*> pointers;
  int argc;
  char** argv;
};

TEST(ExpandResponseFiles, VectorWithoutExpansionStaysTheSame) {
  arg_vector v({"tool", "x", "@", "@/nonexistent/file", "y"});
  char** initial = v.argv;
  run_context run;
  expand_response_files(run, v.argc, v.argv);
  EXPECT_EQ(v.argv, initial);
  EXPECT_EQ(v.argc, 5);
}

// The file's words take the place of the "@file" argument in a new vector
// with its null pointer; the process's own vector and strings stay intact.
TEST(ExpandResponseFiles, SplicesTheWordsIntoACopyOfTheVector) {
  ScratchDir dir;
  std::string rsp = "@" + dir.write("rsp", std::string("a b c\n")).string();
  std::string empty = "@" + dir.write("empty", std::string()).string();
  struct row {
    const char* name;
    strings args;
    strings expanded;
  };
  const row rows[] = {
      {"in_the_middle", {"tool", "X", rsp, "Y"}, {"tool", "X", "a", "b", "c", "Y"}},
      {"last", {"tool", rsp}, {"tool", "a", "b", "c"}},
      {"twice", {"tool", rsp, "-", rsp}, {"tool", "a", "b", "c", "-", "a", "b", "c"}},
      {"empty_in_the_middle", {"tool", "X", empty, "Y"}, {"tool", "X", "Y"}},
      {"empty_alone", {"tool", empty}, {"tool"}},
  };
  for (const row& r : rows) {
    arg_vector v(r.args);
    std::vector<char*> initial_pointers = v.pointers;
    run_context run;
    expand_response_files(run, v.argc, v.argv);
    EXPECT_NE(v.argv, v.pointers.data()) << r.name;
    EXPECT_EQ(v.values(), r.expanded) << r.name;
    EXPECT_EQ(v.argv[v.argc], nullptr) << r.name;
    EXPECT_EQ(v.pointers, initial_pointers) << r.name;
    EXPECT_EQ(v.text, r.args) << r.name;
  }
}

// ---------------------------------------------------------------------------
// The tool with response files. Every run is checked against every file in
// the scratch directory: only the listed files may change, at the listed
// offsets.

constexpr std::size_t osabi_offset = 7;

class ResponseFiles : public testing::Test {
 protected:
  std::filesystem::path object(const std::string& name) { return dir.write(name, ElfBuilder().build()); }
  std::filesystem::path text(const std::string& name, const std::string& content) { return dir.write(name, content); }

  void snapshot() {
    before.clear();
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file()) before[e.path()] = read_file(e.path());
  }

  run_result run(const strings& args, const std::string& argv0 = {}) {
    snapshot();
    return run_tool(args, in_dir(dir, argv0));
  }

  // The OS/ABI byte of every named object was written; nothing else changed.
  void expect_osabi_written(const std::map<std::string, unsigned>& objects) {
    for (const auto& [path, old] : before) {
      bytes now = read_file(path);
      auto it = objects.find(path.filename().string());
      if (it == objects.end()) {
        EXPECT_EQ(changed_offsets(old, now), offsets({})) << path;
      } else {
        EXPECT_EQ(changed_offsets(old, now), offsets({osabi_offset})) << path;
        EXPECT_EQ(now.at(osabi_offset), it->second) << path;
      }
    }
  }
  void expect_nothing_written() { expect_osabi_written({}); }

  ScratchDir dir;
  std::map<std::filesystem::path, bytes> before;
};

TEST_F(ResponseFiles, OptionReadFromAFileTakesEffect) {
  object("obj");
  text("opts", "--output-osabi FreeBSD\n");
  run_result r = run({"@opts", "obj"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  expect_osabi_written({{"obj", 9}});
}

TEST_F(ResponseFiles, OptionValueMayComeFromAFile) {
  object("obj");
  text("value", "NetBSD");
  run_result r = run({"--output-osabi", "@value", "obj"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  expect_osabi_written({{"obj", 2}});
}

TEST_F(ResponseFiles, QuotedOperandFromAFileIsEdited) {
  object("my obj");
  text("rsp", "--output-osabi Linux\n'my obj'\n");
  run_result r = run({"@rsp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  expect_osabi_written({{"my obj", 3}});
}

// "--" ends the options, but a response file after it is still expanded;
// what it holds are operands, even words that look like options.
TEST_F(ResponseFiles, FileAfterDoubleDashIsExpandedIntoOperands) {
  object("obj");
  text("rsp", "obj --version");
  run_result r = run({"--output-osabi", "Linux", "--", "@rsp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, no_such_file("--version"));
  expect_osabi_written({{"obj", 3}});
}

TEST_F(ResponseFiles, FilesMayNameFurtherFiles) {
  object("obj1");
  object("obj2");
  text("rsp1", "--output-osabi @rsp2 obj1 @absent");
  text("rsp2", "Linux @rsp3");
  text("rsp3", "obj2");
  run_result r = run({"@rsp1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, no_such_file("@absent"));
  expect_osabi_written({{"obj1", 3}, {"obj2", 3}});
}

// An empty or blank file takes its argument away, also as the last one,
// and the argument after it is examined next.
TEST_F(ResponseFiles, EmptyAndBlankFilesContributeNothing) {
  object("obj");
  text("empty", "");
  text("blank", " \r\n\t\n");
  text("nested-empty", "@empty");
  run_result r = run({"--output-osabi", "Linux", "@empty", "@blank", "obj", "@nested-empty", "@blank"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  expect_osabi_written({{"obj", 3}});
}

TEST_F(ResponseFiles, ManyOperandsFromOneFileAreAllEdited) {
  std::string list;
  std::map<std::string, unsigned> expected;
  for (int i = 0; i < 100; ++i) {
    std::string name = "obj" + std::to_string(i);
    object(name);
    list += name + "\n";
    expected[name] = 3;
  }
  text("list", list);
  run_result r = run({"--output-osabi", "Linux", "@list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  expect_osabi_written(expected);
}

// "@" arguments whose file cannot be used stay as they are and reach the
// option parser, here as operands that do not exist.
TEST_F(ResponseFiles, UnusableFilesLeaveTheArgumentAsItIs) {
  object("obj");
  text("plain", "obj");
  // A socket can be stat'ed but not opened as a stream.
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (dir / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  strings unusable{
      "@",                 // the empty name
      "@absent",           // no such file
      "@plain/x",          // a path through a regular file
      "@sock",             // opening fails
      "@/proc/self/fd/1",  // the tool's stdout, a pipe: opens, but cannot seek
  };
  strings args{"--output-osabi", "Linux"};
  args.insert(args.end(), unusable.begin(), unusable.end());
  args.push_back("obj");
  run_result r = run(args);
  close(sock);

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, no_such_files(unusable));
  expect_osabi_written({{"obj", 3}});
}

// A preload library that makes reads from files named "short-..." deliver
// half of what was asked, and reads from files named "broken-..." do the
// same and also set the stream's error indicator.
const char short_read_source[] = R"(
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>


typedef size_t (*fread_fn)(void *, size_t, size_t, FILE *);

static const char *base_name(FILE *f, char *path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(f));
  ssize_t n = readlink(link, path, size - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

size_t fread(void *p, size_t size, size_t n, FILE *f) {
  static fread_fn real;
  if (!real) real = (fread_fn)dlsym(RTLD_NEXT, "fread");
  char path[4096];
  const char *base = base_name(f, path, sizeof path);
  int shorten = strncmp(base, "short-", 6) == 0;
  int broken = strncmp(base, "broken-", 7) == 0;
  if (!shorten && !broken) return real(p, size, n, f);
  size_t got = real(p, size, n / 2, f);
  if (broken) {
    f->_flags |= _IO_ERR_SEEN;
    errno = EIO;
  }
  return got;
}
)";

// A read that stops short uses the bytes that arrived, unless the stream
// reports an error: then the argument stays as it is.
TEST_F(ResponseFiles, ShortReadUsesWhatArrivedUnlessTheStreamFailed) {
  SKIP_WHEN_SANITIZED();
  ScratchDir build;
  build.write("short_read.c", std::string(short_read_source));
  std::string library = (build / "short_read.so").string();
  run_result cc =
      run_program({"/usr/bin/gcc", "-shared", "-fPIC", "-o", library, (build / "short_read.c").string(), "-ldl"});
  ASSERT_EQ(cc.status, 0) << cc.err;

  object("obj1");
  object("obj2");
  text("short-rsp", "obj1 lost");  // half: "obj1"
  text("broken-rsp", "obj2");
  snapshot();
  run_options options = in_dir(dir);
  options.preload.push_back(library);
  run_result r = run_tool({"--output-osabi", "Linux", "@short-rsp", "@broken-rsp"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, no_such_file("@broken-rsp"));
  expect_osabi_written({{"obj1", 3}});
}

TEST_F(ResponseFiles, ProgramNameIsNeverExpanded) {
  object("obj");
  std::filesystem::create_directory(dir / "sub");
  run_result r = run({"--output-osabi", "Linux", "obj"}, "@sub");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  expect_osabi_written({{"obj", 3}});
}

// A directory ends the run before any operand is touched, with the name the
// tool was started under and without the diagnostic prefix.
struct directory_case {
  const char* name;
  strings args;
};

class ResponseFileDirectory : public ResponseFiles, public testing::WithParamInterface<directory_case> {};

TEST_P(ResponseFileDirectory, IsFatal) {
  object("obj");
  text("opts", "--output-osabi Linux obj");
  text("names-dir", "obj @sub");
  text("empty", "");
  std::filesystem::create_directory(dir / "sub");
  run_result r = run(GetParam().args, "editor-name");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "editor-name: error: @-file refers to a directory\n");
  expect_nothing_written();
}

const directory_case directory_cases[] = {
    {"first_argument", {"@sub", "--output-osabi", "Linux", "obj"}},
    {"after_expanded_and_missing_files", {"@opts", "@absent", "@empty", "@sub"}},
    {"named_inside_a_file", {"--output-osabi", "Linux", "@names-dir"}},
    {"current_directory", {"--output-osabi", "Linux", "obj", "@."}},
    {"directory_with_trailing_slash", {"--output-osabi", "Linux", "obj", "@sub/"}},
};

INSTANTIATE_TEST_SUITE_P(Arguments, ResponseFileDirectory, testing::ValuesIn(directory_cases),
                         [](const testing::TestParamInfo<directory_case>& info) { return info.param.name; });

TEST_F(ResponseFiles, DirectoryMessageCarriesTheInvocationPath) {
  std::filesystem::create_directory(dir / "sub");
  run_result r = run({"@sub"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, tool_path() + ": error: @-file refers to a directory\n");
}

// Every argument beginning with "@" that is examined counts, whatever
// becomes of it and wherever it came from: 1999 pass, the 2000th is fatal.
struct budget_case {
  const char* name;
  int missing_on_command_line;  // "@absent" arguments
  int empty_on_command_line;    // "@empty" arguments, which vanish
  int missing_in_list;          // "@absent" words in the file "list"; -1: "@list" not given
  bool fatal;
};

class ResponseFileBudget : public ResponseFiles, public testing::WithParamInterface<budget_case> {};

TEST_P(ResponseFileBudget, AllowsAtMost1999Examinations) {
  const budget_case& c = GetParam();
  object("obj");
  text("empty", "");
  std::string list;
  for (int i = 0; i < c.missing_in_list; ++i) list += "@absent\n";
  text("list", list);

  strings args{"--output-osabi", "Linux"};
  for (int i = 0; i < c.missing_on_command_line; ++i) args.push_back("@absent");
  for (int i = 0; i < c.empty_on_command_line; ++i) args.push_back("@empty");
  if (c.missing_in_list >= 0) args.push_back("@list");
  args.push_back("obj");
  run_result r = run(args, "editor-name");

  EXPECT_EQ(r.out, "");
  if (c.fatal) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "editor-name: error: too many @-files encountered\n");
    expect_nothing_written();
    return;
  }
  int missing = c.missing_on_command_line + std::max(c.missing_in_list, 0);
  EXPECT_EQ(r.status, missing > 0 ? 1 : 0);
  EXPECT_EQ(r.err, no_such_files(strings(static_cast<std::size_t>(missing), "@absent")));
  expect_osabi_written({{"obj", 3}});
}

const budget_case budget_cases[] = {
    {"missing_files_1999", 1999, 0, -1, false},
    {"missing_files_2000", 2000, 0, -1, true},
    {"empty_files_1999", 0, 1999, -1, false},
    {"empty_files_2000", 0, 2000, -1, true},
    {"read_from_a_file_1999", 0, 0, 1998, false},
    {"read_from_a_file_2000", 0, 0, 1999, true},
    {"mixed_1999", 999, 500, 499, false},
    {"mixed_2000", 999, 500, 500, true},
};

INSTANTIATE_TEST_SUITE_P(Counts, ResponseFileBudget, testing::ValuesIn(budget_cases),
                         [](const testing::TestParamInfo<budget_case>& info) { return info.param.name; });

TEST_F(ResponseFiles, FileNamingItselfEndsTheRun) {
  object("obj");
  for (const char* content : {"@self", "obj @self\n"}) {
    text("self", content);
    run_result r = run({"--output-osabi", "Linux", "@self"}, "editor-name");
    EXPECT_EQ(r.status, 1) << content;
    EXPECT_EQ(r.out, "") << content;
    EXPECT_EQ(r.err, "editor-name: error: too many @-files encountered\n") << content;
    expect_nothing_written();
  }
}

}  // namespace
