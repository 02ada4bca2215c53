// The usage and version texts, byte for byte, and where they go.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli/cli.h"
#include "harness.h"

using namespace hdrmend;


using namespace harness;

namespace {

// Spliced into `usage_text` twice, for the input and the output option. It has to stay above
// `usage_text`: objects of one file are initialised in order, and the text is built from this
// string at start-up.
const std::string osabi_list =
    "none|HPUX|NetBSD|Varlo|Linux|Solaris|AIX|Irix|FreeBSD|TRU64|Modesto|OpenBSD|OpenVMS|NSK|AROS|FenixOS";

// Compared whole with what the tool prints, so a changed blank fails the help tests. The test of
// the columns also relies on the last line ending in a newline.
const std::string usage_text =
    "Usage: hdrmend <option(s)> elffile(s)\n"
    " Update the ELF header of ELF files\n"
    " The options are:\n"
    "  --input-mach [none|i386|iamcu|l1om|k1om|x86_64]\n"
    "                              Set input machine type\n"
    "  --output-mach [none|i386|iamcu|l1om|k1om|x86_64]\n"
    "                              Set output machine type\n"
    "  --input-type [none|rel|exec|dyn]\n"
    "                              Set input file type\n"
    "  --output-type [none|rel|exec|dyn]\n"
    "                              Set output file type\n"
    "  --input-osabi [" + osabi_list + "]\n"
    "                              Set input OSABI\n"
    "  --output-osabi [" + osabi_list + "]\n"
    "                              Set output OSABI\n"
    "  --input-abiversion [0-255]  Set input ABIVERSION\n"
    "  --output-abiversion [0-255] Set output ABIVERSION\n"
    "  --enable-x86-feature [ibt|shstk|lam_u48|lam_u57]\n"
    "                              Enable x86 feature\n"
    "  --disable-x86-feature [ibt|shstk|lam_u48|lam_u57]\n"
    "                              Disable x86 feature\n"
    "  --x86-isa-needed [baseline|v2|v3|v4]\n"
    "                              Set the x86 ISA level needed\n"
    "  --aarch64-enable-feature [bti|pac|gcs]\n"
    "                              Enable AArch64 feature\n"
    "  --aarch64-disable-feature [bti|pac|gcs]\n"
    "                              Disable AArch64 feature\n"
    "  --show                      Show each object's ELF header, change nothing\n"
    "  -r --recursive              Walk directory operands and their objects\n"
    "  --check                     Show each object that does not already hold\n"
    "                              what the options ask, change nothing; exit\n"
    "                              status 0 all hold, 1 some do not, 2 trouble\n"
    "  --json                      Show the lines of --show and --check as JSON\n"
    "  -h --help                   Display this information\n"
    "  -v --version                Display the version number of hdrmend\n";

// The macro must expand to a string literal, since it is joined to its neighbours at compile time.
// Kept apart from `usage_text` because only the help output ends with it.
const std::string report_line = "Report bugs to <" HDRMEND_BUG_REPORT_URL ">\n";

TEST(UsageText, HelpGoesToStdoutWithTheReportAddress) {
  // `--he` is a shortened long option: no other long option in the text begins that way, so it can
  // only mean `--help`.
  for (const char* option : {"--help", "-h", "--he"}) {
    run_result r = run_tool({option});
    EXPECT_EQ(r.out, usage_text + report_line) << option;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// Run with neither options nor operands. Comparing the whole of stderr also proves that the report
// line is absent.
TEST(UsageText, UsageErrorGoesToStderrWithoutTheReportAddress) {
  run_result r = run_tool({});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, usage_text);
  EXPECT_EQ(r.status, 1);
}

TEST(UsageText, DescriptionsStartInColumn31) {
  std::size_t start = 0;
  while (start < usage_text.size()) {
    std::size_t end = usage_text.find('\n', start);
    std::string line = usage_text.substr(start, end - start);
    // Relies on the final newline: without it `end` would be npos, `end + 1` would wrap to 0 and
    // the loop would start over.
    start = end + 1;
    if (line.rfind("  ", 0) != 0) continue;
    // A continuation line begins with 30 blanks, so the gap is found at 0. A short option such as
    // `--show` has its gap at offset 8, right after its name.
    std::size_t gap = line.find("   ");
    if (gap == std::string::npos) gap = line.find("] S");  // one blank before the text
    if (gap == std::string::npos) continue;
    // Searching for a blank from `gap` first steps over the `]` when that was the match. For
    // `--output-abiversion [0-255] Set` the bracket is at 28, the blank at 29 and the text at 30.
    std::size_t text = line.find_first_not_of(' ', line.find(' ', gap));
    // Offsets count from 0, so 30 is column 31.
    EXPECT_EQ(text, 30u) << line;
  }
}

TEST(VersionText, NamesTheToolWhateverItWasStartedAs) {
  for (const char* option : {"--version", "-v"}) {
    run_result r = run_tool({option}, {.argv0 = "/usr/bin/renamed-tool"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Takes the first line with its newline. If there were no newline, npos + 1 would give a
    // length of 0 and the comparison would fail.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Varlo hdrmend (Varlo Quillkit) 2.39\n");
    // One copyright line and a three-line notice follow.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r.out;
    EXPECT_NE(r.out.find("Copyright"), std::string::npos);
  }
}

TEST(UsageText, ProgramNameIsFixed) {
  run_result r = run_tool({"-h"}, {.argv0 = "elf-renamer"});
  EXPECT_EQ(r.out, usage_text + report_line);
}

// The keyword lists the usage text writes out are the tables' own: every
// keyword listed is one the option takes, and every keyword its table
// lists is listed (aarch64, shown and accepted, is not: the text above
// holds the machine list as it has always been).
TEST(UsageText, KeywordListsAreTheTables) {
  struct listed {
    const char* option;
    keyword_table table;
  };
  const listed lists[] = {
      {"--input-mach", header_fields[field_machine].keywords},
      {"--output-mach", header_fields[field_machine].keywords},
      {"--input-type", header_fields[field_type].keywords},
      {"--output-type", header_fields[field_type].keywords},
      {"--output-osabi", header_fields[field_osabi].keywords},
      {"--enable-x86-feature", property_rows[x86_features].keywords},
      {"--disable-x86-feature", property_rows[x86_features].keywords},
      {"--x86-isa-needed", property_rows[x86_isa_needed].keywords},
  };
  for (const listed& l : lists) {
    std::string start = std::string("  ") + l.option + " [";
    std::size_t at = usage_text.find(start);
    // Must end the test here: npos plus the length of `start` would wrap to a small offset and the
    // wrong text would be read.
    ASSERT_NE(at, std::string::npos) << l.option;
    at += start.size();
    std::string list = usage_text.substr(at, usage_text.find(']', at) - at);
    std::set<std::string> in_text;
    // `<=` lets the last keyword through, as no bar follows it. For `ibt|shstk`, size 9, the bars
    // are taken at 3 and then 9, and `from` becomes 4 and then 10, which ends the loop. A stray
    // bar would yield an empty keyword.
    for (std::size_t from = 0; from <= list.size();) {
      std::size_t bar = std::min(list.find('|', from), list.size());
      in_text.insert(list.substr(from, bar - from));
      from = bar + 1;
    }
    // `shown` is a subset of `accepted`, and the text must lie between the two. A keyword that is
    // accepted but not `listed` may therefore be missing from the text without failing either
    // check.
    std::set<std::string> accepted, shown;
    for (const keyword& k : l.table) {
      accepted.insert(k.text);
      if (k.listed) shown.insert(k.text);
    }
    for (const std::string& k : in_text) EXPECT_TRUE(accepted.contains(k)) << l.option << " lists " << k;
    for (const std::string& k : shown) EXPECT_TRUE(in_text.contains(k)) << l.option << " leaves out " << k;
  }
}

}  // namespace
