// Faults injected for real into the C library calls of the built tool, by
// the preload library: a read that fails in the middle of an archive or of
// an object, and allocations that fail. Each test names the byte of the file
// or the size of the allocation that fails, states the whole diagnostic and
// status, and checks every byte of every file afterwards.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"

using namespace harness;

namespace {

// An ordinary archive of three objects behind a long-name table, with the
// offsets a test needs.
struct three_members {
  std::string table = "a_long_member_name.o/\n";
  bytes archive;
  std::size_t table_data = 0;  // first byte of the long-name table
  std::size_t header[3] = {};  // each member's header
  std::size_t data[3] = {};    // each member's first byte

  three_members() {
    std::string a = "!<arch>\n" + member_header("//", table.size());
    table_data = a.size();
    a += table;
    const std::string names[3] = {"/0", "b.o/", "c.o/"};
    for (int i = 0; i < 3; ++i) {
      bytes object = ElfBuilder().type(1).size(90 + static_cast<std::size_t>(i)).build();
      header[i] = a.size();
      a += member_header(names[i], object.size());
      data[i] = a.size();
      a += text(object) + (object.size() % 2 ? "\n" : "");
    }
    archive.assign(a.begin(), a.end());
  }

  // The archive after byte 7 (EI_OSABI) of the chosen members became 3.
  bytes with_osabi_set(std::initializer_list<int> members) const {
    bytes b = archive;
    for (int i : members) b[data[i] + 7] = 3;
    return b;
  }
};

run_result run_with_faults(const ScratchDir& dir, const std::vector<std::string>& args,
                           std::vector<std::string> env) {
  return run_tool(args, {.cwd = dir.path(), .env = std::move(env), .preload = {fault_library_path()}});
}

// A read of the three-member archive fails at a chosen byte: what is
// reported, and which members' headers are edited all the same. A read that
// starts before that byte brings the bytes in front of it.
struct archive_fault {
  const char* what;
  std::size_t (*at)(const three_members&);
  const char* message;
  int edited[2];  // the members whose headers are edited
};

const archive_fault archive_faults[] = {
    {"ReadOfAMembersElfHeaderSkipsOnlyThatMember", [](const three_members& l) { return l.data[1]; },
     "lib.a(b.o): Failed to read ELF header\n", {0, 2}},
    {"ReadOfAMemberHeaderIsNoEndOfTheArchive", [](const three_members& l) { return l.header[2]; },
     "lib.a: failed to read archive header\n", {0, 1}},
    {"ReadThatStopsInsideAMemberHeaderEndsTheWalk", [](const three_members& l) { return l.header[2] + 30; },
     "lib.a: failed to read archive header\n", {0, 1}},
};

void PrintTo(const archive_fault& c, std::ostream* os) { *os << c.what; }

class FailedArchiveCall : public testing::TestWithParam<archive_fault> {};

TEST_P(FailedArchiveCall, IsReportedAndTheOtherMembersAreEdited) {
  SKIP_WHEN_SANITIZED();
  const archive_fault& c = GetParam();
  three_members lib;
  ScratchDir dir;
  dir.write("lib.a", lib.archive);
  run_result r = run_with_faults(dir, {"--output-osabi", "Linux", "lib.a"},
                                 {"HDRMEND_FAULT=pread", "HDRMEND_FAULT_READ_AT=" + std::to_string(c.at(lib))});
  EXPECT_EQ(r.err, diag(c.message));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "lib.a"), lib.with_osabi_set({c.edited[0], c.edited[1]}));
}

INSTANTIATE_TEST_SUITE_P(InjectedFaults, FailedArchiveCall, testing::ValuesIn(archive_faults),
                         [](const testing::TestParamInfo<archive_fault>& info) { return std::string(info.param.what); });

