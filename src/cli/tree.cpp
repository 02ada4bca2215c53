// --recursive: the walk of a directory operand.
//
// The walk reads a directory whole, closes it, sorts its names by their
// bytes and then goes through them in that order, descending into each
// directory where its name comes: the names printed come out in the same
// order on every run. It keeps its place in an explicit stack of the
// directories it is in, each with the names still to visit, so no tree is
// too deep for the process stack, and at most one directory and one file
// are open at a time, however deep the tree. Directories below the operand
// are opened without following a symbolic link, and a symbolic link found
// in a directory is passed over, as are devices, FIFOs and sockets.
//
// A regular file is opened for reading and its first bytes are read: an
// ELF object or an archive goes on to the run's action on the same
// descriptor (an edit opens it again, for update); anything else (a linker
// script, text, data) is passed over without a message. A file that cannot
// be opened is reported: it may be an object.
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

// One name of a directory and its type as the directory gives it (DT_*,
// DT_UNKNOWN when the file system does not say).
struct entry {
  std::string name;
  unsigned char type;
};

// An open directory stream, closed when the object goes.
class directory {
 public:
  // Opens `path`; the last part of it may be a symbolic link only when
  // `follow_link` (the operand itself). is_open() is false, with errno
  // set, when it could not be opened.
  directory(const char* path, bool follow_link) {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW));
    if (fd < 0) return;
    stream_ = fdopendir(fd);
    if (stream_ == nullptr) {
      int failure = errno;
      ::close(fd);
      errno = failure;
    }
  }
  ~directory() {
    if (stream_ != nullptr) closedir(stream_);
  }
  directory(const directory&) = delete;
  directory& operator=(const directory&) = delete;

  bool is_open() const { return stream_ != nullptr; }
  // Every name but "." and "..", in the order of the directory; false
  // with errno set when the directory could not be read to its end.
  bool read_all(std::vector<entry>& entries) {
    for (;;) {
      errno = 0;
      const dirent* d = readdir(stream_);
      if (d == nullptr) return errno == 0;
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
      entries.push_back({d->d_name, d->d_type});
    }
  }

 private:
  DIR* stream_ = nullptr;
};

// The names of the directory `path`, sorted by their bytes; false after
// reporting why it could not be read.
bool read_directory(const std::string& path, bool follow_link, std::vector<entry>& entries) {
  directory dir(path.c_str(), follow_link);
  if (!dir.is_open() || !dir.read_all(entries)) {
    int failure = errno;
    error(_("Could not read directory '%s'.  System error message: %s\n"), printable(path).c_str(),
          std::strerror(failure));
    return false;
  }
  // std::string compares its bytes as unsigned char, as strcmp does.
  std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  return true;
}

std::string join(const std::string& directory_path, const std::string& name) {
  if (!directory_path.empty() && directory_path.back() == '/') return directory_path + name;
  return directory_path + "/" + name;
}

// The type of a name whose directory did not say, as lstat sees it;
// DT_UNKNOWN when it cannot be had (it is gone: passed over).
unsigned char type_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

// What the first bytes of a file say of it: an ELF object or an archive
// (`kind`), or neither.
bool is_object_or_archive(std::span<const unsigned char> first, operand_kind& kind) {
  if (first.size() == archive_magic_size) {
    kind = kind_of_operand(first.first<archive_magic_size>());
    if (kind != operand_kind::object) return true;
  }
  kind = operand_kind::object;
  return first.size() >= sizeof elf_magic && std::memcmp(first.data(), elf_magic, sizeof elf_magic) == 0;
}

// What became of opening a file the walk found.
enum class opening {
  object,       // open, a regular file, an ELF object or an archive
  passed_over,  // something else, or no longer a regular file
  unopened,     // could not be opened; errno says why
  failed,       // reported
};

// Opens `path` with `how` into `f`, without following a symbolic link,
// and reads its first bytes; its kind goes to `kind`.
// The read brings the ELF header behind the magic as well (file's read
// ahead), so the action reads it without another call.
opening open_found(run_context& run, const std::string& path, file::access how, file& f, operand_kind& kind) {
  f = file(run, path.c_str(), how, false);
  if (!f.is_open()) return errno == ELOOP ? opening::passed_over : opening::unopened;
  struct stat st;
  if (!f.status(st)) {
    error(_("%s: stat () failed\n"), printable(path).c_str());
    return opening::failed;
  }
  // Another kind of file has taken its place since the directory was read.
  if (!S_ISREG(st.st_mode)) return opening::passed_over;
  unsigned char first[archive_magic_size];
  file::read_result got = f.read_at(0, first);
  if (got.failed) {
    error(_("%s: Failed to read file's magic number\n"), printable(path).c_str());
    return opening::failed;
  }
  return is_object_or_archive(std::span(first, got.got), kind) ? opening::object : opening::passed_over;
}

// A regular file met in the walk: opened, recognised, and handed on. An
// edit looks at the file through a descriptor for reading first, so that
// no file but an object is ever opened for writing (a linker script, or a
// file the user may only read, is passed over as it is); it then opens the
// object for update and looks again. A file that cannot be opened for
// reading may be an object: it is reported.
bool visit_file(run_context& run, const std::string& path, file::access how, const found_file_action& action) {
  file f;
  operand_kind kind = operand_kind::object;
  file::access tried = how == file::access::update ? file::access::read_only : how;
  opening o = open_found(run, path, tried, f, kind);
  if (o == opening::object && how == file::access::update) {
    f.close();
    tried = how;
    o = open_found(run, path, tried, f, kind);
  }
  switch (o) {
    case opening::object:
      return action(path.c_str(), f, kind);
    case opening::passed_over:
      return true;
    case opening::unopened: {
      int failure = errno;
      std::string shown = printable(path);
      errno = failure;
      report_unopened(shown.c_str(), tried);
      return false;
    }
    case opening::failed:
      break;
  }
  return false;
}

// A directory the walk is in: its path and the names still to visit.
struct level {
  std::string path;
  std::vector<entry> entries;
  std::size_t next = 0;
};

}  // namespace

bool names_a_directory(const char* name) {
  struct stat st;
  return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

bool walk_tree(run_context& run, const char* root, file::access how, const found_file_action& action) {
  bool all_handled = true;
  std::vector<level> stack(1);
  stack.back().path = root;
  if (!read_directory(stack.back().path, true, stack.back().entries)) return false;
  while (!stack.empty()) {
    level& here = stack.back();
    if (here.next == here.entries.size()) {
      stack.pop_back();
      continue;
    }
    entry& e = here.entries[here.next++];
    std::string path = join(here.path, e.name);
    // The name is not needed again.
    std::string().swap(e.name);
    unsigned char type = e.type == DT_UNKNOWN ? type_of(path) : e.type;
    if (type == DT_REG) {
      all_handled &= visit_file(run, path, how, action);
    } else if (type == DT_DIR) {
      level below;
      below.path = std::move(path);
      if (read_directory(below.path, false, below.entries))
        stack.push_back(std::move(below));
      else
        all_handled = false;
    }
  }
  return all_handled;
}

}  // namespace hdrmend
