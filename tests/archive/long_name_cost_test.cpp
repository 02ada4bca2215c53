// What a long name costs: the bytes of its own entry, whatever the size of
// the table it lies in, and a long entry's bytes once, however many members
// name it. The tables here are sparse files of hundreds of megabytes and
// more, which cost no disk space; a walk that read a table whole would take
// seconds for them and hold the table in memory. The hostile ones hold
// entries of megabytes without a terminator, which a walk that read the
// entry again for each member would read hundreds of times.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ar_builder.h"
#include "archive_run.h"
#include "harness.h"

namespace {

using artest::ArBuilder;
using harness::bytes;

const std::string shown_exec = ": ELF64 LSB, machine x86_64, type exec, osabi none, abiversion 0\n";

// Writes an ordinary archive whose long-name table is `table_size` bytes:
// `names` at its start, then a hole up to its end; one member per name
// follows it. Returns where each member's header lies.
std::vector<std::uint64_t> write_sparse_archive(const std::string& path, const std::vector<std::string>& names,
                                                std::uint64_t table_size) {
  std::string head;
  for (const std::string& name : names) head += name + "/\n";
  std::string magic_and_table = "!<arch>\n";
  bytes table_header = artest::header_bytes({"//", std::to_string(table_size)});
  magic_and_table.append(table_header.begin(), table_header.end());
  magic_and_table += head;

  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, magic_and_table.data(), magic_and_table.size(), 0), static_cast<ssize_t>(magic_and_table.size()));
  std::uint64_t at = 8 + 60 + table_size + (table_size & 1);
  std::vector<std::uint64_t> headers;
  std::size_t offset = 0;
  for (const std::string& name : names) {
    ArBuilder m = ArBuilder::ordinary().member("/" + std::to_string(offset), artest::elf_member());
    bytes member(m.build().begin() + 8, m.build().end());
    EXPECT_EQ(pwrite(fd, member.data(), member.size(), static_cast<off_t>(at)), static_cast<ssize_t>(member.size()));
    headers.push_back(at);
    at += member.size();
    offset += name.size() + 2;
  }
  close(fd);
  return headers;
}

