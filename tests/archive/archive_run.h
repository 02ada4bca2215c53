// A test fixture for runs of the built tool on archives: the files a run
// may touch, each with the offsets it is expected to change, and a check
// that every file changed at exactly those offsets and nowhere else.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ar_builder.h"
#include "harness.h"

namespace artest {

class ArchiveRun : public testing::Test {
 protected:
  // Writes `content` as `name` (relative to the scratch directory) and
  // expects the run to change exactly `changed`.
  std::filesystem::path add(const std::string& name, const bytes& content, std::vector<std::size_t> changed = {}) {
    auto path = dir.write(name, content);
    files.push_back({name, content, std::move(changed)});
    return path;
  }
  // An ELF member file whose EI_OSABI byte the run should set.
  void add_object(const std::string& name, std::size_t size = 64) { add(name, elf_member(size), {7}); }

  // Runs the tool in the scratch directory, so operands and display names
  // stay short.
  harness::run_result run(std::vector<std::string> args) {
    harness::run_options options;
    options.cwd = dir.path();
    return harness::run_tool(args, options);
  }
  harness::run_result run_osabi(const std::string& operand) { return run({"--output-osabi", "FreeBSD", operand}); }

  void expect_result(const harness::run_result& r, const std::vector<std::string>& errors, int status) {
    EXPECT_EQ(r.err, diags(errors));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, status);
  }

  // Every file changed at exactly its offsets; with `osabi_edits`, each of
  // them now holds the FreeBSD EI_OSABI value.
  void expect_files(bool osabi_edits = true) {
    for (const auto& f : files) {
      bytes after = harness::read_file(dir / f.name);
      EXPECT_EQ(harness::changed_offsets(f.before, after), f.changed) << f.name;
      for (std::size_t offset : f.changed) {
        if (osabi_edits && offset < after.size()) {
          EXPECT_EQ(after[offset], freebsd) << f.name << " at " << offset;
        }
      }
    }
  }

  struct file_record {
    std::string name;
    bytes before;
    std::vector<std::size_t> changed;
  };

  harness::ScratchDir dir;
  std::vector<file_record> files;
};

}  // namespace artest
