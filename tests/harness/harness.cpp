/*
 * Runs the tool under test as a child process and reports its exit status, its output and, where
 * wanted, the system calls it made or the files it opened for writing. The ways of running the
 * tool all end in run_program, which prepares arguments and environment, forks, and drains both
 * output pipes before it reaps the child. The tracing variants put strace in front and parse its
 * log afterwards. The rest prepares and compares what those runs work on: ELF headers, scratch
 * directories, a small tmpfs to fill, and lists of changed byte offsets.
 */
#include "harness.h"

#include "elf_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <stdexcept>

namespace fs = std::filesystem;

namespace harness {

void put(bytes& b, std::size_t offset, std::uint64_t value, int width, bool big_endian) {
  elf_writer::put(b, offset, value, width, big_endian);
}

// Each byte is shifted to its place by its distance from the least significant end. Big-endian
// bytes 12 34 (hex) of width 2 get shifts 8 and 0, giving 0x1234; little-endian gives 0x3412.
// Reading past the end throws, through at(), and width must not exceed 8.
std::uint64_t get(const bytes& b, std::size_t offset, int width, bool big_endian) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    int shift = 8 * (big_endian ? width - 1 - i : i);
    v |= static_cast<std::uint64_t>(b.at(offset + static_cast<std::size_t>(i))) << shift;
  }
  return v;
}

void append(bytes& b, const std::string& text) { b.insert(b.end(), text.begin(), text.end()); }

// Writes an ELF header alone, each field at its fixed offset in the chosen byte order. No program
// headers are written, even where phoff_ and phnum_ announce some.
bytes ElfBuilder::build() const {
  bytes b(header_size(), 0);
  b[0] = 0x7f; b[1] = 'E'; b[2] = 'L'; b[3] = 'F';
  b[4] = class_; b[5] = data_; b[6] = version_; b[7] = osabi_; b[8] = abiversion_;
  bool big = is_big();
  put(b, 16, type_, 2, big);
  put(b, 18, machine_, 2, big);
  // e_version stays 1 whatever version_ puts into the identification byte b[6].
  put(b, 20, 1, 4, big);
  if (is_64()) {
    put(b, 24, 0x401000, 8, big);                  // e_entry
    put(b, 32, phoff_, 8, big);                    // e_phoff
    put(b, 52, 64, 2, big);                        // e_ehsize
    put(b, 54, 56, 2, big);                        // e_phentsize
    put(b, 56, phnum_, 2, big);
  } else {
    // Entry point and table offsets take 4 bytes instead of 8 here, so the later fields move up:
    // e_phoff is at 28, e_phnum at 44.
    put(b, 24, 0x8048000, 4, big);
    put(b, 28, phoff_, 4, big);
    put(b, 40, 52, 2, big);
    put(b, 42, 32, 2, big);
    put(b, 44, phnum_, 2, big);
  }
  // The filler depends on the offset, so a shifted or overwritten byte tends to show: offset 64
  // holds 0xa5 ^ 0x40 = 0xe5. A size_ below the header size adds nothing and cuts nothing off.
  for (std::size_t i = b.size(); i < size_; ++i) b.push_back(static_cast<unsigned char>(0xa5 ^ i));
  return b;
}

ScratchDir::ScratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "hdrmend-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the string must be writable, and holds the real name
  // only after the call.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Tests take write permission away from some files; give it back so
  // that the directory can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    // Changing permissions follows a symbolic link, which could alter a file outside the
    // directory.
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // Errors end up in ec and are dropped, since a destructor must not throw.
  fs::remove_all(path_, ec);
}

fs::path ScratchDir::write(const std::string& name, const bytes& content) const {
  fs::path p = path_ / name;
  // Lets a name such as "a/b" create its folder on the way.
  fs::create_directories(p.parent_path());
  write_file(p, content);
  return p;
}

fs::path ScratchDir::write(const std::string& name, const std::string& content) const {
  return write(name, bytes(content.begin(), content.end()));
}

bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const bytes& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string tool_path() { return HDRMEND_BINARY; }
std::string fault_library_path() { return HDRMEND_FAULT_LIB; }