long peak_child_rss_kib() {
  struct rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

// A thin archive that switches between two nested archives at every member
// reopens one at every switch; each time it costs the few bytes of the
// member's name, not a read of the nested archive's whole table.
TEST(LongNameCost, AlternatingNestedArchivesDoNotReadTheirTables) {
  harness::ScratchDir dir;
  constexpr std::uint64_t table_size = 100 << 20;
  auto one = write_sparse_archive((dir / "one.a").string(), {"first_of_one.o"}, table_size);
  auto two = write_sparse_archive((dir / "two.a").string(), {"first_of_two.o"}, table_size);
  ArBuilder thin = ArBuilder::thin().name_table("one.a/\ntwo.a/\n");
  std::string expected;
  constexpr int alternations = 40;
  for (int i = 0; i < alternations; ++i) {
    thin.header("/0:" + std::to_string(one[0]), "64").header("/7:" + std::to_string(two[0]), "64");
    expected += "libt.a[one.a(first_of_one.o)]" + shown_exec + "libt.a[two.a(first_of_two.o)]" + shown_exec;
  }
  dir.write("libt.a", thin.build());

  harness::run_options options;
  options.cwd = dir.path();
  auto start = std::chrono::steady_clock::now();
  harness::run_result r = harness::run_tool({"--show", "libt.a"}, options);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Reading the tables would be 8 GB; their entries are a few kilobytes.
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_LT(peak_child_rss_kib(), 64 * 1024);
}

// A table of 1.5 GiB is no allocation of 1.5 GiB: the tool runs within an
// address space far smaller than the table, and edits the member behind it.
TEST(LongNameCost, HugeTableIsNeverHeldInMemory) {
  SKIP_WHEN_SANITIZED();  // the sanitizer runtimes reserve terabytes of address space
  const std::string prlimit = "/usr/bin/prlimit";
  if (access(prlimit.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << prlimit;
  const std::string address_space = "--as=" + std::to_string(256 << 20);
  harness::ScratchDir dir;
  constexpr std::uint64_t table_size = std::uint64_t{3} << 29;
  std::string path = (dir / "lib.a").string();
  auto headers = write_sparse_archive(path, {"a_member_behind_a_huge_table.o"}, table_size);

  harness::run_options options;
  options.cwd = dir.path();
  harness::run_result r = harness::run_program(
      {prlimit, address_space, harness::tool_path(), "--output-osabi", "FreeBSD", "lib.a"},
      options);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  int fd = open(path.c_str(), O_RDONLY);
  unsigned char osabi = 0;
  EXPECT_EQ(pread(fd, &osabi, 1, static_cast<off_t>(headers[0] + 60 + 7)), 1);
  close(fd);
  EXPECT_EQ(osabi, artest::freebsd);

  harness::run_result shown = harness::run_program(
      {prlimit, address_space, harness::tool_path(), "--show", "lib.a"}, options);
  EXPECT_EQ(shown.out, "lib.a(a_member_behind_a_huge_table.o): ELF64 LSB, machine x86_64, type exec, osabi FreeBSD, "
                       "abiversion 0\n");
}

// The reads of a whole run (strace): every read and pread on any file it
// opened, and the bytes they returned.
struct run_reads {
  harness::run_result result;
  long calls = 0;
  long bytes = 0;
};

run_reads reads_of(const std::vector<std::string>& args, const harness::ScratchDir& dir) {
  const std::string log = (dir / "reads.log").string();
  std::vector<std::string> argv{"/usr/bin/strace", "-o", log, "-e", "trace=read,pread64", harness::tool_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  run_reads reads;
  reads.result = harness::run_program(argv, {.cwd = dir.path(), .env = {"ASAN_OPTIONS=detect_leaks=0"}});
  std::ifstream in(log);
  const std::regex read_re("^(read|pread64)\\(.*\\)\\s+= (\\d+)");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_search(line, m, read_re)) continue;
    ++reads.calls;
    reads.bytes += std::stol(m[2]);
  }
  std::filesystem::remove(log);
  return reads;
}

// An ordinary archive whose long-name table holds long entries, and many
// members that name them. Each member is an ELF object whose EI_OSABI the
// edit sets; the entries are read once, whatever the members name. (The
// tables are made when a test runs, not with the list: every test program
// forked from a test process that holds them would count them in its peak
// memory.)
struct hostile_table {
  std::string what;
  std::string (*table)();
  std::vector<std::size_t> offsets;  // named by the members, in order
};

void PrintTo(const hostile_table& c, std::ostream* os) { *os << c.what; }

constexpr std::size_t entry_size = 1 << 20;
constexpr std::size_t members = 100;

std::string unterminated() { return std::string(entry_size, 'x'); }
std::string two_entries() { return std::string(entry_size / 2, 'a') + "\n" + std::string(entry_size / 2 - 1, 'b'); }
std::string escaped() {
  std::string text;
  while (text.size() < entry_size) text += "ab\tc\\";
  return text;
}

std::vector<hostile_table> hostile_tables() {
  std::vector<std::size_t> inside, falling, turns;
  for (std::size_t i = 0; i < members; ++i) {
    inside.push_back(i * 7919 % (entry_size - 4097));
    falling.push_back(entry_size - 4097 - i * (entry_size / members - 41));
    turns.push_back(i % 2 == 0 ? 0 : entry_size / 2 + 1);
  }
  return {
      {"all_name_one_entry_without_a_terminator", unterminated, std::vector<std::size_t>(members, 0)},
      {"all_name_its_last_window", unterminated, std::vector<std::size_t>(members, entry_size - 4097)},
      {"each_names_another_offset_inside_it", unterminated, inside},
      {"offsets_fall_towards_its_start", unterminated, falling},
      {"members_take_turns_between_two_long_entries", two_entries, turns},
      {"entry_of_bytes_that_print_escaped", escaped, inside},
  };
}

class HostileLongNames : public artest::ArchiveRun, public testing::WithParamInterface<hostile_table> {};

TEST_P(HostileLongNames, ReadEachEntryOnce) {
  if (!harness::have_strace()) GTEST_SKIP() << "strace is not installed";
  const hostile_table& c = GetParam();
  const std::string table = c.table();
  ArBuilder a = ArBuilder::ordinary().name_table(table);
  for (std::size_t offset : c.offsets) a.member("/" + std::to_string(offset), artest::elf_member());
  std::vector<std::size_t> edited;
  for (std::size_t i = 1; i <= c.offsets.size(); ++i) edited.push_back(a.data_offset(i) + 7);
  add("libx.a", a.build(), edited);

  run_reads reads = reads_of({"--output-osabi", "FreeBSD", "libx.a"}, dir);
  expect_result(reads.result, {}, 0);
  expect_files();
  // Reading an entry again for each member would be 100 times the table
  // or half of it: 50 to 100 MB in 12,800 to 25,600 reads. An entry is
  // read twice (its end found, then the entry), the bytes before the first
  // offset named once more (its start found), each header once.
  EXPECT_LT(reads.bytes, static_cast<long>(3 * table.size() + members * 4096)) << reads.calls << " reads";
  EXPECT_LT(reads.calls, static_cast<long>(3 * members + 3 * table.size() / 65536 + 64)) << reads.bytes << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Tables, HostileLongNames, testing::ValuesIn(hostile_tables()),
                         [](const testing::TestParamInfo<hostile_table>& info) { return info.param.what; });

// The same through a thin archive whose members take turns between two
// nested archives, each with a member named by an entry of a megabyte
// without a terminator: reopening a nested archive finds its long entry
// kept.
TEST(LongNameCost, NestedArchivesOpenedAgainReadTheirLongEntriesOnce) {
  if (!harness::have_strace()) GTEST_SKIP() << "strace is not installed";
  harness::ScratchDir dir;
  std::string names[] = {std::string(entry_size, 'y'), std::string(entry_size, 'z')};
  ArBuilder one = ArBuilder::ordinary().name_table(names[0]).member("/0", artest::elf_member());
  ArBuilder two = ArBuilder::ordinary().name_table(names[1]).member("/0", artest::elf_member());
  dir.write("one.a", one.build());
  dir.write("two.a", two.build());
  ArBuilder thin = ArBuilder::thin().name_table("one.a/\ntwo.a/\n");
  constexpr int turns = 40;
  for (int i = 0; i < turns; ++i)
    thin.header("/0:" + std::to_string(one.data_offset(1) - 60), "64")
        .header("/7:" + std::to_string(two.data_offset(1) - 60), "64");
  dir.write("libt.a", thin.build());

  run_reads reads = reads_of({"--output-osabi", "FreeBSD", "libt.a"}, dir);
  EXPECT_EQ(reads.result.err, "");
  EXPECT_EQ(reads.result.status, 0);
  EXPECT_EQ(harness::read_file(dir / "one.a")[one.data_offset(1) + 7], artest::freebsd);
  EXPECT_EQ(harness::read_file(dir / "two.a")[two.data_offset(1) + 7], artest::freebsd);
  // 80 switches that each read the entry would be 80 MB.
  EXPECT_LT(reads.bytes, static_cast<long>(2 * 3 * entry_size + 4 * turns * 4096));
}

// The case as it was found: 200 members of a 16 MB archive name one entry
// without a terminator, which took 11 s to edit (3.3 GB read) and a peak of
// 67 MB. The entry is held once, as the display name every member shares.
TEST(LongNameCost, SixteenMegabyteEntryNamedByEveryMemberIsEditedAtOnce) {
  harness::ScratchDir dir;
  std::vector<std::size_t> osabi;
  {
    // Gone before the run, so that the test's own memory is not counted.
    ArBuilder a = ArBuilder::ordinary().name_table(std::string(std::size_t{16} << 20, 'A'));
    for (std::size_t i = 1; i <= 200; ++i) osabi.push_back(a.member("/0", artest::elf_member()).data_offset(i) + 7);
    dir.write("lib.a", a.build());
  }
  harness::run_options options;
  options.cwd = dir.path();
  auto start = std::chrono::steady_clock::now();
  harness::run_result r = harness::run_tool({"--output-osabi", "FreeBSD", "lib.a"}, options);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  bytes after = harness::read_file(dir / "lib.a");
  for (std::size_t offset : osabi) EXPECT_EQ(after[offset], artest::freebsd) << offset;
  EXPECT_LT(took, std::chrono::seconds(2));
#ifndef HDRMEND_SANITIZED
  // (The sanitizer runtimes keep freed memory in quarantine.)
  EXPECT_LT(peak_child_rss_kib(), 48 * 1024);
#endif
}

// The peak resident set of the tool alone (the fault library reads it as
// the tool ends), for `args` run in `dir`.
long tool_peak_kib(const std::vector<std::string>& args, const harness::ScratchDir& dir) {
  const std::filesystem::path log = dir / "peak.log";
  harness::run_result r = harness::run_tool(args, {.cwd = dir.path(),
                                                   .env = {"HDRMEND_PEAK_LOG=" + log.string()},
                                                   .preload = {harness::fault_library_path()}});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  long kib = 0;
  std::ifstream(log) >> kib;
  EXPECT_GT(kib, 0);
  return kib;
}

// An edit that prints no member's name holds no long name in memory: the
// 16 MB entry every member names is searched for its end a block at a
// time and never read whole. The edit takes the memory of an archive of
// the same members with short names.
TEST(LongNameCost, EditThatPrintsNoNameHoldsNoLongEntry) {
  SKIP_WHEN_SANITIZED();
  harness::ScratchDir dir;
  {
    ArBuilder long_names = ArBuilder::ordinary().name_table(std::string(std::size_t{16} << 20, 'A'));
    ArBuilder short_names = ArBuilder::ordinary();
    for (int i = 0; i < 200; ++i) {
      long_names.member("/0", artest::elf_member());
      short_names.member("m" + std::to_string(i) + ".o/", artest::elf_member());
    }
    dir.write("long.a", long_names.build());
    dir.write("short.a", short_names.build());
  }
  long with_long_names = tool_peak_kib({"--output-osabi", "FreeBSD", "long.a"}, dir);
  long with_short_names = tool_peak_kib({"--output-osabi", "FreeBSD", "short.a"}, dir);
  // Holding the entry is 16 MB more.
  EXPECT_LT(with_long_names - with_short_names, 2 * 1024)
      << with_long_names << " KiB with the long names, " << with_short_names << " KiB with short ones";
}

// Where a message, a line of --show or --json, or a preview's line prints
// such a name, it is the whole name, from the offset the member names.
TEST(LongNameCost, LongNameUnreadByTheEditIsPrintedWhole) {
  harness::ScratchDir dir;
  const std::string entry = std::string(std::size_t{8} << 20, 'A') + std::string(std::size_t{8} << 20, 'B');
  constexpr std::size_t inside = std::size_t{8} << 20;
  ArBuilder a = ArBuilder::ordinary().name_table(entry);
  a.member("/0", artest::elf_member()).member("/" + std::to_string(inside), artest::elf_member()).member(
      "/0", artest::elf_member());
  const bytes archive = a.build();
  dir.write("lib.a", archive);
  const std::string names[] = {"lib.a(" + entry + ")", "lib.a(" + entry.substr(inside) + ")", "lib.a(" + entry + ")"};
  harness::run_options options;
  options.cwd = dir.path();

  harness::run_result unmatched =
      harness::run_tool({"--input-type", "dyn", "--output-osabi", "FreeBSD", "lib.a"}, options);
  std::string errors;
  for (const std::string& name : names) errors += "hdrmend: Error: " + name + ": Unmatched e_type: 2 is not 3\n";
  EXPECT_EQ(unmatched.err, errors);
  EXPECT_EQ(unmatched.out, "");
  EXPECT_EQ(unmatched.status, 1);
  EXPECT_EQ(harness::read_file(dir / "lib.a"), archive);

  harness::run_result preview = harness::run_tool({"--show", "--output-osabi", "FreeBSD", "lib.a"}, options);
  std::string lines;
  for (const std::string& name : names)
    lines += name + ": ELF64 LSB, machine x86_64, type exec, osabi FreeBSD, abiversion 0\n";
  EXPECT_EQ(preview.out, lines);
  EXPECT_EQ(preview.err, "");
  EXPECT_EQ(harness::read_file(dir / "lib.a"), archive);

  harness::run_result json = harness::run_tool({"--show", "--json", "lib.a"}, options);
  EXPECT_EQ(json.err, "");
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    std::string member = names[i].substr(6, names[i].size() - 7);
    std::string expected = "{\"name\":\"" + names[i] + "\",\"file\":\"lib.a\",\"offset\":" +
                           std::to_string(a.data_offset(static_cast<std::size_t>(i) + 1)) +
                           ",\"archive\":\"lib.a\",\"member\":\"" + member + "\",";
    EXPECT_EQ(json.out.compare(at, expected.size(), expected), 0) << "line " << i;
    at = json.out.find('\n', at) + 1;
  }
  EXPECT_EQ(at, json.out.size());

  harness::run_result edit = harness::run_tool({"--output-osabi", "FreeBSD", "lib.a"}, options);
  EXPECT_EQ(edit.err, "");
  EXPECT_EQ(edit.status, 0);
  harness::run_result shown = harness::run_tool({"--show", "lib.a"}, options);
  EXPECT_EQ(shown.out, lines);
}

}  // namespace
