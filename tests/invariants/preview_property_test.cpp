// A preview and the edit it previews agree, checked on the built tool over
// many seeded random requests and operand lists: plain executables and
// relocatable objects with feature properties, a file that is no ELF
// object, an ordinary archive and a thin archive whose members are files
// of their own, a member of the ordinary archive (nested) and one of the
// plain operands, so that one file is reached twice; some bytes damaged.
//
// In one copy of the files the preview runs (--show and the request); in
// another the edit runs, then a plain --show. The preview must print the
// edit's messages exactly, end with its status, change no byte, and print
// the plain --show's lines but those of objects the edit refused. An
// object reached twice is refused either every time or every time after
// the first; its line, where the preview prints it, is what the edit left
// at that point, which is what it leaves at the end, since the edit
// writes the same bytes again or nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"

using namespace harness;

namespace {

struct fixture {
  std::map<std::string, bytes> files;
  std::vector<std::string> operands;
};

// Bytes of the first `span` of a file that may be damaged.
struct damageable {
  std::string file;
  std::size_t start, span;
};

fixture make_fixture(std::mt19937& rng, std::vector<damageable>& places) {
  fixture f;
  auto coin = [&] { return (rng() & 1) != 0; };
  bool is64 = coin(), big = coin();
  f.files["prog"] = program_with_property(is64, big, is64 ? 62 : 3, coin() ? 2 : 3, rng() & 0xf,
                                            coin() ? std::optional<std::uint32_t>(rng() & 0xf) : std::nullopt);
  places.push_back({"prog", 0, f.files["prog"].size()});
  is64 = coin();
  f.files["rel.o"] = relocatable_with_property(is64, coin(), is64 ? 62 : 3, rng() & 0xf);
  f.files["text"] = bytes{'n', 'o', ' ', 'E', 'L', 'F', ' ', 'h', 'e', 'r', 'e', '\n'};

  std::vector<std::pair<std::string, bytes>> members = {
      {"m0.o", ElfBuilder().type(1).size(71).build()},
      {"long_member_name.o", ElfBuilder().elf32().machine(3).type(1).build()},
      {"p.o", relocatable_with_property(true, false, 62, rng() & 0xf)},
      {"ppc.o", ElfBuilder().big_endian().machine(21).type(3).size(80).build()},
      {"exe", program_with_property(false, false, 3, 2, rng() & 0xf)},
  };
  std::shuffle(members.begin(), members.end(), rng);
  bytes lib;
  append(lib, "!<arch>\n");
  std::string table = "long_member_name.o/\n";
  append(lib, member_header("//", table.size()) + table);
  std::size_t nested_header = 0;
  for (const auto& [name, data] : members) {
    std::string field = name.size() < 16 ? name + "/" : "/0";
    if (name == "p.o") nested_header = lib.size();
    append(lib, member_header(field, data.size()));
    places.push_back({"lib.a", lib.size(), std::min<std::size_t>(data.size(), 64)});
    lib.insert(lib.end(), data.begin(), data.end());
    if (data.size() % 2) lib.push_back('\n');
  }
  f.files["lib.a"] = lib;

  // A thin archive: two member files, the plain operand rel.o, and p.o of
  // lib.a by "/<name>:<header position>".
  bytes thin;
  std::string names = "lib.a/\nlib.a/\n";  // a table has more than 7 bytes
  append(thin, "!<thin>\n" + member_header("//", names.size()) + names);
  for (const std::string name : {"t1.o", "sub/t2.o", "rel.o"}) {
    if (name != "rel.o") {
      f.files[name] = coin() ? ElfBuilder().type(1).machine(coin() ? 62 : 3).build()
                             : relocatable_with_property(false, coin(), 3, rng() & 0xf);
      places.push_back({name, 0, 64});
    }
    append(thin, member_header(name + "/", f.files[name].size()));
  }
  append(thin, member_header("/0:" + std::to_string(nested_header), f.files["lib.a"].size()));
  f.files["thin.a"] = thin;

  std::vector<std::string> all = {"prog", "rel.o", "text", "lib.a", "thin.a"};
  std::shuffle(all.begin(), all.end(), rng);
  f.operands.assign(all.begin(), all.begin() + 2 + rng() % 4);
  // A file named twice.
  if (rng() % 4 == 0) f.operands.push_back(f.operands[rng() % f.operands.size()]);
  return f;
}

// Damages a few bytes where the tool reads; rel.o, which is reached both
// as a plain file and as a thin member, is left whole, so that no damage
// gives it a note the feature pass would change on one of the two ways.
void damage(fixture& f, const std::vector<damageable>& places, std::mt19937& rng) {
  static constexpr unsigned char interesting[] = {0, 1, 2, 3, 4, 5, 6, 8, 0x3e, 0x7f, 0x80, 0xc0, 0xff};
  int count = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < count; ++i) {
    const damageable& d = places[rng() % places.size()];
    std::size_t at = d.start + rng() % d.span;
    f.files[d.file][at] = rng() % 3 ? interesting[rng() % sizeof interesting] : static_cast<unsigned char>(rng());
  }
}