namespace {

// Reads both pipes together, because a child blocked on a full stderr pipe would never finish the
// stdout that a one-by-one reader waits for. It returns when both have reached end of file, so the
// caller must have closed its own write ends first.
void drain(int out_fd, int err_fd, run_result& r) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      // After a hangup, read still delivers what is left in the pipe, and only then returns 0.
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe is no longer watched while the
        // other goes on.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// The user and group that as_nobody runs the tool as.
constexpr uid_t nobody_id = 65534;

// Whether the user nobody may run or read `path`: every directory above
// it searchable by nobody, and the file itself readable and executable.
// Asked in a child that has become nobody, so that the kernel judges it.
bool nobody_reaches(const std::string& path) {
  // A failed fork counts as "not reached", which makes the caller try a copy.
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The user id goes last: once it is given up, the process may no longer change its groups.
    if (setgroups(0, nullptr) != 0 || setgid(nobody_id) != 0 || setuid(nobody_id) != 0) _exit(1);
    _exit(access(path.c_str(), R_OK | X_OK) == 0 ? 0 : 1);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

// Copies of the programs and preloaded libraries that a run as nobody
// needs, for a build tree nobody cannot enter (a checkout under /root,
// mode 0700): one folder in the temporary directory, made on the first
// such run and removed when the test program ends.
class copies_for_nobody {
 public:
  ~copies_for_nobody() {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  // `path` itself when nobody reaches it, else its copy (either asked
  // once); throws, naming the reason, when no copy nobody reaches can be
  // made.
  std::string reachable(const std::string& path) {
    if (auto found = copies_.find(path); found != copies_.end()) return found->second;
    if (nobody_reaches(path)) return copies_.emplace(path, path).first->second;
    if (folder_.empty()) {
      std::string tmpl = (fs::temp_directory_path() / "hdrmend-nobody-XXXXXX").string();
      if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("as_nobody: mkdtemp failed");
      folder_ = tmpl;
      // mkdtemp makes the folder with mode 0700. Search permission is enough for nobody to reach a
      // known path in it, without listing it.
      fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    // The numbered folder keeps the file's own name while separating equal names: with two paths
    // already known, the next copy goes into "2/".
    fs::path copy = folder_ / std::to_string(copies_.size()) / fs::path(path).filename();
    fs::create_directories(copy.parent_path());
    fs::permissions(copy.parent_path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // An attempt that threw leaves its copy behind but no map entry, so the next attempt can meet
    // the same number again.
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // Checked again because the folder's own parents may still shut nobody out.
    if (!nobody_reaches(copy))
      throw std::runtime_error("as_nobody: the user nobody can reach neither " + path + " nor a copy in " +
                               folder_.string() + " (is the temporary directory searchable by every user?)");
    copies_.emplace(path, copy.string());
    return copy.string();
  }

 private:
  fs::path folder_;
  std::map<std::string, std::string> copies_;
};

// What a run with `options` runs for `path`: its copy that nobody
// reaches in a run as nobody by root, else `path` itself.
std::string runnable(const std::string& path, const run_options& options) {
  static copies_for_nobody copies;
  return options.as_nobody && geteuid() == 0 ? copies.reachable(path) : path;
}

}  // namespace

// Everything that allocates or may throw is prepared before the fork, so the child only makes
// system calls on finished arrays. The child's own failures show as status 125 (could not become
// nobody), 126 (chdir) or 127 (exec).
run_result run_program(const std::vector<std::string>& argv, const run_options& options) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");

  // The extra settings replace inherited ones of the same name.
  auto overridden = [&](const char* inherited) {
    // An inherited LD_PRELOAD is dropped even when this run preloads nothing.
    if (std::strncmp(inherited, "LD_PRELOAD=", 11) == 0) return true;
    for (const auto& e : options.env) {
      std::size_t eq = e.find('=');
      // The comparison includes the '=', so "HOME=/x" replaces HOME but leaves HOMEDIR alone.
      // Entries must have the form NAME=value.
      if (std::strncmp(inherited, e.c_str(), eq + 1) == 0) return true;
    }
    return false;
  };
  // A run as nobody runs what nobody can reach.
  bool drops_to_nobody = options.as_nobody && geteuid() == 0;
  std::vector<std::string> preload = options.preload;
  for (std::string& library : preload) library = runnable(library, options);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e)
    if (!overridden(*e)) env_strings.emplace_back(*e);
  for (const auto& e : options.env) env_strings.push_back(e);
  if (!preload.empty()) {
    std::string value = "LD_PRELOAD=";
    for (std::size_t i = 0; i < preload.size(); ++i) value += (i ? ":" : "") + preload[i];
    env_strings.push_back(value);
  }
  std::vector<char*> envp;
  // These pointers lead into env_strings, which must not change from here until the exec.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = argv;
  // Taken before argv0 replaces args[0], which changes only the name the program sees. An empty
  // argv throws here.
  std::string program = runnable(args.at(0), options);
  if (!options.argv0.empty()) args[0] = options.argv0;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // With descriptor 0 closed in the parent, open itself returns 0, which must then stay open.
    if (devnull > 0) close(devnull);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]); close(out_pipe[1]); close(err_pipe[0]); close(err_pipe[1]);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // Comes after the dup2 calls, so a test can also take away descriptors 0, 1 or 2.
    for (int fd : options.closed) close(fd);
    // SIGXFSZ as a fresh shell has it, deadly: the tool itself must make
    // a file-size limit a failed write instead.
    signal(SIGXFSZ, SIG_DFL);
    if (options.file_size_limit >= 0) {
      rlimit lim{static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    // Follows chdir, so the working directory is entered with root's rights.
    if (drops_to_nobody && (setgroups(0, nullptr) != 0 || setgid(nobody_id) != 0 || setuid(nobody_id) != 0))
      _exit(125);
    execve(program.c_str(), cargs.data(), envp.data());
    // _exit skips static destructors, so a failed child does not remove the parent's copies for
    // nobody or flush its buffered output.
    _exit(127);
  }
  // While the parent held a write end, drain would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  run_result r;
  // Draining comes before waiting, since a child stuck on a full pipe would never exit.
  drain(out_pipe[0], err_pipe[0], r);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported as a shell does: signal 9 gives 137.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

run_result run_tool(const std::vector<std::string>& args, const run_options& options) {
  std::vector<std::string> argv{tool_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

bool have_strace() { return access("/usr/bin/strace", X_OK) == 0; }

// Records the chosen calls made on one descriptor, from the tool's opening of `path` for reading
// and writing until its close. With openat returning 3, a following "pwrite64(3, ...) = 4" is kept
// as pwrite64 with result 4, and close(3) ends the list.
traced_run trace_tool(const std::vector<std::string>& args, const ScratchDir& dir, const std::string& path,
                      const std::string& calls) {
  const fs::path log = dir / "strace.log";
  std::vector<std::string> argv{"/usr/bin/strace", "-o", log.string(), "-e", "trace=openat,close," + calls,
                                tool_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  traced_run run;
  // Leak detection is turned off because LeakSanitizer does not work under ptrace, which strace
  // uses.
  run.result = run_program(argv, {.cwd = dir.path(), .env = {"ASAN_OPTIONS=detect_leaks=0"}});

  std::ifstream in(log);
  // `path` must be spelled as the tool passes it, and is read as part of the regular expression. A
  // failed open returns -1 and does not match.
  const std::regex open_re("^openat\\(AT_FDCWD, \"" + path + "\", O_RDWR[^)]*\\)\\s+= (\\d+)");
  const std::regex call_re("^(\\w+)\\((\\d+)[,)].*\\s= (-?\\d+)");
  std::string line, fd;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, open_re)) {
      fd = m[1];
    } else if (!fd.empty() && std::regex_search(line, m, call_re) && m[2] == fd) {
      if (m[1] == "close") break;
      run.calls.push_back({m[1], std::stol(m[3])});
    }
  }
  fs::remove(log);
  return run;
}

// Records the chosen calls of the entire run, whatever descriptor they use. options.cwd must be
// set, as the log is written there.
traced_run trace_whole_run(const std::vector<std::string>& args, const run_options& options,
                           const std::string& calls) {
  const fs::path log = options.cwd / "strace.log";
  std::vector<std::string> argv{"/usr/bin/strace", "-o", log.string(), "-e", "trace=" + calls};
  // strace's -E hands the settings to the tool alone; strace itself runs without them and without
  // the preloaded libraries.
  for (const std::string& e : options.env) argv.insert(argv.end(), {"-E", e});
  std::string preload;
  for (const std::string& p : options.preload) preload += (preload.empty() ? "" : ":") + runnable(p, options);
  if (!preload.empty()) argv.insert(argv.end(), {"-E", "LD_PRELOAD=" + preload});
  argv.push_back(runnable(tool_path(), options));
  argv.insert(argv.end(), args.begin(), args.end());
  // The remaining options, such as cwd and as_nobody, apply to strace, and the tool inherits their
  // effect.
  run_options for_strace = options;
  for_strace.env = {"ASAN_OPTIONS=detect_leaks=0"};
  for_strace.preload.clear();
  traced_run run;
  run.result = run_program(argv, for_strace);

  std::ifstream in(log);
  // Lines without a numeric result, such as "exit_group(0) = ?", are left out.
  const std::regex call_re("^(\\w+)\\(.*\\s= (-?\\d+)");
  std::string line;
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, call_re)) run.calls.push_back({m[1], std::stol(m[2])});
  in.close();
  fs::remove(log);
  return run;
}

