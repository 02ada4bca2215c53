// The promise users care about most, checked on the built tool over many
// seeded random damages of valid files: after a run no file has changed its
// size; the only bytes that differ are bytes 7, 8 and 16 to 19 at the start
// of an object for which no failure was reported (each holding the value
// asked for), and in a plain file the 4-byte x86 feature values inside a
// PT_NOTE or PT_GNU_PROPERTY segment (the loader's copy and one kept in
// step with it) when the feature pass reported nothing; and no file other
// than the operands and the member files they name is opened for writing.
//
// Each round builds a plain executable with a feature property (in some
// rounds a second copy behind PT_GNU_PROPERTY), an ordinary
// archive and a thin archive with its member files, damages some of their
// bytes (the ELF headers, program headers and notes, where the tool looks),
// picks a random request, and runs the tool on all three operands.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "changed_bytes.h"
#include "fixtures.h"
#include "harness.h"

using namespace harness;

namespace {

// One object the run may edit: where its bytes are and how messages name it.
struct object_place {
  std::string file;     // the file that holds it
  std::size_t start;    // its first byte in that file
  std::size_t size;     // its bytes
  std::string display;  // the name messages give it
  bool plain;           // a plain operand, which also gets the feature pass
};

struct fixture {
  std::map<std::string, bytes> files;
  std::vector<std::string> operands;
  std::vector<object_place> objects;
};

fixture make_fixture(std::mt19937& rng) {
  fixture f;
  auto coin = [&] { return (rng() & 1) != 0; };
  bool is64 = coin(), big = coin();
  std::uint16_t machine = is64 ? 62 : 3;
  f.files["prog"] = program_with_property(is64, big, machine, coin() ? 2 : 3, rng() & 0xf,
                                            coin() ? std::optional<std::uint32_t>(rng() & 0xf) : std::nullopt);
  f.objects.push_back({"prog", 0, f.files["prog"].size(), "prog", true});

  // An ordinary archive: a symbol index, a long-name table and three members.
  std::vector<std::pair<std::string, bytes>> members = {
      {"m0.o", ElfBuilder().type(1).size(71).build()},
      {"long_member_name.o", ElfBuilder().elf32().machine(3).type(1).build()},
      {"m2.o", ElfBuilder().big_endian().machine(21).type(1).size(80).build()},
  };
  auto lib = ar_writer::builder<bytes>::ordinary().member("/", std::string(4, '\0')).name_table("long_member_name.o/\n");
  for (const auto& [name, data] : members) {
    lib.member(name.size() < 16 ? name + "/" : "/0", data);
    f.objects.push_back({"lib.a", lib.data_offset(f.objects.size() + 1), data.size(), "lib.a(" + name + ")", false});
  }
  f.files["lib.a"] = lib.build();

  // A thin archive naming two member files.
  auto thin = ar_writer::builder<bytes>::thin();
  for (const std::string name : {"t1.o", "sub/t2.o"}) {
    bytes data = ElfBuilder().type(1).machine(coin() ? 62 : 3).build();
    f.files[name] = data;
    thin.header(name + "/", std::to_string(data.size()));
    f.objects.push_back({name, 0, data.size(), "thin.a[" + name + "]", false});
  }
  f.files["thin.a"] = thin.build();
  f.operands = {"prog", "lib.a", "thin.a"};
  return f;
}

// Damages a few bytes where the tool reads: the objects' headers, and the
// program header and note of the plain file.
void damage(fixture& f, std::mt19937& rng) {
  static constexpr unsigned char interesting[] = {0, 1, 2, 3, 4, 5, 6, 8, 0x3e, 0x7f, 0x80, 0xc0, 0xff};
  int count = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < count; ++i) {
    const object_place& o = f.objects[rng() % f.objects.size()];
    std::size_t span = o.plain ? o.size : std::min<std::size_t>(o.size, 64);
    std::size_t at = o.start + rng() % span;
    unsigned char value = rng() % 3 ? interesting[rng() % sizeof interesting] : static_cast<unsigned char>(rng());
    f.files[o.file][at] = value;
  }
}

struct request {
  std::vector<std::string> args;
  int osabi = -1, abiversion = -1, type = -1, machine = -1;
  std::uint32_t on = 0, off = 0;
};

