// --recursive: the walk of a directory operand.
//
// The walk reads a directory whole, sorts its names by their bytes and
// then goes through them in that order, descending into each directory
// where its name comes: the names printed come out in the same order on
// every run. It keeps its place in an explicit stack of the directories it
// is in, each with the names still to visit, so no tree is too deep for
// the process stack.
//
// Every directory and file below the operand is opened by its name in the
// directory it was found in (openat), with O_NOFOLLOW, and judged by the
// status of the descriptor that open gave: no path is rebuilt from the
// operand and opened again, so a directory swapped for a symbolic link
// while the walk is in it cannot lead the walk out of the tree. A symbolic
// link found in a directory is passed over, as are devices, FIFOs and
// sockets, and an entry that is gone, or has become a link or a file of
// another kind, by the time the walk opens it.
//
// A regular file is opened for reading and its first bytes are read: one
// that starts with an ELF object's or an archive's magic goes on to the
// run's action on the same descriptor (an edit opens it again, for update,
// in the same directory, and goes on only when that is the same file);
// anything else (a linker script, text, data) is passed over without a
// message. A file that cannot be opened is reported: it may be an object.
// A thin archive found so opens its members and nested archives relative
// to the descriptor of the directory it was found in, which the walk holds
// while the action runs, not by a path rebuilt from the operand.
//
// The descriptors it holds: the operand's directory, the one it is in and
// the one above it, and at most most_open_directories in all. When more
// are open, it lets go of those above that the depth d it is at does not
// keep: d with its lowest one bit cleared, that with its next one cleared,
// and so on, down to the operand (one for each one bit of d). Coming back
// to a directory it let go, it opens it again from the nearest one it
// holds, name by name, each step with O_NOFOLLOW and checked against the
// device and inode recorded when the walk first opened it; a directory
// that no longer matches has been swapped, and what the walk had still to
// visit in it is passed over. Climbing out of a chain of d directories so
// costs at most about d log2(d) opens, not the d^2 / 2 of opening each
// directory again from the operand.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "cli/cli.h"
#include "elf/elf.h"
#include "support/support.h"