TEST(InjectedFaults, FailedPositionedReadOfAPlainObjectIsAFailedMagicRead) {
  SKIP_WHEN_SANITIZED();
  ScratchDir dir;
  const bytes object = ElfBuilder().build();
  dir.write("x.o", object);
  dir.write("y.o", object);
  run_result r = run_with_faults(dir, {"--output-osabi", "Linux", "x.o", "y.o"},
                                 {"HDRMEND_FAULT=pread"});
  EXPECT_EQ(r.err, diag("x.o: Failed to read file's magic number\n") +
                       diag("y.o: Failed to read file's magic number\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "x.o"), object);
  EXPECT_EQ(read_file(dir / "y.o"), object);
}

TEST(InjectedFaults, FailedReadOfTheLongNameTableEndsTheWalk) {
  SKIP_WHEN_SANITIZED();
  three_members lib;
  ScratchDir dir;
  dir.write("lib.a", lib.archive);
  dir.write("x.o", ElfBuilder().build());
  run_result r = run_with_faults(dir, {"--output-osabi", "Linux", "lib.a", "x.o"},
                                 {"HDRMEND_FAULT=pread", "HDRMEND_FAULT_READ_AT=" + std::to_string(lib.table_data)});
  // The table is read where the first long name is looked up.
  EXPECT_EQ(r.err, diag("lib.a: failed to read long symbol name string table\n") + diag("lib.a: bad archive file name\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "lib.a"), lib.archive);
  // The run goes on with the next operand.
  EXPECT_EQ(changed_offsets(ElfBuilder().build(), read_file(dir / "x.o")), offsets({7}));
}

TEST(InjectedFaults, ReadThatStopsInsideALongNameEndsTheWalk) {
  SKIP_WHEN_SANITIZED();
  // The entry is read a window at a time; the read of its window stops
  // short in the middle of the name, and the rest cannot be read.
  std::string table;
  for (int i = 0; table.size() < 400; ++i) table += "long_member_name_" + std::to_string(i) + ".o/\n";
  const std::size_t broken = 200;  // a byte of the table inside an entry
  const std::size_t entry = table.rfind('\n', broken) + 1;
  ASSERT_NE(table[broken], '\n');
  std::string a = "!<arch>\n" + member_header("//", table.size()) + table + (table.size() % 2 ? "\n" : "");
  bytes object = ElfBuilder().type(1).size(90).build();
  a += member_header("/" + std::to_string(entry), object.size()) + text(object);
  const bytes archive(a.begin(), a.end());
  ScratchDir dir;
  dir.write("lib.a", archive);
  run_result r = run_with_faults(dir, {"--output-osabi", "Linux", "lib.a"},
                                 {"HDRMEND_FAULT=pread", "HDRMEND_FAULT_READ_AT=" + std::to_string(8 + 60 + broken)});
  EXPECT_EQ(r.err, diag("lib.a: failed to read long symbol name string table\n") + diag("lib.a: bad archive file name\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "lib.a"), archive);
}

// The out-of-memory report: a newline, then the size asked for and the
// heap's extent, with status 1 and nothing more.
const std::regex out_of_memory(R"(\nout of memory allocating (\d+) bytes after a total of \d+ bytes\n)");

// A write that lands in part and then fails, as on a disk whose next block
// cannot be written: the bytes that landed are put back, so that every byte
// the write was to change holds what it held, and the failure is reported.
TEST(InjectedFaults, WriteThatFailsPartWayChangesNoByte) {
  SKIP_WHEN_SANITIZED();
  const bytes object = ElfBuilder().size(128).build();
  const bytes program = program_with_property(true, false, 62, 3, 2);
  const std::size_t value = program.size() - 8;  // the property's value, then its padding, end the file
  struct {
    const char* what;
    bytes file;
    std::vector<std::string> args;
    std::size_t fails_at;
    std::string message;
  } const cases[] = {
      // EI_OSABI lands, e_type does not.
      {"Header", object, {"--output-osabi", "Linux", "--output-type", "dyn"}, 16,
       "f: Failed to update ELF header: Input/output error\n"},
      // The value's first byte lands, its others do not.
      {"FeatureValue", program, {"--enable-x86-feature", "ibt"}, value + 1,
       "f: Failed to update x86 feature property: Input/output error\n"},
  };
  ASSERT_EQ(get(program, value, 4, false), 2u);
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.write("f", c.file);
    std::vector<std::string> args = c.args;
    args.push_back("f");
    run_result r =
        run_with_faults(dir, args, {"HDRMEND_FAULT=pwrite", "HDRMEND_FAULT_WRITE_AT=" + std::to_string(c.fails_at)});
    EXPECT_EQ(r.err, diag(c.message)) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(changed_offsets(c.file, read_file(dir / "f")), std::vector<std::size_t>{}) << c.what;
  }
}

TEST(InjectedFaults, ResponseFileTooLargeForMemoryEndsTheRun) {
  SKIP_WHEN_SANITIZED();
  ScratchDir dir;
  std::string args = "--output-osabi Linux x.o" + std::string(200000 - 24, ' ');
  dir.write("args", args);
  dir.write("x.o", ElfBuilder().build());
  run_result r = run_with_faults(dir, {"@args"}, {"HDRMEND_FAULT=malloc", "HDRMEND_FAULT_MALLOC_ABOVE=100000"});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err, m, out_of_memory)) << r.err;
  EXPECT_EQ(m[1], "200001");  // the file's size and its terminating NUL
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(dir / "x.o"), ElfBuilder().build());
}

// A long-name table is never held in memory, and a long name only when
// something prints it: an edit that prints nothing about the member needs
// no memory for its name, and edits it. One that prints it, and --show,
// which prints every member's name, fail on a name too long for memory;
// --show fails its archive alone, and an edit's message names the archive
// in its place.
TEST(InjectedFaults, LongNameTooLargeForMemoryFailsOnlyWhereItIsPrinted) {
  SKIP_WHEN_SANITIZED();
  std::string table = "a_long_member_name.o/\n" + std::string(200000, 'x') + "\n";
  bytes object = ElfBuilder().type(1).build();
  std::string a = "!<arch>\n" + member("//", table) + member("/22", text(object));
  bytes archive(a.begin(), a.end());
  ASSERT_EQ(object.size() % 2, 0u);
  std::size_t osabi = a.size() - object.size() + 7;
  struct run_case {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    std::vector<std::size_t> archive_changes;
  };
  const run_case cases[] = {
      {"an edit that prints nothing",
       {"--output-osabi", "Linux", "lib.a", "x.o"},
       "",
       "",
       0,
       offsets({osabi})},
      {"an edit whose message names the member",
       {"--input-type", "exec", "--output-osabi", "Linux", "lib.a", "x.o"},
       "",
       diag("Out of memory reading long symbol names in archive\n") +
           diag("lib.a: Unmatched e_type: 1 is not 2\n"),
       1,
       {}},
      {"--show",
       {"--show", "lib.a", "x.o"},
       "x.o: ELF64 LSB, machine x86_64, type exec, osabi none, abiversion 0\n",
       diag("Out of memory reading long symbol names in archive\n") + diag("lib.a: bad archive file name\n"),
       1,
       {}},
  };
  for (const run_case& c : cases) {
    ScratchDir dir;
    dir.write("lib.a", archive);
    dir.write("x.o", ElfBuilder().build());
    run_result r = run_with_faults(dir, c.args, {"HDRMEND_FAULT=malloc", "HDRMEND_FAULT_MALLOC_ABOVE=100000"});
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(changed_offsets(archive, read_file(dir / "lib.a")), c.archive_changes) << c.what;
    bool x_edited = c.args[0] != "--show";
    EXPECT_EQ(changed_offsets(ElfBuilder().build(), read_file(dir / "x.o")),
              x_edited ? offsets({7}) : std::vector<std::size_t>{})
        << c.what;
  }
}

}  // namespace
