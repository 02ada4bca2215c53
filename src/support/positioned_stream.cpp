// Streams that read and write at their own position.
//
// The header edit and the archive walk move back and forth in a file: read
// a member's header and the ELF header behind it, step back over the ELF
// header, write it, step over the member's data to the next header. On a
// stream over an ordinary descriptor each step is an lseek, two for every
// member, as many again as the reads and writes themselves. These streams
// keep the file position themselves: a read is one pread and a write one
// pwrite at that position, and a seek is arithmetic.
//
// Everything else is an ordinary C library stream: its buffer, its error
// and end-of-file indicators, and fread, fwrite, fseek, ftell, fflush and
// fclose behave as on any stream. Seek relative to where the stream stands
// (SEEK_CUR): for an absolute seek the C library first reads up to the
// target from a block boundary, bytes nobody asked for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "support/support.h"

namespace {

struct positioned_file {
  int fd = -1;
  off64_t position = 0;
  // Every position up to here is known to be one the file can be at.
  off64_t valid_up_to = 0;
  bool size_known = false;
  std::FILE* stream = nullptr;
  positioned_file* next = nullptr;  // the open ones, for stream_descriptor()
  // The stream's buffer: the one in place when it is large enough, which
  // it is for every stream the tool opens.
  char small_buffer[128];
  std::unique_ptr<char[]> large_buffer;

  char* buffer(std::size_t size) {
    if (size <= sizeof small_buffer) return small_buffer;
    large_buffer = std::make_unique<char[]>(size);
    return large_buffer.get();
  }
};

positioned_file* open_files = nullptr;

void forget(positioned_file* file) {
  for (positioned_file** link = &open_files; *link != nullptr; link = &(*link)->next) {
    if (*link == file) {
      *link = file->next;
      return;
    }
  }
}

ssize_t read_at(void* cookie, char* data, std::size_t size) {
  auto* file = static_cast<positioned_file*>(cookie);
  for (;;) {
    ssize_t got = pread(file->fd, data, size, file->position);
    if (got >= 0) {
      file->position += got;
      return got;
    }
    if (errno != EINTR) return -1;
  }
}

// Writes all of `data` or reports how much was written before the failure;
// the C library marks the stream's error on a short count, and errno says why.
ssize_t write_at(void* cookie, const char* data, std::size_t size) {
  auto* file = static_cast<positioned_file*>(cookie);
  std::size_t done = 0;
  while (done < size) {
    ssize_t put = pwrite(file->fd, data + done, size - done, file->position);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = EIO;
      break;
    }
    done += static_cast<std::size_t>(put);
    file->position += put;
  }
  return static_cast<ssize_t>(done);
}

// A position up to the file's size can always be taken. Beyond it the file
// system sets a limit, the largest file it can hold, and lseek refuses to go
// past that; so the first time the stream is to go further than any position
// known to be valid, the system is asked, and such a seek fails just where
// it would on a descriptor.
bool can_take(positioned_file& file, off64_t target) {
  if (target <= file.valid_up_to) return true;
  if (!file.size_known) {
    file.size_known = true;
    struct stat st;
    if (fstat(file.fd, &st) == 0 && st.st_size > file.valid_up_to) file.valid_up_to = st.st_size;
    if (target <= file.valid_up_to) return true;
  }
  if (lseek(file.fd, target, SEEK_SET) < 0) return false;
  file.valid_up_to = target;
  return true;
}

int seek_within(void* cookie, off64_t* offset, int whence) {
  auto* file = static_cast<positioned_file*>(cookie);
  off64_t base = 0;
  if (whence == SEEK_CUR) {
    base = file->position;
  } else if (whence == SEEK_END) {
    struct stat st;
    if (fstat(file->fd, &st) != 0) return -1;
    base = st.st_size;
  } else if (whence != SEEK_SET) {
    errno = EINVAL;
    return -1;
  }
  if (*offset > 0 ? base > std::numeric_limits<off64_t>::max() - *offset : base + *offset < 0) {
    errno = *offset > 0 ? EOVERFLOW : EINVAL;
    return -1;
  }
  if (!can_take(*file, base + *offset)) return -1;
  file->position = base + *offset;
  *offset = file->position;
  return 0;
}

// The last thing the C library does with the stream's buffer is flush it,
// before this; the buffer goes with the rest.
int close_file(void* cookie) {
  std::unique_ptr<positioned_file> file(static_cast<positioned_file*>(cookie));
  forget(file.get());
  return close(file->fd);
}

constexpr cookie_io_functions_t positioned_io = {read_at, write_at, seek_within, close_file};

}  // namespace

std::FILE* open_positioned(const char* path, const char* mode, std::size_t buffer_size) {
  bool update = std::strcmp(mode, "r+b") == 0;
  if (!update && std::strcmp(mode, "rb") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = open(path, update ? O_RDWR : O_RDONLY);
  if (fd < 0) return nullptr;
  auto file = std::make_unique<positioned_file>();
  file->fd = fd;
  std::FILE* stream = fopencookie(file.get(), update ? "r+" : "r", positioned_io);
  if (stream == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  std::setvbuf(stream, file->buffer(buffer_size), _IOFBF, buffer_size);
  file->stream = stream;
  file->next = open_files;
  open_files = file.release();
  return stream;
}

namespace {

positioned_file* positioned(std::FILE* stream) {
  for (positioned_file* file = open_files; file != nullptr; file = file->next)
    if (file->stream == stream) return file;
  return nullptr;
}

}  // namespace

int stream_descriptor(std::FILE* stream) {
  const positioned_file* file = positioned(stream);
  return file != nullptr ? file->fd : fileno(stream);
}

// The stream's buffer is small (a member header and an ELF header), and the
// C library refills it again and again for a read larger than it. So what
// the buffer holds is taken from there, the rest is read straight into
// `data` from the file, and the stream is moved past it.
std::size_t read_block(void* data, std::size_t size, std::FILE* stream) {
  positioned_file* file = positioned(stream);
  if (file == nullptr) return std::fread(data, 1, size, stream);
  off_t here = ftello(stream);
  if (here < 0 || here > file->position) return 0;
  auto buffered = static_cast<std::uint64_t>(file->position - here);
  std::size_t first = buffered < size ? static_cast<std::size_t>(buffered) : size;
  std::size_t got = std::fread(data, 1, first, stream);
  if (got < first) return got;

  auto* out = static_cast<char*>(data);
  while (got < size) {
    ssize_t n = pread(file->fd, out + got, size - got, file->position + static_cast<off64_t>(got - first));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > first && fseeko(stream, static_cast<off_t>(got - first), SEEK_CUR) != 0) return first;
  return got;
}