request make_request(std::mt19937& rng) {
  struct keyword {
    const char* text;
    int value;
  };
  static constexpr keyword osabis[] = {{"none", 0}, {"Linux", 3}, {"FreeBSD", 9}, {"FenixOS", 16}};
  static constexpr keyword machines[] = {{"x86_64", 62}, {"i386", 3}, {"iamcu", 6}, {"l1om", 180}, {"none", 0}};
  static constexpr keyword types[] = {{"rel", 1}, {"exec", 2}, {"dyn", 3}};
  static constexpr keyword features[] = {{"ibt", 1}, {"shstk", 2}, {"lam_u48", 4}, {"lam_u57", 8}};
  request r;
  auto chance = [&](unsigned in) { return rng() % in == 0; };
  if (chance(2)) {
    const keyword& k = osabis[rng() % 4];
    r.args.insert(r.args.end(), {"--output-osabi", k.text});
    r.osabi = k.value;
  }
  if (chance(3)) {
    const keyword& k = machines[rng() % 5];
    r.args.insert(r.args.end(), {"--output-mach", k.text});
    r.machine = k.value;
  }
  if (chance(3)) {
    const keyword& k = types[rng() % 3];
    r.args.insert(r.args.end(), {"--output-type", k.text});
    r.type = k.value;
  }
  if (chance(3)) {
    r.abiversion = static_cast<int>(rng() % 256);
    r.args.insert(r.args.end(), {"--output-abiversion", std::to_string(r.abiversion)});
  }
  if (chance(4)) r.args.insert(r.args.end(), {"--input-type", types[rng() % 3].text});
  if (chance(4)) r.args.insert(r.args.end(), {"--input-osabi", osabis[rng() % 4].text});
  if (chance(6)) r.args.insert(r.args.end(), {"--input-mach", machines[rng() % 5].text});
  for (const keyword& k : features) {
    if (chance(3)) {
      r.args.insert(r.args.end(), {"--enable-x86-feature", k.text});
      r.on |= static_cast<std::uint32_t>(k.value);
      r.off &= ~static_cast<std::uint32_t>(k.value);
    } else if (chance(3)) {
      r.args.insert(r.args.end(), {"--disable-x86-feature", k.text});
      r.off |= static_cast<std::uint32_t>(k.value);
      r.on &= ~static_cast<std::uint32_t>(k.value);
    }
  }
  if (r.osabi == -1 && r.machine == -1 && r.type == -1 && r.abiversion == -1 && r.on == 0 && r.off == 0) {
    r.args.insert(r.args.end(), {"--output-osabi", "Linux"});
    r.osabi = 3;
  }
  return r;
}

bool reported(const std::string& err, const std::string& display, std::initializer_list<const char*> texts) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    std::string prefix = diag(display + ": ");
    if (line.rfind(prefix, 0) != 0) continue;
    for (const char* t : texts)
      if (line.compare(prefix.size(), std::string(t).size(), t) == 0) return true;
  }
  return false;
}

bool header_failed(const std::string& err, const std::string& display) {
  return reported(err, display, {"Failed to read ELF header", "Failed to seek to ELF header", "Unsupported EI_VERSION",
                                 "Unmatched ", "Failed to update ELF header"});
}

bool features_failed(const std::string& err, const std::string& display) {
  return reported(err, display, {"Invalid PT_NOTE segment", "Invalid PT_GNU_PROPERTY segment",
                                 "PT_GNU_PROPERTY lacks the property", "No PT_GNU_PROPERTY segment",
                                 "stat () failed", "Failed to read x86 feature property",
                                 "Failed to update x86 feature property", "Not an i386 nor x86-64 ELF file"});
}

changed_bytes::request checked_request(const request& r) {
  changed_bytes::request c;
  if (r.osabi != -1) c.osabi = static_cast<std::uint8_t>(r.osabi);
  if (r.abiversion != -1) c.abiversion = static_cast<std::uint8_t>(r.abiversion);
  if (r.type != -1) c.type = static_cast<std::uint16_t>(r.type);
  if (r.machine != -1) c.machine = static_cast<std::uint16_t>(r.machine);
  c.features_on = r.on;
  c.features_off = r.off;
  return c;
}

// Every changed byte of every file, checked against what the run may
// change: the objects whose header no message failed, and the plain file's
// feature value when no message failed its feature pass.
std::string check_files(const fixture& f, const std::map<std::string, bytes>& after, const request& r,
                        const std::string& err) {
  std::ostringstream problems;
  for (const auto& [name, before] : f.files) {
    std::vector<changed_bytes::object> accepted;
    bool feature_pass = false;
    for (const object_place& o : f.objects) {
      if (o.file != name || header_failed(err, o.display)) continue;
      accepted.push_back({o.start, o.start + o.size});
      if (o.plain && !features_failed(err, o.display)) feature_pass = true;
    }
    std::string problem = changed_bytes::check_file(before, after.at(name), accepted, feature_pass, checked_request(r));
    if (!problem.empty()) problems << name << ": " << problem << "\n";
  }
  return problems.str();
}

