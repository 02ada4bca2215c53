// One file operand: checked, opened for update in place, recognised by its
// first eight bytes and handed to the archive walk or to the header edit
// and the feature pass.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "archive/archive.h"
#include "cli/cli.h"
#include "elf/elf.h"
#include "support/support.h"
#include "x86prop/x86prop.h"

namespace {

constexpr char arch_magic[8] = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'};
constexpr char thin_magic[8] = {'!', '<', 't', 'h', 'i', 'n', '>', '\n'};

// The operand's stream buffer: room for the magic and an ELF header, or
// for an archive member's header and the ELF header behind it, but not for
// any of the member's data. The magic and the ELF header arrive with one
// read.
constexpr std::size_t operand_buffer_size = 60 + 64;

// Takes the object back to its first byte. The magic just read is pushed
// back into the buffer, which the C library does without a system call, so
// the header edit reads it from there instead of from the file again; a
// library that cannot take back eight bytes gets the stream rewound instead.
void rewind_to_object(std::FILE* stream, const char (&magic)[8]) {
  for (std::size_t i = sizeof magic; i-- > 0;) {
    if (std::ungetc(static_cast<unsigned char>(magic[i]), stream) == EOF) {
      std::rewind(stream);
      return;
    }
  }
}

int edit_plain_object(const char* name, std::FILE* stream, const char (&magic)[8]) {
  rewind_to_object(stream, magic);
  if (edit_object(name, stream) != 0) return 1;
  return edit_features(name, stream);
}

}  // namespace

int edit_file(const char* name) {
  struct stat st;
  if (stat(name, &st) != 0) {
    if (errno == ENOENT)
      error(_("'%s': No such file\n"), name);
    else
      error(_("Could not locate '%s'.  System error message: %s\n"), name, std::strerror(errno));
    return 1;
  }
  if (!S_ISREG(st.st_mode)) {
    error(_("'%s' is not an ordinary file\n"), name);
    return 1;
  }

  // Positioned: the walk steps over every member's data and back over every
  // ELF header it reads, which then costs no system call.
  unique_stream stream(open_positioned(name, "r+b", operand_buffer_size));
  if (!stream) {
    error(_("Input file '%s' is not readable\n"), name);
    return 1;
  }

  char magic[8];
  if (std::fread(magic, sizeof magic, 1, stream.get()) != 1) {
    error(_("%s: Failed to read file's magic number\n"), name);
    return 1;
  }

  int result;
  if (std::memcmp(magic, arch_magic, sizeof magic) == 0)
    result = walk_archive(name, stream.get(), 0);
  else if (std::memcmp(magic, thin_magic, sizeof magic) == 0)
    result = walk_archive(name, stream.get(), 1);
  else
    result = edit_plain_object(name, stream.get(), magic);

  // Header bytes were flushed when they were written; a failing close can
  // still lose them on some file systems, so it is a failed update too.
  bool wrote = last_header.written;
  if (!close_stream(stream) && wrote) {
    error(_("%s: Failed to update ELF header: %s\n"), name, std::strerror(errno));
    return 1;
  }
  return result;
}