bool has_a_change(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a.rfind("--output-", 0) == 0 || a.find("-x86-feature") != std::string::npos;
  });
}

std::vector<std::string> make_request(std::mt19937& rng) {
  static const char* const osabis[] = {"none", "Linux", "FreeBSD"};
  static const char* const machines[] = {"x86_64", "i386", "l1om", "none"};
  static const char* const types[] = {"rel", "exec", "dyn"};
  static const char* const features[] = {"ibt", "shstk", "lam_u48", "lam_u57"};
  std::vector<std::string> args;
  auto chance = [&](unsigned in) { return rng() % in == 0; };
  if (chance(2)) args.insert(args.end(), {"--output-osabi", osabis[rng() % 3]});
  if (chance(4)) args.insert(args.end(), {"--output-mach", machines[rng() % 4]});
  if (chance(4)) args.insert(args.end(), {"--output-type", types[rng() % 3]});
  if (chance(4)) args.insert(args.end(), {"--output-abiversion", std::to_string(rng() % 3)});
  if (chance(3)) args.insert(args.end(), {"--input-type", types[rng() % 3]});
  if (chance(3)) args.insert(args.end(), {"--input-osabi", osabis[rng() % 3]});
  if (chance(5)) args.insert(args.end(), {"--input-mach", machines[rng() % 4]});
  if (chance(5)) args.insert(args.end(), {"--input-abiversion", std::to_string(rng() % 2)});
  for (const char* feature : features) {
    if (chance(4))
      args.insert(args.end(), {"--enable-x86-feature", feature});
    else if (chance(4))
      args.insert(args.end(), {"--disable-x86-feature", feature});
  }
  // A preview needs no change, only some option of an edit. Its edit is
  // compared with one that writes abiversion 0 (see below), which no
  // --input-abiversion may then see.
  if (!has_a_change(args)) {
    auto at = std::find(args.begin(), args.end(), "--input-abiversion");
    if (at != args.end()) args.erase(at, at + 2);
    if (args.empty()) args.insert(args.end(), {"--input-osabi", "none"});
  }
  return args;
}

