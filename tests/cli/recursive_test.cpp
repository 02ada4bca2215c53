// --recursive: directory operands walked in the byte order of their names,
// without following symbolic links below them, every ELF object and archive
// found handed to --show, a preview or an edit, every other file passed
// over without a word; directories that cannot be read and files that
// cannot be opened reported, the walk going on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../archive/ar_builder.h"
#include "harness.h"
#include "json_lines.h"

using namespace harness;
namespace fs = std::filesystem;

namespace {

bytes object(unsigned char osabi = 0) { return ElfBuilder().type(1).osabi(osabi).size(100).build(); }
bytes object32() { return ElfBuilder().elf32().machine(3).type(3).size(100).build(); }

const std::string line64 = ": ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0\n";
const std::string line32 = ": ELF32 LSB, machine i386, type dyn, osabi none, abiversion 0\n";

// A tree with objects, archives and everything else a build tree holds.
class Tree : public testing::Test {
 protected:
  void SetUp() override {
    // Names that sort differently by bytes than by any locale's rules.
    for (const char* name : {"t/B.o", "t/a.o", "t/a0.o", "t/a-b.o", "t/Z/z.o", "t/\xc3\xa9.o", "t/a/deep/er/x.o"})
      put(name, object());
    put("t/lib32/libv.so", object32());
    archive = artest::ArBuilder::ordinary().member("m1.o/", object()).member("m2.o/", object32()).build();
    dir.write("t/lib/libx.a", archive);
    // A thin archive of the tree's own objects, named relative to it.
    dir.write("t/thin.a", artest::ArBuilder::thin().header("a.o/", "100").build());
    // Everything else: passed over without a word.
    dir.write("t/lib/libc.so", std::string("/* GNU ld script */\nGROUP ( libc.so.6 )\n"));
    dir.write("t/README", std::string("text\n"));
    dir.write("t/empty", std::string());
    dir.write("t/short", std::string("\x7f" "E"));
    dir.write("t/data.bin", bytes(4096, 0x7f));
    dir.write("t/!<arch", std::string("!<arch\n"));
    EXPECT_EQ(mkfifo((dir / "t/fifo").c_str(), 0644), 0);
    // Symbolic links below the operand are not followed, to files or to
    // directories, inside the tree or out of it.
    dir.write("outside/o.o", object());
    fs::create_symlink("a.o", dir / "t/link.o");
    fs::create_symlink("../outside", dir / "t/linkdir");
    fs::create_symlink("Z", dir / "t/Zlink");
  }

  void put(const std::string& name, const bytes& content) {
    dir.write(name, content);
    files[name] = content;
  }

  run_result run(const std::vector<std::string>& args, run_options options = {}) {
    options.cwd = dir.path();
    return run_tool(args, options);
  }

  // The lines of --show for the tree, in byte order of the names.
  std::string lines(const std::string& root) const {
    std::string r;
    for (const char* name : {"/B.o", "/Z/z.o", "/a/deep/er/x.o", "/a-b.o", "/a.o", "/a0.o"}) r += root + name + line64;
    r += root + "/lib/libx.a(m1.o)" + line64 + root + "/lib/libx.a(m2.o)" + line32;
    r += root + "/lib32/libv.so" + line32 + root + "/thin.a[a.o]" + line64 + root + "/\xc3\xa9.o" + line64;
    return r;
  }

