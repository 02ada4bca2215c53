// The pass in-process, through the file type: the read-only lookup of the
// x86 feature-1 AND property and the edit, over every table of files that
// the other tests run through the tool, in every layout. The lookup works on
// a file opened read-only and never writes; both walks report what the tool
// reports and leave exactly the bytes the tool leaves.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "elf/elf.h"
#include "note_builder.h"
#include "properties/properties.h"

using namespace hdrmend;


namespace {

using harness::bytes;
using notes::Layout;

// The header as edit_object leaves it: read by the tool's own reader.
header_image header_of(file& f) {
  std::optional<header_image> h = read_object_header("obj", {f});
  EXPECT_TRUE(h);
  return h.value_or(header_image{});
}

// What a lookup came to, as the file's status and the value found.
struct feature_lookup {
  int status = 0;
  std::optional<std::uint32_t> value;
};

feature_lookup result_of(const std::optional<found_properties>& l) {
  if (!l) return {1, std::nullopt};
  return {0, property_value(*l, x86_features)};
}

constexpr property_id feature_type[] = {x86_features};

struct Table {
  const char* name;
  std::vector<notes::FileCase> (*cases)();
  int status;
  std::string message;  // what both walks report, after "obj: "
  bool found;           // the property holds shstk
};

const Table tables[] = {
    {"Found", notes::found_cases, 0, "", true},
    {"Quiet", notes::quiet_cases, 0, "", false},
    {"InvalidSegment", notes::invalid_segment_cases, 1, "Invalid PT_NOTE segment\n", false},
    {"TablePastTheEnd", notes::table_past_end_cases, 1, "Program header table runs past the end of the file\n", false},
};

// The lookup on the file at `path`, opened read-only, with what it printed.
struct looked_up {
  feature_lookup lookup;
  std::string err;
  bool written = true;
};

// `features_only`: the walk the feature edit makes, which stops at the
// feature property; otherwise the lookup --show makes, of both properties.
looked_up look_up(const std::string& path, bool features_only = false) {
  run_context run;
  file reading(run, path.c_str(), file::access::read_only);
  EXPECT_TRUE(reading.is_open());
  header_image header = header_of(reading);
  testing::internal::CaptureStderr();
  looked_up result{result_of(features_only ? find_properties("obj", {reading}, header, feature_type, reporter::printing)
                                           : read_properties("obj", {reading}, header)),
                   "", false};
  result.err = testing::internal::GetCapturedStderr();
  result.written = reading.written();
  return result;
}

std::string expected_err(const Table& t) { return t.message.empty() ? "" : harness::diag("obj: " + t.message); }

class InProcess : public testing::TestWithParam<Layout> {};

// One test per layout walks every file of every table, so that the
// hundreds of small walks cost one process.
TEST_P(InProcess, LookupAndEditAgreeWithTheTool) {
  const Layout& l = GetParam();
  for (const Table& t : tables) {
    for (const notes::FileCase& c : t.cases()) {
      SCOPED_TRACE(std::string(t.name) + "_" + c.name);
      notes::Built b = c.build(l);
      harness::ScratchDir dir;
      std::string path = dir.write("obj", b.file).string();

      looked_up seen = look_up(path, true);
      EXPECT_EQ(seen.lookup.status, t.status);
      EXPECT_EQ(seen.lookup.value, t.found ? std::optional<std::uint32_t>(notes::shstk) : std::nullopt);
      EXPECT_EQ(seen.err, expected_err(t));
      EXPECT_FALSE(seen.written);
      EXPECT_EQ(harness::read_file(path), b.file);

      run_context run;
      file updating(run, path.c_str(), file::access::update);
      ASSERT_TRUE(updating.is_open());
      property_request request;
      request[x86_features].set = notes::ibt;
      testing::internal::CaptureStderr();
      int status = edit_properties("obj", {updating}, header_of(updating), request, false) ? 0 : 1;
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(status, t.status);
      EXPECT_EQ(err, expected_err(t));
      bytes expected = t.found ? notes::with_value(b.file, b.feature_values.at(0), notes::ibt | notes::shstk,
                                                   l.big_endian)
                               : b.file;
      EXPECT_EQ(harness::read_file(path), expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, InProcess, testing::ValuesIn(notes::layouts),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What the lookup gives besides the tables -----------------------------

struct LookupCase {
  const char* name;
  harness::ElfBuilder header;
  std::uint32_t stored;
  feature_lookup expected;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

const LookupCase lookup_cases[] = {
    {"ExecutableGivesTheValueAsStored", harness::ElfBuilder().type(2), 0xa5a5a5f8, {0, 0xa5a5a5f8}},
    {"SharedObjectGivesTheValueAsStored", harness::ElfBuilder().type(3), 0x3, {0, 0x3}},
    {"BigEndianValueIsReadInItsByteOrder", harness::ElfBuilder().type(3).big_endian(), 0x01020304, {0, 0x01020304}},
    {"ThirtyTwoBitExecutable", harness::ElfBuilder().elf32().machine(3), 0x2, {0, 0x2}},
    {"ZeroIsAValue", harness::ElfBuilder().type(3), 0x0, {0, 0x0}},
    // No failure and no message: the pass would say these are no x86
    // objects, the lookup only finds no value.
    {"AnotherMachineHasNone", harness::ElfBuilder().type(3).machine(em_iamcu), 0x3, {0, std::nullopt}},
    {"RelocatableObjectHasNone", harness::ElfBuilder().type(1), 0x3, {0, std::nullopt}},
    {"CoreFileHasNone", harness::ElfBuilder().type(4), 0x3, {0, std::nullopt}},
};

class Lookup : public testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, ReadsTheValueWithoutAWord) {
  const LookupCase& c = GetParam();
  notes::NoteSegment s(c.header.is_64() ? 8 : 4, c.header.is_big(), c.header.is_64() ? 8 : 4);
  s.begin_properties().property(notes::x86_isa_1_needed, s.word(1)).x86_features(c.stored).end_properties();
  notes::Built b = notes::NoteFile(c.header).add(s).build();
  harness::ScratchDir dir;
  std::string path = dir.write("obj", b.file).string();
  looked_up seen = look_up(path);
  EXPECT_EQ(seen.lookup.status, c.expected.status);
  EXPECT_EQ(seen.lookup.value, c.expected.value);
  EXPECT_EQ(seen.err, "");
  EXPECT_FALSE(seen.written);
  EXPECT_EQ(harness::read_file(path), b.file);
}

INSTANTIATE_TEST_SUITE_P(Files, Lookup, testing::ValuesIn(lookup_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The header image says there is a table; the file, cut short since it was
// read, no longer holds it.
TEST(Lookup, TableOfAFileCutShortIsReported) {
  harness::ScratchDir dir;
  bytes full = harness::ElfBuilder().type(3).phoff(64).phnum(1).size(64 + 56).build();
  std::string path = dir.write("obj", full).string();
  run_context run;
  file reading(run, path.c_str(), file::access::read_only);
  ASSERT_TRUE(reading.is_open());
  header_image header = header_of(reading);
  std::filesystem::resize_file(path, 64);

  testing::internal::CaptureStderr();
  feature_lookup lookup = result_of(read_properties("obj", {reading}, header));
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(lookup.status, 1);
  EXPECT_EQ(lookup.value, std::nullopt);
  EXPECT_EQ(err, harness::diag("obj: Program header table runs past the end of the file\n"));
}

}  // namespace
