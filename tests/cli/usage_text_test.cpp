// The usage and version texts, byte for byte, and where they go.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

using namespace harness;

namespace {

const std::string osabi_list =
    "none|HPUX|NetBSD|Varlo|Linux|Solaris|AIX|Irix|FreeBSD|TRU64|Modesto|OpenBSD|OpenVMS|NSK|AROS|FenixOS";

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
    "  --show                      Show each object's ELF header, change nothing\n"
    "  -r --recursive              Walk directory operands and their objects\n"
    "  -h --help                   Display this information\n"
    "  -v --version                Display the version number of hdrmend\n";

const std::string report_line = "Report bugs to <" HDRMEND_BUG_REPORT_URL ">\n";

TEST(UsageText, HelpGoesToStdoutWithTheReportAddress) {
  for (const char* option : {"--help", "-h", "--he"}) {
    run_result r = run_tool({option});
    EXPECT_EQ(r.out, usage_text + report_line) << option;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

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
    start = end + 1;
    if (line.rfind("  ", 0) != 0) continue;
    std::size_t gap = line.find("   ");
    if (gap == std::string::npos) gap = line.find("] S");  // one blank before the text
    if (gap == std::string::npos) continue;
    std::size_t text = line.find_first_not_of(' ', line.find(' ', gap));
    EXPECT_EQ(text, 30u) << line;
  }
}

TEST(VersionText, NamesTheToolWhateverItWasStartedAs) {
  for (const char* option : {"--version", "-v"}) {
    run_result r = run_tool({option}, {.argv0 = "/usr/bin/renamed-tool"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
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

}  // namespace