// Failure does not throw: mounted_ stays false and why_ holds the reason.
TmpfsMount::TmpfsMount(const fs::path& where, const char* options) : where_(where) {
  if (geteuid() != 0) {
    why_ = "mounting a tmpfs needs root";
    return;
  }
  // The new namespace holds for the rest of the process. Making "/" private keeps the mount from
  // spreading back to the system's namespace.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why_ = std::string("no private mount namespace: ") + std::strerror(errno);
    return;
  }
  fs::create_directory(where_);
  mounted_ = mount("hdrmend-test", where_.c_str(), "tmpfs", 0, options) == 0;
  if (!mounted_) why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
}

TmpfsMount::~TmpfsMount() {
  // Detaching works even while files on the mount are still open.
  if (mounted_) umount2(where_.c_str(), MNT_DETACH);
}

// Flushes each 4096-byte chunk so that a full file system is noticed at once; the first failed
// write ends the loop. Meant for a file system of limited size, as nothing else stops it.
void fill_file_system(const fs::path& p) {
  std::ofstream out(p, std::ios::binary);
  const std::string chunk(4096, 'f');
  while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
  }
}

// Counts the blocks open to unprivileged users; a failed query gives the largest 64-bit value.
std::uint64_t free_blocks(const fs::path& p) {
  struct statvfs st;
  return statvfs(p.c_str(), &st) == 0 ? st.f_bavail : ~std::uint64_t{0};
}

