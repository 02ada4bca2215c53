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
// file: the fault library's chmod, as `chmod u-s` run during a long walk,
// right after the tool's first read of the file, or in an archive after
// the first member was written, when the second one's header is read. Each write
// puts back only what it cleared itself, at once: set-group-ID, when the
// owner writes without privilege, and nothing with privilege, where the
// write clears no bit. A preview changes nothing, and makes no call that
// changes a file or its mode. Either way the bit removed stays removed.
enum class set_id_file { object, thin_member, archive };

struct removed_bit_case {
  const char* what;
  bool preview;
  bool as_owner;  // as the files' unprivileged owner; else as the test runs
  set_id_file operand;
};

void PrintTo(const removed_bit_case& c, std::ostream* os) { *os << c.what; }

class SetIdBitRemoved : public SetIdBits, public testing::WithParamInterface<removed_bit_case> {};

TEST_P(SetIdBitRemoved, StaysRemoved) {
  SKIP_WHEN_SANITIZED();
  const removed_bit_case& c = GetParam();
  const bytes object = ElfBuilder().size(96).build();
  artest::ArBuilder archive =
      artest::ArBuilder::ordinary().member("a.o/", artest::elf_member()).member("b.o/", artest::elf_member());
  const bool in_archive = c.operand == set_id_file::archive;
  const std::string set_id_name = in_archive ? "lib.a" : "prog";
  add(set_id_name, in_archive ? archive.build() : object, 06755);
  add("thin.a", artest::ArBuilder::thin().header("prog/", "96").build());
  std::vector<std::string> args = {"--output-osabi", "FreeBSD",
                                   c.operand == set_id_file::thin_member ? "thin.a" : set_id_name};
  if (c.preview) args.insert(args.begin(), "--show");
  run_options options{.cwd = dir.path(),
                      .env = {"HDRMEND_FAULT=chmod", "HDRMEND_CHMOD_CLEAR=04000"},
                      .preload = {fault_library_path()},
                      .as_nobody = c.as_owner};
  if (in_archive) options.env.push_back("HDRMEND_CHMOD_AFTER_READ_OF=" + std::to_string(archive.data_offset(1) - 60));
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
  EXPECT_EQ(mode_of(dir / set_id_name), 02755u);
  bytes expected = in_archive ? archive.build() : object;
  std::vector<std::size_t> osabi_bytes = {7};
  if (in_archive) osabi_bytes = {archive.data_offset(0) + 7, archive.data_offset(1) + 7};
  for (std::size_t at : osabi_bytes)
    if (!c.preview) expected[at] = artest::freebsd;
  EXPECT_EQ(read_file(dir / set_id_name), expected);

  if (!traced) GTEST_SKIP() << "strace is not installed: the calls made are not checked";
  std::vector<std::string> made;
  for (const traced_call& call : traced_result.calls) made.push_back(call.name);
  const bool write_clears_bits = c.as_owner || geteuid() != 0;
  std::vector<std::string> expected_calls;
  for (std::size_t i = 0; i < osabi_bytes.size() && !c.preview; ++i) {
    expected_calls.push_back("pwrite64");
    if (write_clears_bits) expected_calls.push_back("fchmod");
  }
  EXPECT_EQ(made, expected_calls);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SetIdBitRemoved,
    testing::Values(removed_bit_case{"EditByTheOwner", false, true, set_id_file::object},
                    removed_bit_case{"EditWithTheRunsPrivilege", false, false, set_id_file::object},
                    removed_bit_case{"EditOfAThinMemberByTheOwner", false, true, set_id_file::thin_member},
                    removed_bit_case{"EditOfAnArchiveBetweenItsMembersByTheOwner", false, true, set_id_file::archive},
                    removed_bit_case{"EditOfAnArchiveBetweenItsMembersWithTheRunsPrivilege", false, false,
                                     set_id_file::archive},
                    removed_bit_case{"PreviewByTheOwner", true, true, set_id_file::object},
                    removed_bit_case{"PreviewWithTheRunsPrivilege", true, false, set_id_file::object},
                    removed_bit_case{"PreviewOfAThinMember", true, true, set_id_file::thin_member},
                    removed_bit_case{"PreviewOfAnArchive", true, true, set_id_file::archive}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