// "abiversion N" made "abiversion 0" in every line.
std::string abiversion_zero(const std::string& lines) {
  static const std::regex abiversion(", abiversion [0-9]+");
  return std::regex_replace(lines, abiversion, ", abiversion 0");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string name_of(const std::string& line) { return line.substr(0, line.find(": ELF")); }

// The lines of the --show after the edit but those of the objects the
// edit refused: of an object reached m times and refused k times, the
// first m - k.
std::string expected_lines(const std::string& shown_after, const std::string& edit_err) {
  std::vector<std::string> shown = lines_of(shown_after);
  std::map<std::string, int> left;
  for (const std::string& line : shown) ++left[name_of(line)];
  for (const std::string& message : lines_of(edit_err))
    for (auto& [name, count] : left)
      if (message.rfind(diag(name + ": Unmatched "), 0) == 0) --count;
  std::string out;
  for (const std::string& line : shown)
    if (left[name_of(line)]-- > 0) out += line + "\n";
  return out;
}

TEST(PreviewProperty, PreviewAgreesWithTheEditFollowedByShow) {
  int with_lines = 0, with_messages = 0, refused = 0, changed = 0;
  for (unsigned round = 0; round < 250; ++round) {
    std::mt19937 rng(6007 * round + 11);
    std::vector<damageable> places;
    fixture f = make_fixture(rng, places);
    if (round % 3 != 0) damage(f, places, rng);
    std::vector<std::string> request = make_request(rng);

    ScratchDir previewed, edited;
    for (const auto& [name, content] : f.files) {
      previewed.write(name, content);
      edited.write(name, content);
    }
    std::vector<std::string> preview_args{"--show"};
    preview_args.insert(preview_args.end(), request.begin(), request.end());
    preview_args.insert(preview_args.end(), f.operands.begin(), f.operands.end());
    std::vector<std::string> show_args{"--show"};
    show_args.insert(show_args.end(), f.operands.begin(), f.operands.end());
    std::vector<std::string> edit_args = request;
    edit_args.insert(edit_args.end(), f.operands.begin(), f.operands.end());

    // A request without a change is no edit; it is compared with the edit
    // that also writes abiversion 0, which checks nothing more and leaves
    // the same lines but that field.
    bool change = has_a_change(request);
    if (!change) edit_args.insert(edit_args.begin(), {"--output-abiversion", "0"});
    run_result preview = run_tool(preview_args, {.cwd = previewed.path()});
    run_result edit = run_tool(edit_args, {.cwd = edited.path()});
    run_result after = run_tool(show_args, {.cwd = edited.path()});
    if (!change) preview.out = abiversion_zero(preview.out);

    std::string context = "round " + std::to_string(round) + ":" + harness::command_line(preview_args);
    ASSERT_EQ(preview.err, edit.err) << context;
    ASSERT_EQ(preview.status, edit.status) << context << "\n" << edit.err;
    ASSERT_EQ(preview.out, expected_lines(after.out, edit.err)) << context << "\n" << edit.err;
    for (const auto& [name, content] : f.files) {
      ASSERT_EQ(read_file(previewed / name), content) << context << ": " << name;
      if (read_file(edited / name) != content) ++changed;
    }
    with_lines += !preview.out.empty();
    with_messages += !preview.err.empty();
    refused += preview.err.find(": Unmatched ") != std::string::npos;
  }
  // The rounds cover what the comparison is about.
  EXPECT_GT(with_lines, 100);
  EXPECT_GT(with_messages, 50);
  EXPECT_GT(refused, 30);
  EXPECT_GT(changed, 100);
}

// The preview opens no file for writing, whatever the request.
TEST(PreviewProperty, OpensNoFileForWriting) {
  SKIP_WHEN_SANITIZED();
  int shown = 0;
  for (unsigned round = 0; round < 30; ++round) {
    std::mt19937 rng(7411 * round + 5);
    std::vector<damageable> places;
    fixture f = make_fixture(rng, places);
    std::vector<std::string> args{"--show"};
    for (const std::string& a : make_request(rng)) args.push_back(a);
    args.insert(args.end(), f.operands.begin(), f.operands.end());

    ScratchDir dir;
    for (const auto& [name, content] : f.files) dir.write(name, content);
    harness::logged_run r = harness::run_logging_opens(args, dir);
    EXPECT_EQ(r.opens, "") << "round " << round << ":" << harness::command_line(args);
    shown += !r.result.out.empty();
  }
  EXPECT_GT(shown, 10);
}

}  // namespace