namespace hdrmend {

namespace {

// The directories the walk holds open at most (one more for a moment, as
// it opens or reads one; and one file); the manual states the figure.
constexpr std::size_t most_open_directories = 32;

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// One name of a directory and its type as the directory gives it (DT_*,
// DT_UNKNOWN when the file system does not say).
struct entry {
  std::string name;
  unsigned char type;
};

// A directory's descriptor, closed when the object goes.
class descriptor {
 public:
  descriptor() = default;
  explicit descriptor(int fd) : fd_(fd) {}
  descriptor(descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  descriptor& operator=(descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~descriptor() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Every name of the open directory `fd` but "." and "..", sorted by their
// bytes; false with errno set when the directory could not be read to its
// end. It is read through a descriptor of its own, which the stream closes.
bool read_entries(int fd, std::vector<entry>& entries) {
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  DIR* stream = fdopendir(own);
  if (stream == nullptr) {
    int failure = errno;
    ::close(own);
    errno = failure;
    return false;
  }
  bool whole = true;
  for (;;) {
    errno = 0;
    const dirent* d = readdir(stream);
    if (d == nullptr) {
      whole = errno == 0;
      break;
    }
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    entries.push_back({d->d_name, d->d_type});
  }
  int failure = errno;
  closedir(stream);
  errno = failure;
  // std::string compares its bytes as unsigned char, as strcmp does.
  std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  return whole;
}

// A message about a directory names it, with --json, as a message about
// a file does: by its path as the walk made it, printed and raw.
void report_unread_directory(const std::string& path, const std::string& shown, int failure) {
  object_place directory{shown.c_str(), path};
  message_about about(&directory);
  error(_("Could not read directory '%s'.  System error message: %s\n"), shown.c_str(), std::strerror(failure));
}

// Whether an open of an entry failed because the entry is no longer what
// the directory said: gone, or a symbolic link or another kind of file
// now (a file that has become a directory or a socket).
bool is_gone(int failure, bool directory) {
  if (failure == ENOENT || failure == ELOOP) return true;
  return directory ? failure == ENOTDIR : failure == EISDIR || failure == ENXIO;
}

// Whether the first bytes of a file say it may be an ELF object or an
// archive: its action reads them again and judges it as it judges a named
// operand.
bool may_be_object(std::span<const unsigned char> first) {
  if (first.size() == archive_magic_size && kind_of_operand(first.first<archive_magic_size>()) != operand_kind::object)
    return true;
  return first.size() >= sizeof elf_magic && std::memcmp(first.data(), elf_magic, sizeof elf_magic) == 0;
}

// What became of opening a file the walk found.
enum class opening {
  object,       // open, a regular file that may be an ELF object or an archive
  passed_over,  // something else, or gone, or no longer a regular file
  unopened,     // could not be opened; errno says why
  failed,       // reported
};

// Whether `depth` keeps the descriptor of the directory at `level` above
// it (see the top of the file): the operand's, and those at `depth` with
// its lowest one bits cleared.
bool keeps(std::size_t depth, std::size_t level) {
  return level == 0 || (level <= depth && depth - level < (level & (~level + 1)));
}

class tree_walk {
 public:
  tree_walk(run_context& run, file::access how, const found_file_action& action)
      : run_(run), how_(how), action_(action) {}

  bool walk(const char* root);

 private:
  // A directory the walk is in.
  struct level {
    std::string name;              // in the directory above it; empty for the operand
    std::size_t path_length = 0;   // of its path, the front of path_
    std::size_t shown_length = 0;  // of its path's printable form, the front of shown_
    dev_t device = 0;
    ino_t inode = 0;
    descriptor fd;                 // not open while the walk has let it go
    std::vector<entry> entries;    // sorted
    std::size_t next = 0;          // the entry to visit next
  };

  const std::string& path_of(const entry& e);
  bool descend(entry& e);
  bool visit_file(entry& e);
  opening open_found(int directory, const entry& e, file::access how, file& f, struct stat& st);
  void climb();
  void reach_top();
  void let_go_beyond_bound();

  run_context& run_;
  file::access how_;
  const found_file_action& action_;
  // The path of the entry last visited: the operand, '/', the names below;
  // and its printable form, made a name at a time, so that the cost of a
  // name stays that of its last part however deep the tree.
  std::string path_;
  std::string shown_;
  std::vector<level> stack_;
  // The depths of the levels whose descriptors are open, in order.
  std::vector<std::size_t> open_;
};

const std::string& tree_walk::path_of(const entry& e) {
  const level& here = stack_.back();
  path_.resize(here.path_length);
  shown_.resize(here.shown_length);
  if (path_.empty() || path_.back() != '/') {
    path_ += '/';
    shown_ += '/';
  }
  path_ += e.name;
  std::size_t at = shown_.size();
  shown_.resize(at + printable_size(e.name));
  write_printable(e.name, shown_.data() + at);
  return path_;
}

bool tree_walk::walk(const char* root) {
  path_ = root;
  shown_ = printable(root);
  int fd = ::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  level top;
  top.fd = descriptor(fd);
  if (fd < 0 || !read_entries(fd, top.entries)) {
    report_unread_directory(path_, shown_, errno);
    return false;
  }
  top.path_length = path_.size();
  top.shown_length = shown_.size();
  stack_.push_back(std::move(top));
  open_.push_back(0);

  bool all_handled = true;
  while (!stack_.empty()) {
    level& here = stack_.back();
    if (here.next == here.entries.size()) {
      climb();
      continue;
    }
    if (!here.fd.is_open()) {
      reach_top();
      continue;
    }
    entry& e = here.entries[here.next++];
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      // The directory did not say: the status of the name, as it is now.
      struct stat st;
      if (fstatat(here.fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_REG)
      all_handled &= visit_file(e);
    else if (type == DT_DIR)
      all_handled &= descend(e);
    // The name is not needed again.
    std::string().swap(e.name);
  }
  return all_handled;
}

// Opens the directory `e` below the one the walk is in and goes into it;
// false after reporting that it could not be read.
bool tree_walk::descend(entry& e) {
  const std::string& path = path_of(e);
  int fd = ::openat(stack_.back().fd.get(), e.name.c_str(), directory_flags);
  if (fd < 0) {
    if (is_gone(errno, true)) return true;
    report_unread_directory(path_, shown_, errno);
    return false;
  }
  level below;
  below.fd = descriptor(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    report_unread_directory(path_, shown_, errno);
    return false;
  }
  below.device = st.st_dev;
  below.inode = st.st_ino;
  below.name = std::move(e.name);
  below.path_length = path.size();
  below.shown_length = shown_.size();
  stack_.push_back(std::move(below));
  open_.push_back(stack_.size() - 1);
  let_go_beyond_bound();
  if (!read_entries(fd, stack_.back().entries)) {
    report_unread_directory(path_, shown_, errno);
    climb();
    return false;
  }
  return true;
}

// Leaves the directory the walk is in for the one above it.
void tree_walk::climb() {
  if (stack_.back().fd.is_open()) open_.pop_back();
  stack_.pop_back();
}

// When more directories are open than the bound, lets go of those the
// depth the walk is at does not keep, all but the one it is in and the
// one above it.
void tree_walk::let_go_beyond_bound() {
  if (open_.size() <= most_open_directories) return;
  std::size_t depth = stack_.size() - 1;
  std::erase_if(open_, [&](std::size_t at) {
    if (keeps(depth, at) || at + 1 >= depth) return false;
    stack_[at].fd.reset();
    return true;
  });
}

// Opens again the directory the walk is in, which it let go: from the
// nearest one above it that is open, name by name, each the directory
// that was first opened there (its device and inode). What cannot be
// reached so is passed over: the walk leaves it, and every directory
// between, as done.
void tree_walk::reach_top() {
  std::size_t depth = stack_.size() - 1;
  std::size_t start = open_.back();
  for (std::size_t at = start + 1; at <= depth; ++at) {
    level& here = stack_[at];
    int fd = ::openat(stack_[at - 1].fd.get(), here.name.c_str(), directory_flags);
    struct stat st;
    bool same = fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == here.device && st.st_ino == here.inode;
    if (!same) {
      if (fd >= 0) ::close(fd);
      // Swapped or gone: no level from here on is open.
      stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(at), stack_.end());
      return;
    }
    // The one above served only as the way here, unless the depth keeps it.
    if (at - 1 > start && !keeps(depth, at - 1)) {
      stack_[at - 1].fd.reset();
      open_.pop_back();
    }
    here.fd = descriptor(fd);
    open_.push_back(at);
  }
}

// Opens the entry `e` of the directory `directory` with `how` into `f`,
// without following a symbolic link, and reads its first bytes; its
// status goes to `st`. The read brings the ELF header behind the magic as
// well (file's read ahead), so the action reads it without another call.
opening tree_walk::open_found(int directory, const entry& e, file::access how, file& f, struct stat& st) {
  f = file(run_, directory, e.name.c_str(), how);
  if (!f.is_open()) return is_gone(errno, false) ? opening::passed_over : opening::unopened;
  if (!f.status(st)) {
    error(_("%s: stat () failed\n"), shown_.c_str());
    return opening::failed;
  }
  // Another kind of file has taken its place since the directory was read.
  if (!S_ISREG(st.st_mode)) return opening::passed_over;
  unsigned char first[archive_magic_size];
  file::read_result got = f.read_at(0, first);
  if (got.failed) {
    error(_("%s: Failed to read file's magic number\n"), shown_.c_str());
    return opening::failed;
  }
  return may_be_object(std::span(first, got.got)) ? opening::object : opening::passed_over;
}

// A regular file met in the walk: opened, recognised, and handed on. An
// edit looks at the file through a descriptor for reading first, so that
// no file but one that may be an object is opened for writing (a linker
// script, or a file the user may only read, is passed over as it is); it
// then opens it for update in the same directory and goes on when that is
// the same file. A file that cannot be opened for reading may be an
// object: it is reported. Its messages are about it (message_about), as
// a named operand's are.
bool tree_walk::visit_file(entry& e) {
  const std::string& path = path_of(e);
  object_place found{shown_.c_str(), path};
  message_about about(&found);
  int directory = stack_.back().fd.get();
  file f;
  struct stat st;
  file::access tried = how_ == file::access::update ? file::access::read_only : how_;
  opening o = open_found(directory, e, tried, f, st);
  if (o == opening::object && how_ == file::access::update) {
    f.close();
    tried = how_;
    f = file(run_, directory, e.name.c_str(), how_);
    struct stat now;
    if (!f.is_open())
      o = is_gone(errno, false) ? opening::passed_over : opening::unopened;
    else if (!f.status(now)) {
      error(_("%s: stat () failed\n"), shown_.c_str());
      o = opening::failed;
    } else if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      // Another file has taken the name since it was looked at.
      o = opening::passed_over;
    }
  }
  switch (o) {
    case opening::object:
      return action_({path.c_str(), shown_.c_str(), directory, f});
    case opening::passed_over:
      return true;
    case opening::unopened:
      report_unopened(shown_.c_str(), tried);
      return false;
    case opening::failed:
      break;
  }
  return false;
}

}  // namespace

bool names_a_directory(const char* name) {
  struct stat st;
  return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

bool walk_tree(run_context& run, const char* root, file::access how, const found_file_action& action) {
  return tree_walk(run, how, action).walk(root);
}

}  // namespace hdrmend
