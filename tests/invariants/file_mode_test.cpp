// The mode of an edited file stays: when the file's owner edits it without
// privilege, the kernel clears the set-user-ID and set-group-ID bits on the
// write, and the tool puts them back. The runs drop root's privileges (as
// the harness's unprivileged user, who owns the files); a run that is not
// root is unprivileged already.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../archive/ar_builder.h"
#include "fixtures.h"
#include "harness.h"

using namespace harness;
namespace fs = std::filesystem;

namespace {

constexpr uid_t nobody = 65534;

mode_t mode_of(const fs::path& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A scratch folder the unprivileged user may work in, whose files it owns.
class SetIdBits : public testing::Test {
 protected:
  void SetUp() override { fs::permissions(dir.path(), fs::perms::all); }

  // Writes `name` with `mode`, owned by the user the run is made as.
  void add(const std::string& name, const bytes& content, mode_t mode = 0644) {
    fs::path p = dir.write(name, content);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(p.c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  }

  run_result run(const std::vector<std::string>& args, const std::vector<std::string>& preload = {},
                 const std::vector<std::string>& env = {}) {
    return run_tool(args, {.cwd = dir.path(), .env = env, .preload = preload, .as_nobody = true});
  }

  ScratchDir dir;
};

struct mode_case {
  const char* what;
  mode_t mode;
};

void PrintTo(const mode_case& c, std::ostream* os) { *os << c.what; }

class SetIdBitsKept : public SetIdBits, public testing::WithParamInterface<mode_case> {};

// The bits survive in every file an edit writes into: a plain object, an
// ordinary archive, a thin archive's member file and a nested archive.
TEST_P(SetIdBitsKept, InEveryFileAnEditWrites) {
  const mode_t mode = GetParam().mode;
  artest::ArBuilder ordinary = artest::ArBuilder::ordinary().member("a.o/", artest::elf_member());
  artest::ArBuilder nested = artest::ArBuilder::ordinary().member("n.o/", artest::elf_member());
  add("prog", ElfBuilder().size(96).build(), mode);
  add("lib.a", ordinary.build(), mode);
  add("member.o", artest::elf_member(), mode);
  add("nested.a", nested.build(), mode);
  add("thin.a",
      artest::ArBuilder::thin()
          .name_table("member.o/\nnested.a/\n")
          .header("/0", "64")
          .header("/10:8", "64")
          .build());

  run_result r = run({"--output-osabi", "FreeBSD", "prog", "lib.a", "thin.a"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  for (const char* name : {"prog", "member.o"}) {
    EXPECT_EQ(read_file(dir / name)[7], artest::freebsd) << name;
    EXPECT_EQ(mode_of(dir / name), mode) << name;
  }
  EXPECT_EQ(read_file(dir / "lib.a")[ordinary.data_offset(0) + 7], artest::freebsd);
  EXPECT_EQ(mode_of(dir / "lib.a"), mode);
  EXPECT_EQ(read_file(dir / "nested.a")[nested.data_offset(0) + 7], artest::freebsd);
  EXPECT_EQ(mode_of(dir / "nested.a"), mode);
  EXPECT_EQ(mode_of(dir / "thin.a"), 0644u);
}

INSTANTIATE_TEST_SUITE_P(Modes, SetIdBitsKept,
                         testing::Values(mode_case{"SetUserAndGroupId", 06755}, mode_case{"SetUserId", 04755},
                                         mode_case{"SetGroupId", 02755}, mode_case{"SetUserIdNoExecute", 04600}),
                         [](const auto& info) { return std::string(info.param.what); });

// A feature value written on its own is a write like any other.
TEST_F(SetIdBits, KeptByAFeatureEdit) {
  bytes program = program_with_property(true, false, 62, 2, 0);
  add("prog", program, 06755);
  run_result r = run({"--enable-x86-feature", "ibt", "prog"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(read_file(dir / "prog"), program);
  EXPECT_EQ(mode_of(dir / "prog"), 06755u);
}

// When the mode cannot be put back, the object is edited but the run says
// so and fails; the other operands are still edited.
TEST_F(SetIdBits, ModeThatCannotBeRestoredIsAFailure) {
  SKIP_WHEN_SANITIZED();
  add("prog", ElfBuilder().size(96).build(), 06755);
  add("plain", ElfBuilder().size(96).build(), 0755);
  add("member.o", artest::elf_member(), 04755);
  add("thin.a", artest::ArBuilder::thin().name_table("member.o/\n").header("/0", "64").build());
  run_result r = run({"--output-osabi", "FreeBSD", "prog", "plain", "thin.a"}, {fault_library_path()},
                     {"HDRMEND_FAULT=fchmod", "HDRMEND_FAULT_ERRNO=1"});
  EXPECT_EQ(r.err, diag("prog: Failed to restore the file's mode: Operation not permitted\n") +
                       diag("member.o: Failed to restore the file's mode: Operation not permitted\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "prog")[7], artest::freebsd);
  EXPECT_EQ(read_file(dir / "plain")[7], artest::freebsd);
  EXPECT_EQ(mode_of(dir / "plain"), 0755u);
}

// A file the edit does not write keeps its bits without a call: nothing
// to restore.
TEST_F(SetIdBits, FileLeftAloneNeedsNoRestoring) {
  SKIP_WHEN_SANITIZED();
  add("prog", ElfBuilder().machine(3).elf32().size(80).build(), 06755);
  run_result r = run({"--output-mach", "i386", "prog"}, {fault_library_path()}, {"HDRMEND_FAULT=fchmod"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(mode_of(dir / "prog"), 06755u);
}

// Another process removes the set-user-ID bit while the tool works on the
// file: the fault library's chmod, right after the tool's first read of
// it, as `chmod u-s` run during a long walk. An edit puts back only what
// its own write cleared: set-group-ID, when the owner writes without
// privilege, and nothing with privilege, where the write clears no bit. A
// preview changes nothing, and makes no call that changes a file or its
// mode. Either way the bit removed stays removed.
struct removed_bit_case {
  const char* what;
  bool preview;
  bool as_owner;  // as the files' unprivileged owner; else as the test runs
  bool thin;      // the set-id file is a thin archive's member
};

void PrintTo(const removed_bit_case& c, std::ostream* os) { *os << c.what; }

class SetIdBitRemoved : public SetIdBits, public testing::WithParamInterface<removed_bit_case> {};

TEST_P(SetIdBitRemoved, StaysRemoved) {
  SKIP_WHEN_SANITIZED();
  const removed_bit_case& c = GetParam();
  const bytes object = ElfBuilder().size(96).build();
  add("prog", object, 06755);
  add("thin.a", artest::ArBuilder::thin().header("prog/", "96").build());
  std::vector<std::string> args = {"--output-osabi", "FreeBSD", c.thin ? "thin.a" : "prog"};
  if (c.preview) args.insert(args.begin(), "--show");
  run_options options{.cwd = dir.path(),
                      .env = {"HDRMEND_FAULT=chmod", "HDRMEND_CHMOD_CLEAR=04000"},
                      .preload = {fault_library_path()},
                      .as_nobody = c.as_owner};
  // Every call that could change a file or its metadata.
  const std::string changing_calls =
      "fchmod,fchmodat,chmod,fchown,fchownat,chown,lchown,pwrite64,pwritev,pwritev2,ftruncate,truncate,"
      "fallocate,utimensat,futimesat,setxattr,fsetxattr,lsetxattr,removexattr,fremovexattr,lremovexattr";
  const bool traced = have_strace();
  traced_run traced_result;
  if (traced)
    traced_result = trace_whole_run(args, options, changing_calls);
  else
    traced_result.result = run_tool(args, options);
  const run_result& r = traced_result.result;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(mode_of(dir / "prog"), 02755u);
  bytes expected = object;
  if (!c.preview) expected[7] = artest::freebsd;
  EXPECT_EQ(read_file(dir / "prog"), expected);

  if (!traced) GTEST_SKIP() << "strace is not installed: the calls made are not checked";
  std::vector<std::string> made;
  for (const traced_call& call : traced_result.calls) made.push_back(call.name);
  const bool write_clears_bits = c.as_owner || geteuid() != 0;
  std::vector<std::string> expected_calls;
  if (!c.preview) expected_calls = {"pwrite64"};
  if (!c.preview && write_clears_bits) expected_calls.push_back("fchmod");
  EXPECT_EQ(made, expected_calls);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SetIdBitRemoved,
    testing::Values(removed_bit_case{"EditByTheOwner", false, true, false},
                    removed_bit_case{"EditWithTheRunsPrivilege", false, false, false},
                    removed_bit_case{"EditOfAThinMemberByTheOwner", false, true, true},
                    removed_bit_case{"PreviewByTheOwner", true, true, false},
                    removed_bit_case{"PreviewWithTheRunsPrivilege", true, false, false},
                    removed_bit_case{"PreviewOfAThinMember", true, true, true}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