// Diagnostics that fail their file: all but the one the feature pass gives
// for another machine.
int failures(const std::string& err) {
  std::istringstream lines(err);
  int count = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.find("Not an i386 nor x86-64 ELF file") == std::string::npos) ++count;
  return count;
}

// The checker itself, on a program whose PT_NOTE copy holds shstk (2) and
// whose PT_GNU_PROPERTY copy, at bytes of its own, holds nothing, edited
// to set ibt (1): the values lie at 200 and 232.
TEST(ChangedBytesChecker, AllowsEveryCopyOfAValueInStepAndNothingElse) {
  const bytes before = program_with_property(true, false, 62, 3, 2, 0);
  ASSERT_EQ(get(before, 200 - 8, 4, false), feature_1_and);
  ASSERT_EQ(get(before, 232 - 8, 4, false), feature_1_and);
  changed_bytes::request r;
  r.features_on = 1;
  struct written {
    const char* name;
    std::vector<std::pair<std::size_t, std::uint32_t>> values;
    bool allowed;
  };
  const written cases[] = {
      {"BothCopiesTakeTheLoadersNewValue", {{200, 1}, {232, 1}}, true},
      {"OnlyTheLoadersCopy", {{232, 1}}, true},
      {"OnlyThePtNoteCopyUpdatedOnItsOwn", {{200, 3}}, true},
      {"CopiesLeftApart", {{200, 3}, {232, 1}}, false},
      {"AValueNoCopyLeadsTo", {{200, 5}}, false},
      {"ABitTheRequestDoesNotName", {{232, 2}}, false},
      {"TheProgramHeaderTable", {{100, 1}}, false},
      {"TheElfHeader", {{24, 1}}, false},
  };
  for (const written& c : cases) {
    SCOPED_TRACE(c.name);
    bytes after = before;
    for (const auto& [at, value] : c.values) put(after, at, value, 4, false);
    EXPECT_EQ(changed_bytes::check_file(before, after, {{0, before.size()}}, true, r).empty(), c.allowed);
  }
}

TEST(ChangedBytes, OnlyNamedBytesOfAcceptedObjectsChange) {
  // How often the run changed a plain file, an archive and a thin member,
  // so that the test cannot pass by changing nothing.
  std::map<std::string, int> changed;
  for (unsigned round = 0; round < 150; ++round) {
    std::mt19937 rng(7919 * round + 1);
    fixture f = make_fixture(rng);
    if (round % 5 != 0) damage(f, rng);  // every fifth round on undamaged files
    request r = make_request(rng);

    ScratchDir dir;
    for (const auto& [name, content] : f.files) dir.write(name, content);
    std::vector<std::string> args = r.args;
    args.insert(args.end(), f.operands.begin(), f.operands.end());
    run_result result = run_tool(args, {.cwd = dir.path()});

    std::map<std::string, bytes> after;
    for (const auto& [name, content] : f.files) after[name] = read_file(dir / name);
    for (const auto& [name, content] : f.files)
      if (after[name] != content) ++changed[name];
    std::string problems = check_files(f, after, r, result.err);
    ASSERT_EQ(problems, "") << "round " << round << ":" << harness::command_line(args) << "\n" << result.err;
    ASSERT_EQ(result.status, failures(result.err) > 0 ? 1 : 0) << "round " << round << ":" << harness::command_line(args) << "\n"
                                                             << result.err;
  }
  for (const std::string name : {"prog", "lib.a", "t1.o"}) EXPECT_GT(changed[name], 15) << name;
}

TEST(ChangedBytes, NoFileButOperandsAndMembersIsOpenedForWriting) {
  SKIP_WHEN_SANITIZED();
  const std::set<std::string> writable = {"prog", "lib.a", "thin.a", "t1.o", "sub/t2.o"};
  for (unsigned round = 0; round < 40; ++round) {
    std::mt19937 rng(104729 * round + 3);
    fixture f = make_fixture(rng);
    damage(f, rng);
    request r = make_request(rng);

    ScratchDir dir;
    for (const auto& [name, content] : f.files) dir.write(name, content);
    std::vector<std::string> args = r.args;
    args.insert(args.end(), f.operands.begin(), f.operands.end());
    std::string opens = harness::run_logging_opens(args, dir).opens;
    std::istringstream lines(opens);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      std::string path = line.substr(line.find(' ') + 1);
      EXPECT_TRUE(writable.count(path)) << "round " << round << ": opened for writing: " << line;
    }
    EXPECT_GE(count, 3u) << "round " << round << ": the log holds no operand:\n" << opens;
  }
}

}  // namespace
