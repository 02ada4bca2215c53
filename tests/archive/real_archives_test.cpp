// Archives made by the system's compiler and archiver (gcc, ar): an
// ordinary archive with its symbol index and long-name table,
// a thin archive, a thin archive holding an ordinary one (nested members),
// and a copy of the system's static C library.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ar_builder.h"
#include "archive_run.h"

namespace {

namespace fs = std::filesystem;
using harness::bytes;

class RealArchive : public artest::ArchiveRun {
 protected:
  // Compiles a one-function object `name` (path relative to the scratch
  // directory) and returns its bytes.
  bytes compile(const std::string& name) {
    std::string function = fs::path(name).stem().string();
    std::replace(function.begin(), function.end(), '-', '_');
    fs::path source = dir.write(name + ".c", "int " + function + "(int x) { return x * " +
                                                 std::to_string(name.size()) + " + 1; }\n");
    harness::run_result r =
        harness::run_program({"/usr/bin/gcc", "-c", "-O1", "-o", (dir / name).string(), source.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return harness::read_file(dir / name);
  }
  void tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/ar"};
    argv.insert(argv.end(), args.begin(), args.end());
    harness::run_options options;
    options.cwd = dir.path();
    harness::run_result r = harness::run_program(argv, options);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string listing(const std::string& archive) {
    harness::run_options options;
    options.cwd = dir.path();
    harness::run_result r = harness::run_program({"/usr/bin/ar", "t", archive}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // Where `object` lies inside `archive`, found by its bytes.
  static std::size_t offset_of(const bytes& archive, const bytes& object) {
    auto at = std::search(archive.begin(), archive.end(), object.begin(), object.end());
    EXPECT_NE(at, archive.end());
    return static_cast<std::size_t>(at - archive.begin());
  }
};

TEST_F(RealArchive, OrdinaryArchiveWithIndexAndLongNames) {
  std::vector<std::string> names{"a.o", "b.o", "a_member_with_a_long_name.o"};
  std::vector<bytes> objects;
  for (const auto& n : names) objects.push_back(compile(n));
  tool({"rc", "libx.a", names[0], names[1], names[2]});
  bytes archive = harness::read_file(dir / "libx.a");
  std::vector<std::size_t> changed;
  for (const auto& o : objects) changed.push_back(offset_of(archive, o) + 7);
  std::sort(changed.begin(), changed.end());
  add("libx.a", archive, changed);
  for (const auto& n : names) add(n, harness::read_file(dir / n));
  std::string before = listing("libx.a");

  expect_result(run_osabi("libx.a"), {}, 0);
  expect_files();
  EXPECT_EQ(listing("libx.a"), before);
}

TEST_F(RealArchive, ThinArchiveEditsTheMemberFiles) {
  compile("obj/a.o");
  compile("a_member_with_a_long_name.o");
  fs::create_directories(dir / "lib");
  tool({"rcT", "lib/libt.a", "obj/a.o", "a_member_with_a_long_name.o"});
  add("lib/libt.a", harness::read_file(dir / "lib/libt.a"));
  add("obj/a.o", harness::read_file(dir / "obj/a.o"), {7});
  add("a_member_with_a_long_name.o", harness::read_file(dir / "a_member_with_a_long_name.o"), {7});
  std::string before = listing("lib/libt.a");

  expect_result(run_osabi("lib/libt.a"), {}, 0);
  expect_files();
  EXPECT_EQ(listing("lib/libt.a"), before);
}

TEST_F(RealArchive, ThinArchiveHoldingAnOrdinaryArchive) {
  bytes a = compile("w/a.o");
  bytes b = compile("w/b.o");
  compile("w/c.o");
  fs::create_directories(dir / "w/sub");
  tool({"rc", "w/sub/liby.a", "w/a.o", "w/b.o"});
  tool({"rcT", "w/libt.a", "w/c.o", "w/sub/liby.a"});
  bytes liby = harness::read_file(dir / "w/sub/liby.a");
  std::vector<std::size_t> in_liby{offset_of(liby, a) + 7, offset_of(liby, b) + 7};
  add("w/libt.a", harness::read_file(dir / "w/libt.a"));
  add("w/sub/liby.a", liby, in_liby);
  add("w/c.o", harness::read_file(dir / "w/c.o"), {7});
  add("w/a.o", a);
  add("w/b.o", b);

  expect_result(run_osabi("w/libt.a"), {}, 0);
  expect_files();

  // A second run shows the display names of nested members: every member
  // now has the FreeBSD value and is held to another.
  expect_result(run({"--input-osabi", "none", "--output-osabi", "HPUX", "w/libt.a"}),
                {"w/libt.a[c.o]: Unmatched EI_OSABI: 9 is not 0\n",
                 "w/libt.a[w/sub/liby.a(a.o)]: Unmatched EI_OSABI: 9 is not 0\n",
                 "w/libt.a[w/sub/liby.a(b.o)]: Unmatched EI_OSABI: 9 is not 0\n"},
                1);
  expect_files();
}

TEST_F(RealArchive, SystemStaticLibrary) {
  const fs::path libc = "/usr/lib/x86_64-linux-gnu/libc.a";
  if (!fs::exists(libc)) GTEST_SKIP() << libc << " is missing (package libc6-dev)";
  fs::copy_file(libc, dir / "libc.a");
  bytes before = harness::read_file(dir / "libc.a");
  std::string members = listing("libc.a");
  auto member_count = static_cast<std::size_t>(std::count(members.begin(), members.end(), '\n'));
  ASSERT_GT(member_count, 1000u);

  expect_result(run_osabi("libc.a"), {}, 0);
  bytes after = harness::read_file(dir / "libc.a");
  std::vector<std::size_t> changed = harness::changed_offsets(before, after);
  // One byte per member: EI_OSABI, right behind the ELF magic that starts
  // the data behind a member header's terminator.
  ASSERT_EQ(changed.size(), member_count);
  const std::string start = "`\n\x7f" "ELF";
  for (std::size_t at : changed) {
    ASSERT_GE(at, 9u);
    EXPECT_EQ(std::string(before.begin() + static_cast<long>(at - 9), before.begin() + static_cast<long>(at - 3)),
              start)
        << "at " << at;
    EXPECT_EQ(after[at], artest::freebsd);
  }
  EXPECT_EQ(listing("libc.a"), members);
}

}  // namespace
