// The note walk costs what the object's bytes cost, however often its
// tables name the same notes. Objects of about 4 MB, byte-built: an
// executable whose 65,535 PT_NOTE entries all describe one region of
// 12-byte empty notes, or regions that overlap without being equal, and a
// relocatable object with a SHT_NOTE section for every 64 bytes of it over
// one region (so many that the count is in entry 0, extended numbering).
// A region equal to one already walked holds the same notes and is passed
// over; overlapping ones are walked until their notes have covered as many
// bytes as the object has, and then refused. The tool is run on each and
// must be done in well under the time a walk of every entry takes (tens of
// seconds); in-process, the file calls count the bytes the walk reads,
// which stay within twice the object's size, in reads of at most a
// table's window.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "elf/elf.h"
#include "note_builder.h"
#include "properties/properties.h"
#include "support/support.h"

using namespace hdrmend;


namespace {

using harness::bytes;
using harness::put;

constexpr std::uint32_t sht_note = 7;
constexpr std::size_t empty_note = 12;
constexpr std::size_t region_notes = 21845;  // 262,140 bytes of empty notes
constexpr std::uint32_t segment_entries = 65535;
constexpr std::size_t section_entries = 65536;

// The notes the regions describe: empty notes, then, when `shstk`, a
// program-property note holding the x86 feature shstk.
bytes region_notes_bytes(bool shstk) {
  notes::NoteSegment s(4, false, 8);
  for (std::size_t i = 0; i < region_notes; ++i) s.note_header(0, 0, 0);
  if (shstk) s.begin_properties().x86_features(notes::shstk).end_properties();
  return s.content();
}

// Where entry `i` of a table puts its region, relative to the region's
// start, and the alignment it gives it: the whole region aligned to 4 for
// every entry, or a start 12 * (i % 21845) bytes in, at one of the empty
// notes, aligned to 1, 2 or 4 by turns (all of which lay the empty notes
// out alike), so that no two entries are equal, all of them overlap and
// every one holds valid notes to the region's end.
struct span {
  std::uint64_t start, size, align;
};
using entry_region = span (*)(std::size_t i, std::uint64_t size);
span whole_region(std::size_t, std::uint64_t size) { return {0, size, 4}; }
span overlapping_region(std::size_t i, std::uint64_t size) {
  std::uint64_t in = empty_note * (i % region_notes);
  return {in, size - in, std::uint64_t{1} << (i / region_notes % 3)};
}

// An ELFCLASS64 x86-64 executable: the header, then the program-header
// table of `segment_entries` PT_NOTE entries, then the region.
bytes executable(bool shstk, entry_region place) {
  bytes region = region_notes_bytes(shstk);
  bytes file = harness::ElfBuilder().type(2).phoff(64).phnum(static_cast<std::uint16_t>(segment_entries)).build();
  std::uint64_t at = 64 + std::uint64_t{segment_entries} * 56;
  file.resize(at, 0);
  for (std::size_t i = 0; i < segment_entries; ++i) {
    std::size_t e = 64 + i * 56;
    span s = place(i, region.size());
    put(file, e, notes::pt_note, 4, false);
    put(file, e + 8, at + s.start, 8, false);
    put(file, e + 32, s.size, 8, false);
    put(file, e + 40, s.size, 8, false);
    put(file, e + 48, s.align, 8, false);
  }
  file.insert(file.end(), region.begin(), region.end());
  return file;
}

// An ELFCLASS64 x86-64 relocatable object: the header, the section-header
// table (entry 0 holds the count, every other entry is a SHT_NOTE
// section), then the region.
bytes relocatable(bool shstk, entry_region place) {
  bytes region = region_notes_bytes(shstk);
  bytes file = harness::ElfBuilder().type(1).build();
  std::uint64_t at = 64 + section_entries * 64;
  file.resize(at, 0);
  put(file, 40, 64, 8, false);  // e_shoff
  put(file, 58, 64, 2, false);  // e_shentsize; e_shnum stays 0
  put(file, 64 + 32, section_entries, 8, false);
  for (std::size_t i = 1; i < section_entries; ++i) {
    std::size_t e = 64 + i * 64;
    span s = place(i, region.size());
    put(file, e + 4, sht_note, 4, false);
    put(file, e + 24, at + s.start, 8, false);
    put(file, e + 32, s.size, 8, false);
    put(file, e + 48, s.align, 8, false);
  }
  file.insert(file.end(), region.begin(), region.end());
  return file;
}

struct WalkCase {
  const char* name;
  bytes (*build)();
  std::vector<std::string> args;
  int status;
  const char* out;
  const char* err;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

const char exec_line[] = "obj: ELF64 LSB, machine x86_64, type exec, osabi none, abiversion 0";
const char rel_line[] = "obj: ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0";

const WalkCase walk_cases[] = {
    // Nothing to find: every entry would be walked to its end.
    {"ExecutableEditedThroughOneRegion", [] { return executable(false, whole_region); },
     {"--enable-x86-feature", "ibt"}, 0, "", ""},
    // The feature is found at the region's end; the ISA level never is.
    {"ExecutableShownThroughOneRegion", [] { return executable(true, whole_region); },
     {"--show"}, 0, "obj: ELF64 LSB, machine x86_64, type exec, osabi none, abiversion 0, x86 features shstk\n", ""},
    {"ExecutableWithOverlappingRegionsIsRefused", [] { return executable(false, overlapping_region); },
     {"--enable-x86-feature", "ibt"}, 1, "", "obj: Invalid PT_NOTE segment\n"},
    {"RelocatableShownThroughOneRegion", [] { return relocatable(true, whole_region); },
     {"--show"}, 0, "obj: ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0, x86 features shstk\n", ""},
    {"RelocatableWithOverlappingRegionsIsRefused", [] { return relocatable(true, overlapping_region); },
     {"--show"}, 1, "obj: ELF64 LSB, machine x86_64, type rel, osabi none, abiversion 0\n",
     "obj: Invalid SHT_NOTE section\n"},
};

class NoteWalkCost : public testing::TestWithParam<WalkCase> {};

TEST_P(NoteWalkCost, ToolFinishesFastAndChangesNothing) {
  const WalkCase& c = GetParam();
  bytes file = c.build();
  ASSERT_GT(file.size(), std::size_t{3900000});
  harness::ScratchDir dir;
  dir.write("obj", file);
  std::vector<std::string> args = c.args;
  args.push_back("obj");
  harness::run_options options;
  options.cwd = dir.path();

  auto start = std::chrono::steady_clock::now();
  harness::run_result r = harness::run_tool(args, options);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, *c.err ? harness::diag(c.err) : "");
  EXPECT_EQ(harness::read_file(dir / "obj"), file);
  // A walk of every entry takes 20 s and more; the walk of the object's
  // bytes takes milliseconds.
  EXPECT_LT(took.count(), 2.0) << harness::command_line(args);
}

// The bytes and the calls that reach the file, counted in-process.
struct read_count {
  std::uint64_t calls = 0, bytes = 0, writes = 0, largest = 0;
};
read_count counted;

ssize_t counting_pread(int fd, void* into, std::size_t size, off_t offset) {
  ssize_t got = system_file_calls.pread(fd, into, size, offset);
  ++counted.calls;
  if (got > 0) counted.bytes += static_cast<std::uint64_t>(got);
  counted.largest = std::max<std::uint64_t>(counted.largest, size);
  return got;
}
ssize_t counting_pwrite(int fd, const void* from, std::size_t size, off_t offset) {
  ++counted.writes;
  return system_file_calls.pwrite(fd, from, size, offset);
}

TEST_P(NoteWalkCost, WalkReadsAtMostTwiceTheObject) {
  const WalkCase& c = GetParam();
  bytes content = c.build();
  harness::ScratchDir dir;
  std::string path = dir.write("obj", content).string();

  file_calls counting = system_file_calls;
  counting.pread = counting_pread;
  counting.pwrite = counting_pwrite;
  counted = {};
  bool walked = false;
  {
    run_context run(counting);
    file object(run, path.c_str(), file::access::read_only);
    ASSERT_TRUE(object.is_open());
    std::optional<header_image> header = read_object_header("obj", {object});
    ASSERT_TRUE(header);
    walked = read_properties("obj", {object}, *header, reporter::dropping).has_value();
  }

  EXPECT_EQ(walked, c.status == 0);
  EXPECT_EQ(counted.writes, 0u);
  // The table once and the region's bytes at most once per byte of the
  // object; each call brings a table whole or a window of 4 KB.
  EXPECT_LE(counted.bytes, 2 * content.size()) << counted.calls << " calls";
  EXPECT_LE(counted.calls, 2 * content.size() / file_region::window_size + 16) << counted.bytes << " bytes";
  // No buffer is the size of a table: a table is read a window at a time.
  EXPECT_LE(counted.largest, file_region::table_window_size);
}

INSTANTIATE_TEST_SUITE_P(HostileTables, NoteWalkCost, testing::ValuesIn(walk_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