std::vector<std::size_t> changed_offsets(const bytes& before, const bytes& after) {
  std::vector<std::size_t> out;
  // SIZE_MAX alone stands for differing lengths, so it cannot be mistaken for the empty list of
  // equal contents.
  if (before.size() != after.size()) return {SIZE_MAX};
  for (std::size_t i = 0; i < before.size(); ++i)
    if (before[i] != after[i]) out.push_back(i);
  return out;
}

std::vector<std::size_t> offset_range(std::size_t first, std::size_t count) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

std::vector<std::size_t> offsets(std::initializer_list<std::size_t> list) { return list; }

logged_run run_logging_opens(const std::vector<std::string>& args, const ScratchDir& dir) {
  // The log lies beside the directory, so that it is no file of the run.
  std::filesystem::path log = dir.path().parent_path() / (dir.path().filename().string() + ".opens");
  logged_run run;
  run.result = run_tool(args, {.cwd = dir.path(), .env = {"HDRMEND_OPEN_LOG=" + log.string()},
                               .preload = {fault_library_path()}});
  // A run that opened nothing for writing may leave no log, and opens then stays empty.
  if (std::filesystem::exists(log)) {
    bytes text = read_file(log);
    run.opens.assign(text.begin(), text.end());
    std::filesystem::remove(log);
  }
  return run;
}

std::string command_line(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += " " + a;
  return out;
}

}  // namespace harness
