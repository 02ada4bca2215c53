// The pass reads only the program-header table and the notes: on a sparse
// file of 1 GiB whose notes lie at its start the edit changes the one value,
// and the file gains no more than the page it changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "note_builder.h"

namespace {

using harness::bytes;

bytes read_range(const std::filesystem::path& p, std::uint64_t offset, std::size_t length) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  bytes b(length);
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(length));
  EXPECT_TRUE(in) << "cannot read " << length << " bytes at " << offset;
  return b;
}

std::uint64_t allocated_bytes(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

TEST(LargeFile, OneGibibyteFileIsEditedInPlace) {
  constexpr std::uint64_t size = std::uint64_t{1} << 30;
  notes::NoteSegment s(8, false, 8);
  s.begin_properties().property(notes::x86_isa_1_needed, s.word(1)).x86_features(notes::shstk).end_properties();
  notes::Built b = notes::NoteFile(harness::ElfBuilder().type(3)).add(s).build();
  harness::ScratchDir dir;
  std::filesystem::path file = dir.write("big.so", b.file);
  std::filesystem::resize_file(file, size);
  std::uint64_t allocated_before = allocated_bytes(file);

  harness::run_result r = harness::run_tool({"--enable-x86-feature", "ibt", file.string()});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(std::filesystem::file_size(file), size);
  bytes expected = notes::with_value(b.file, b.feature_values[0], notes::ibt | notes::shstk, false);
  EXPECT_EQ(read_range(file, 0, expected.size()), expected);
  EXPECT_EQ(read_range(file, size - 4096, 4096), bytes(4096, 0));
  EXPECT_LE(allocated_bytes(file), allocated_before + 4096);
}

}  // namespace