  ScratchDir dir;
  std::map<std::string, bytes> files;
  bytes archive;
};

TEST_F(Tree, IsShownInTheByteOrderOfItsNames) {
  for (const char* option : {"--recursive", "-r", "--rec"}) {
    run_result r = run({"--show", option, "t"});
    EXPECT_EQ(r.out, lines("t")) << option;
    EXPECT_EQ(r.err, "") << option;
    EXPECT_EQ(r.status, 0) << option;
  }
  // The same again, and with the operand written otherwise.
  EXPECT_EQ(run({"-r", "--show", "t"}).out, lines("t"));
  EXPECT_EQ(run({"-r", "--show", "./t"}).out, lines("./t"));
  // "t/" and a name make "t/name".
  EXPECT_EQ(run({"--show", "-r", "t/"}).out, lines("t"));
}

TEST_F(Tree, WithoutRecursiveADirectoryIsRefusedAsBefore) {
  run_result r = run({"--show", "t", "t/a.o"});
  EXPECT_EQ(r.out, "t/a.o" + line64);
  EXPECT_EQ(r.err, diag("'t' is not an ordinary file\n"));
  EXPECT_EQ(r.status, 1);
}

// Files named on the command line are handled as before: a text file is
// reported, a symbolic link is followed, to a directory as well.
TEST_F(Tree, NamedOperandsAreHandledAsBefore) {
  fs::create_symlink("t/Z", dir / "named-link");
  run_result r = run({"--show", "-r", "t/README", "t/link.o", "named-link", "t/lib/libx.a"});
  EXPECT_EQ(r.out, "t/link.o" + line64 + "named-link/z.o" + line64 + "t/lib/libx.a(m1.o)" + line64 +
                       "t/lib/libx.a(m2.o)" + line32);
  EXPECT_EQ(r.err, diag("t/README: Failed to read file's magic number\n"));
  EXPECT_EQ(r.status, 1);
}

// An edit reaches every object and member of the tree and nothing else:
// every byte of every file is as the edit of each alone would leave it.
TEST_F(Tree, IsEditedObjectByObject) {
  std::map<std::string, bytes> before;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    if (entry.is_regular_file() && !entry.is_symlink())
      before[fs::relative(entry.path(), dir.path()).string()] = read_file(entry.path());

  run_result r = run({"-r", "--output-osabi", "FreeBSD", "t"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  for (const auto& [name, content] : before) {
    bytes expected = content;
    if (files.count(name)) expected[7] = artest::freebsd;
    if (name == "t/lib/libx.a") {
      expected[8 + 60 + 7] = artest::freebsd;
      expected[8 + 60 + 100 + 60 + 7] = artest::freebsd;
    }
    EXPECT_EQ(changed_offsets(content, read_file(dir / name)), changed_offsets(content, expected)) << name;
  }
  // The link's target was edited once, as t/a.o, and the thin archive's
  // member as well: the second write found it as wanted.
  EXPECT_EQ(read_file(dir / "outside/o.o"), object());
}

// An edit opens nothing but the objects and archives for writing: the
// linker scripts, text and data of the tree are only read.
TEST_F(Tree, OpensOnlyObjectsForWriting) {
  SKIP_WHEN_SANITIZED();
  logged_run r = run_logging_opens({"-r", "--x86-isa-needed", "v2", "t"}, dir);
  EXPECT_EQ(r.result.err, "");
  EXPECT_EQ(r.result.status, 0);
  std::set<std::string> written;
  std::istringstream lines(r.opens);
  for (std::string line; std::getline(lines, line);) written.insert(line.substr(line.find(' ') + 1));
  std::set<std::string> objects;
  for (const auto& [name, content] : files) objects.insert(name);
  // The thin archive's member is opened through the thin archive too.
  objects.insert({"t/lib/libx.a", "t/thin.a"});
  EXPECT_EQ(written, objects) << r.opens;
}

// The preview walks the tree as the edit would, changing nothing.
TEST_F(Tree, IsPreviewed) {
  bytes a = read_file(dir / "t/a.o");
  run_result r = run({"-r", "--show", "--output-osabi", "Linux", "t"});
  std::string expected = lines("t");
  for (std::size_t at = expected.find("osabi none"); at != std::string::npos; at = expected.find("osabi none", at))
    expected.replace(at, 10, "osabi Linux");
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir / "t/a.o"), a);
  EXPECT_EQ(read_file(dir / "t/lib/libx.a"), archive);
}

// A directory that cannot be read is reported with the system's reason,
// and the walk goes on; so is a file that cannot be opened when it may be
// an object. A file the edit cannot open for update but can read is
// passed over when it is no object.
TEST_F(Tree, ReportsWhatItCannotReadAndGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  put("t/m/ro.o", object());
  dir.write("t/m/ro.txt", std::string("read only\n"));
  fs::create_directories(dir / "t/locked/inside");
  dir.write("t/locked/inside/hidden.o", object());
  dir.write("t/m/secret.o", object());
  dir.write("t/m/secret.txt", std::string("secret\n"));
  fs::permissions(dir.path(), fs::perms::all);
  for (const auto& entry : fs::recursive_directory_iterator(dir / "t"))
    if (!entry.is_symlink()) fs::permissions(entry.path(), entry.is_directory() ? fs::perms::all : fs::perms::owner_all | fs::perms::others_read | fs::perms::others_write);
  fs::permissions(dir / "t/locked", fs::perms::owner_all);
  fs::permissions(dir / "t/m/secret.o", fs::perms::owner_all);
  fs::permissions(dir / "t/m/secret.txt", fs::perms::owner_all);
  fs::permissions(dir / "t/m/ro.o", fs::perms::owner_all | fs::perms::others_read);
  fs::permissions(dir / "t/m/ro.txt", fs::perms::owner_all | fs::perms::others_read);

  run_result shown = run({"--show", "-r", "t"}, {.as_nobody = true});
  EXPECT_NE(shown.out.find("t/m/ro.o" + line64), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("t/\xc3\xa9.o" + line64), std::string::npos) << shown.out;
  EXPECT_EQ(shown.err, diag("Could not read directory 't/locked'.  System error message: Permission denied\n") +
                           diag("Input file 't/m/secret.o' is not readable\n") +
                           diag("Input file 't/m/secret.txt' is not readable\n"));
  EXPECT_EQ(shown.status, 1);

  run_result edit = run({"-r", "--output-osabi", "FreeBSD", "t/m"}, {.as_nobody = true});
  EXPECT_EQ(edit.err, diag("'t/m/ro.o': Cannot open for update: Permission denied\n") +
                          diag("Input file 't/m/secret.o' is not readable\n") +
                          diag("Input file 't/m/secret.txt' is not readable\n"));
  EXPECT_EQ(edit.status, 1);
  EXPECT_EQ(read_file(dir / "t/m/ro.o"), object());

  // The operand itself.
  run_result root = run({"--show", "-r", "t/locked", "t/a.o"}, {.as_nobody = true});
  EXPECT_EQ(root.out, "t/a.o" + line64);
  EXPECT_EQ(root.err, diag("Could not read directory 't/locked'.  System error message: Permission denied\n"));
  EXPECT_EQ(root.status, 1);
  fs::permissions(dir / "t/locked", fs::perms::all);
}

// With --json, a message about a directory or a file the walk cannot
// read is a line naming it as an object's line does: "name" its path as
// printed, "file" the path as the walk made it, byte for byte. So is one
// about the operand's own directory. Every line parses.
TEST_F(Tree, JsonLinesNameWhatItCannotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  if (!jsonl::have_python()) GTEST_SKIP() << "needs python3 to parse the JSON lines";
  fs::create_directories(dir / "t/l\tocked/inside");
  dir.write("t/l\tocked/inside/hidden.o", object());
  dir.write("t/m/s\x1b.o", object());
  fs::permissions(dir.path(), fs::perms::all);
  for (const auto& entry : fs::recursive_directory_iterator(dir / "t"))
    if (!entry.is_symlink()) fs::permissions(entry.path(), entry.is_directory() ? fs::perms::all : fs::perms::owner_all | fs::perms::others_read);
  fs::permissions(dir / "t/l\tocked", fs::perms::owner_all);
  fs::permissions(dir / "t/m/s\x1b.o", fs::perms::owner_all);
  const std::string unread = "Could not read directory 't/l\\tocked'.  System error message: Permission denied";
  const std::string unopened = "Input file 't/m/s\\033.o' is not readable";
  const jsonl::object directory_line{
      {"name", jsonl::text("t/l\\tocked")}, {"file", jsonl::text("t/l\tocked")}, {"message", jsonl::text(unread)}};
  const jsonl::object file_line{
      {"name", jsonl::text("t/m/s\\033.o")}, {"file", jsonl::text("t/m/s\x1b.o")}, {"message", jsonl::text(unopened)}};

  struct {
    const char* operand;
    std::vector<jsonl::object> messages;
    std::string err;
  } const cases[] = {{"t", {directory_line, file_line}, diag(unread + "\n") + diag(unopened + "\n")},
                     {"t/l\tocked", {directory_line}, diag(unread + "\n")}};
  for (const auto& c : cases) {
    run_result r = run({"--show", "--json", "-r", c.operand}, {.as_nobody = true});
    EXPECT_EQ(r.err, c.err) << c.operand;
    EXPECT_EQ(r.status, 1);
    jsonl::parsed p = jsonl::parse(r.out);
    ASSERT_TRUE(p.ok) << p.error << "\nin:\n" << r.out;
    std::vector<jsonl::object> messages;
    for (const jsonl::object& line : p.objects)
      if (line.count("message")) messages.push_back(line);
    EXPECT_EQ(messages, c.messages) << r.out;
  }
  fs::permissions(dir / "t/l\tocked", fs::perms::all);
}

// A tree deeper than any stack of calls could walk, with few descriptors:
// the walk holds at most 33 descriptors (32 directories and a file, or 33
// directories for a moment), however deep the tree. The limit leaves it 34
// besides the ones the shell has open (ls lists its own directory too).
TEST(DeepTree, IsWalkedWithFewDescriptors) {
  ScratchDir dir;
  std::string path = "d";
  constexpr int depth = 1500;
  for (int i = 0; i < depth; ++i) path += "/d";
  // Made relative to the scratch directory, as the tool walks it.
  ASSERT_EQ(run_program({"/bin/mkdir", "-p", path}, {.cwd = dir.path()}).status, 0);
  write_file(dir / (path + "/x.o"), object());
  write_file(dir / "d/y.o", object());
  run_result r = run_program({"/bin/sh", "-c", "ulimit -n $(( $(ls /proc/self/fd | wc -l) - 1 + 34 )) && exec " + tool_path() + " --show -r d"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, path + "/x.o" + line64 + "d/y.o" + line64);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Many entries in one directory, in byte order.
TEST(WideTree, IsWalkedInByteOrder) {
  ScratchDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    std::string n = "w/" + std::to_string((i * 7919) % 1000) + ".o";
    names.push_back(n);
    dir.write(n, object());
  }
  std::sort(names.begin(), names.end());
  std::string expected;
  for (const std::string& n : names) expected += n + line64;
  run_result r = run_tool({"--show", "-r", "w"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 0);
}

// A file that starts with the ELF magic but is shorter than eight bytes is
// judged as the same file named as an operand is, with the same message,
// in every mode.
TEST(FoundFile, ShortOfAMagicGetsTheNamedOperandsMessage) {
  ScratchDir dir;
  for (std::size_t size = 4; size < 8; ++size) {
    bytes content = bytes(ElfBuilder().build()).size() >= size ? ElfBuilder().build() : bytes();
    content.resize(size);
    std::string name = "t" + std::to_string(size) + "/s.o";
    dir.write(name, content);
    std::string expected = diag(name + ": Failed to read file's magic number\n");
    for (std::vector<std::string> mode : {std::vector<std::string>{"--show"}, {"--output-osabi", "FreeBSD"},
                                          {"--show", "--output-osabi", "FreeBSD"}}) {
      std::vector<std::string> walked = mode, named = mode;
      walked.insert(walked.end(), {"-r", "t" + std::to_string(size)});
      named.push_back(name);
      run_result by_walk = run_tool(walked, {.cwd = dir.path()});
      run_result by_name = run_tool(named, {.cwd = dir.path()});
      EXPECT_EQ(by_walk.err, expected) << size << command_line(walked);
      EXPECT_EQ(by_name.err, expected) << size << command_line(named);
      EXPECT_EQ(by_walk.out, "");
      EXPECT_EQ(by_walk.status, 1);
      EXPECT_EQ(by_name.status, 1);
      EXPECT_EQ(read_file(dir / name), content);
    }
  }
}

// An entry that the directory listed and that is gone when the walk opens
// it, a file or a directory, is no longer part of the tree: passed over
// without a word in every mode, the rest walked as ever.
TEST(FoundFile, GoneWhenOpenedIsPassedOver) {
  SKIP_WHEN_SANITIZED();
  struct mode_case {
    const char* label;
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<mode_case> modes = {
      {"show", {"--show", "-r", "t"}, "t/kept.o" + line64},
      {"check", {"--check", "--output-osabi", "none", "-r", "t"}, ""},
      {"preview", {"--show", "--output-osabi", "none", "-r", "t"}, "t/kept.o" + line64},
      {"edit", {"--output-osabi", "FreeBSD", "-r", "t"}, ""},
  };
  for (const mode_case& m : modes) {
    ScratchDir dir;
    dir.write("t/gone.o", object());
    dir.write("t/kept.o", object());
    ASSERT_TRUE(fs::create_directories(dir / "t/gonedir"));
    run_result r = run_tool(m.args, {.cwd = dir.path(),
                                     .env = {"HDRMEND_REMOVE_AT_OPEN=gone.o,gonedir"},
                                     .preload = {fault_library_path()}});
    EXPECT_EQ(r.out, m.out) << m.label;
    EXPECT_EQ(r.err, "") << m.label;
    EXPECT_EQ(r.status, 0) << m.label;
    EXPECT_FALSE(fs::exists(dir / "t/gone.o")) << m.label;
    EXPECT_FALSE(fs::exists(dir / "t/gonedir")) << m.label;
    bytes kept = object();
    if (m.label == std::string("edit")) kept[7] = artest::freebsd;
    EXPECT_EQ(read_file(dir / "t/kept.o"), kept) << m.label;
  }
}

// While the walk runs, another process swaps the directory t/a of the tree
// with t/swap, a symbolic link to ../outside, again and again. The runs
// alternate two edits of the osabi of `dir`'s tree t, so that every run
// writes what it reaches; each is quiet and succeeds. Whatever the walk
// meets, it opens nothing outside the tree (every descriptor the tool was
// given is logged with the path the kernel has for it, in a build that can
// preload the log) and changes no byte in outside. Returns the paths
// logged inside the tree.
std::vector<std::string> expect_swaps_lead_nowhere_outside(const ScratchDir& dir) {
#ifdef HDRMEND_SANITIZED
  const bool logged = false;
#else
  const bool logged = true;
#endif
  fs::create_symlink("../outside", dir / "t/swap");
  std::map<std::string, bytes> outside;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "outside"))
    if (entry.is_regular_file()) outside[entry.path().string()] = read_file(entry.path());
  const std::string outside_path = fs::canonical(dir / "outside").string();
  const std::string log = (dir / "opened.log").string();

  pid_t swapper = fork();
  EXPECT_GE(swapper, 0);
  if (swapper < 0) return {};
  if (swapper == 0) {
    std::string a = (dir / "t/a").string(), swap = (dir / "t/swap").string();
    for (;;) renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  }
  int swaps_seen = 0;
  for (int run = 0; run < 100; ++run) {
    std::vector<std::string> args = {"--output-osabi", run % 2 ? "Linux" : "FreeBSD", "-r", "t"};
    run_options options{.cwd = dir.path()};
    if (logged) options = {.cwd = dir.path(), .env = {"HDRMEND_OPENED_LOG=" + log}, .preload = {fault_library_path()}};
    run_result r = run_tool(args, options);
    EXPECT_EQ(r.err, "") << run;
    EXPECT_EQ(r.out, "") << run;
    EXPECT_EQ(r.status, 0) << run;
    if (fs::is_symlink(dir / "t/a")) ++swaps_seen;
  }
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);

  std::ifstream opened(log);
  std::vector<std::string> inside;
  const std::string tree_path = fs::canonical(dir / "t").string() + "/";
  for (std::string line; std::getline(opened, line);) {
    EXPECT_FALSE(line == outside_path || line.starts_with(outside_path + "/")) << line;
    if (line.starts_with(tree_path)) inside.push_back(line);
  }
  // Every run reached the tree: its operand and its top-level object at
  // least, opened for reading and for update.
  if (logged) {
    EXPECT_GE(inside.size(), 100u * 3);
  }
  for (const auto& [path, content] : outside) EXPECT_EQ(read_file(path), content) << path;
  EXPECT_GT(swaps_seen, 0);
  return inside;
}

// The directories of the tree, swapped: the walk goes on in a directory
// it is in as it was when opened, or passes it over.
TEST(SwappedTree, LeadsTheWalkNowhereOutside) {
  ScratchDir dir;
  // t/a holds enough to keep the walk in it a while, and chains below it
  // to climb back through, one deeper than the directories the walk holds
  // open, so that it opens t/a again by name on the way back; outside
  // mirrors it name for name.
  std::string chain = "/l";
  for (int i = 0; i < 40; ++i) chain += "/l";
  for (const std::string root : {"t/a", "outside"}) {
    for (int i = 0; i < 40; ++i) dir.write(root + "/m" + std::to_string(100 + i) + ".o", object());
    dir.write(root + chain + "/bottom.o", object());
    dir.write(root + "/b/c/d/e/deep.o", object());
    dir.write(root + "/b/c/mid.o", object());
    dir.write(root + "/zz.o", object());
    dir.write(root + "/zzsub/victim2.o", object());
  }
  dir.write("t/z.o", object());
  expect_swaps_lead_nowhere_outside(dir);
}

// The directory that holds a thin archive the walk found, swapped while
// the archive's members are opened: they are opened from the directory the
// walk found the archive in, never by a path through the swapped name, a
// member beside the archive, one in a directory below it and one inside a
// nested archive alike. The archive names them many times over, to keep
// the walk at it a while; outside mirrors the members name for name.
TEST(SwappedTree, LeadsAFoundThinArchiveNowhereOutside) {
  ScratchDir dir;
  const bytes liby = artest::ArBuilder::ordinary().member("n.o/", object()).build();
  for (const std::string root : {"t/a", "outside"}) {
    dir.write(root + "/m.o", object());
    dir.write(root + "/sub/s.o", object());
    dir.write(root + "/sub/liby.a", liby);
  }
  // "/9:8": the header at offset 8 of sub/liby.a, which has no index.
  auto thin = artest::ArBuilder::thin().name_table("sub/s.o/\nsub/liby.a/\n");
  for (int i = 0; i < 100; ++i) thin.header("m.o/", "100").header("/0", "100").header("/9:8", "100");
  dir.write("t/a/lib.a", thin.build());
  dir.write("t/z.o", object());
  std::vector<std::string> inside = expect_swaps_lead_nowhere_outside(dir);
#ifndef HDRMEND_SANITIZED
  // The runs reached the archive's members: the walk on its own opens m.o
  // at most twice a run, for reading and for update.
  EXPECT_GT(std::count_if(inside.begin(), inside.end(), [](const std::string& p) { return p.ends_with("/m.o"); }),
            2 * 100);
#endif
}

}  // namespace
