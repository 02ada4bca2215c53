// What the feature pass costs in I/O: one read of the program-header table,
// one read for each note segment of up to a page, and one write of the
// 4-byte value when it changes; descriptors that are passed over are never
// read, and a header with nothing to change is never written. strace
// counts the calls on the descriptor the tool opened the file on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "note_builder.h"

namespace {

using harness::bytes;
using notes::Built;
using notes::NoteSegment;

struct io_cost {
  long reads = 0, writes = 0;
  long bytes_written = 0;
};

io_cost cost_of(const harness::traced_run& run) {
  io_cost cost;
  for (const harness::traced_call& c : run.calls) {
    if (c.name == "read" || c.name == "pread64") {
      ++cost.reads;
    } else {
      ++cost.writes;
      cost.bytes_written += c.result;
    }
  }
  return cost;
}

// The property note as the system's linker writes it, its properties
// sorted by pr_type.
NoteSegment& property_note(NoteSegment& s) {
  return s.begin_properties().x86_features(notes::shstk).property(notes::x86_isa_1_needed, s.word(1)).end_properties();
}

struct CostCase {
  const char* name;
  Built (*build)();
  long reads;   // the magic and header, the table, and the note segments
  long writes;  // the value's, when it changes; never the header's
};

void PrintTo(const CostCase& c, std::ostream* os) { *os << c.name; }

const CostCase cost_cases[] = {
    {"ExecutableAsTheLinkerLaysItOut",
     [] {
       NoteSegment tags(4, false, 8), properties(8, false, 8);
       tags.note(std::string("GNU", 4), notes::nt_gnu_build_id, bytes(20, 0x42))
           .note(std::string("GNU", 4), 1, {0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0});
       property_note(properties);
       return notes::NoteFile(harness::ElfBuilder().type(3))
           .add_header(notes::pt_load, 0, 0x1000, 0x1000)
           .add(tags)
           .add(properties)
           .cover(2, notes::pt_gnu_property)
           .build();
     },
     4, 1},
    {"ManyNotesInFrontOfThePropertyInOnePage",
     [] {
       NoteSegment s(8, false, 8);
       for (int i = 0; i < 140; ++i) s.note(std::string("GNU", 4), 1, bytes(8, static_cast<unsigned char>(i)));
       property_note(s);
       return notes::NoteFile(harness::ElfBuilder().type(3)).add(s).build();
     },
     3, 1},
    {"LargeDescriptorsArePassedOver",
     [] {
       NoteSegment s(8, false, 8);
       for (int i = 0; i < 4; ++i) s.note(std::string("GNU", 4), 1, bytes(256 * 1024, 0x42));
       property_note(s);
       return notes::NoteFile(harness::ElfBuilder().type(3)).add(s).build();
     },
     // One read of the segment's start, then one at each later note.
     2 + 5, 1},
    {"ValueThatHoldsTheFeatureIsNotWritten",
     [] {
       NoteSegment s(8, false, 8);
       s.begin_properties().x86_features(notes::ibt | notes::shstk).end_properties();
       return notes::NoteFile(harness::ElfBuilder().type(3)).add(s).build();
     },
     3, 0},
};

class FeatureIoCost : public testing::TestWithParam<CostCase> {};

TEST_P(FeatureIoCost, ReadsEachRegionOnceAndWritesOnlyAChangedValue) {
  if (!harness::have_strace()) GTEST_SKIP() << "strace is not installed";
  const CostCase& c = GetParam();
  Built b = c.build();
  harness::ScratchDir dir;
  dir.write("obj", b.file);

  harness::traced_run run =
      harness::trace_tool({"--enable-x86-feature", "ibt", "obj"}, dir, "obj", "read,pread64,write,pwrite64");
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  io_cost cost = cost_of(run);
  EXPECT_LE(cost.reads, c.reads);
  EXPECT_EQ(cost.writes, c.writes);
  EXPECT_EQ(cost.bytes_written, 4 * c.writes);
  std::vector<std::size_t> changed;
  if (c.writes) changed.push_back(b.feature_values.at(0));
  EXPECT_EQ(harness::changed_offsets(b.file, harness::read_file(dir / "obj")), changed);
}

INSTANTIATE_TEST_SUITE_P(Files, FeatureIoCost, testing::ValuesIn(cost_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
