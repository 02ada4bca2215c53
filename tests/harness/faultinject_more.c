/*
 * More of the preload library: reads, seeks and allocations that fail on
 * request, and a log of every file opened for writing. Like the calls in
 * faultinject.c they are chosen by name in HDRMEND_FAULT; where they fail
 * is chosen by position or size, so that a test names the byte of the file
 * or the allocation that fails, whatever the code does before it:
 *
 *   fread    HDRMEND_FAULT_READ_AT=N   a read that starts at byte N of a
 *                                      file fails (EIO, the stream's error
 *                                      indicator set, nothing read)
 *   pread    HDRMEND_FAULT_READ_AT=N   a positioned read of a file (fd > 2)
 *                                      at byte N fails (EIO); every one
 *                                      fails when the setting is absent
 *   pwrite                             a positioned write of a file fails
 *                                      (HDRMEND_FAULT_ERRNO, default EIO)
 *   fseek    HDRMEND_FAULT_SEEK_TO=N   a seek to byte N fails (EIO)
 *   malloc   HDRMEND_FAULT_MALLOC_ABOVE=N
 *                                      an allocation of more than N bytes
 *                                      fails (ENOMEM); also realloc
 *
 * HDRMEND_OPEN_LOG=path appends one line per file opened for writing (by
 * fopen with a mode of "w", "a" or "+", or by open with O_WRONLY, O_RDWR,
 * O_CREAT or O_TRUNC): the mode or flags, a blank and the path as given.
 * Standard streams are never failed.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "faultinject.h"


/* The number in an environment variable, or -1 when it is not set. */
static long long setting(const char *name) {
  const char *v = getenv(name);
  return v != NULL ? strtoll(v, NULL, 0) : -1;
}



/* --- reads ------------------------------------------------------------- */

typedef size_t (*fread_fn)(void *, size_t, size_t, FILE *);

/* glibc's stream error indicator, the flag ferror() reports. */
#define STREAM_ERROR_SEEN 0x20

size_t fread(void *ptr, size_t size, size_t n, FILE *f) {
  REAL(fread, fread_fn);
  if (!fault_is_standard(f) && fault_named("fread")) {
    long long at = setting("HDRMEND_FAULT_READ_AT");
    if (at >= 0 && ftello(f) == (off_t)at) {
      f->_flags |= STREAM_ERROR_SEEN;
      errno = EIO;
      return 0;
    }
  }
  return real_fread(ptr, size, n, f);
}

typedef ssize_t (*pread_fn)(int, void *, size_t, off_t);
typedef ssize_t (*pread64_fn)(int, void *, size_t, off64_t);
typedef ssize_t (*pwrite_fn)(int, const void *, size_t, off_t);
typedef ssize_t (*pwrite64_fn)(int, const void *, size_t, off64_t);

static int positioned_read_fails(int fd, long long offset) {
  if (fd <= 2 || !fault_named("pread")) return 0;
  long long at = setting("HDRMEND_FAULT_READ_AT");
  return at < 0 || at == offset;
}

static int positioned_write_fails(int fd) { return fd > 2 && fault_named("pwrite"); }

ssize_t pread(int fd, void *data, size_t size, off_t offset) {
  REAL(pread, pread_fn);
  if (positioned_read_fails(fd, offset)) {
    errno = EIO;
    return -1;
  }
  return real_pread(fd, data, size, offset);
}

ssize_t pread64(int fd, void *data, size_t size, off64_t offset) {
  REAL(pread64, pread64_fn);
  if (positioned_read_fails(fd, offset)) {
    errno = EIO;
    return -1;
  }
  return real_pread64(fd, data, size, offset);
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset) {
  REAL(pwrite, pwrite_fn);
  if (positioned_write_fails(fd)) {
    errno = fault_errno();
    return -1;
  }
  return real_pwrite(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void *data, size_t size, off64_t offset) {
  REAL(pwrite64, pwrite64_fn);
  if (positioned_write_fails(fd)) {
    errno = fault_errno();
    return -1;
  }
  return real_pwrite64(fd, data, size, offset);
}

/* --- seeks ------------------------------------------------------------- */

typedef int (*fseek_fn)(FILE *, long, int);
typedef int (*fseeko_fn)(FILE *, off_t, int);
typedef int (*fseeko64_fn)(FILE *, off64_t, int);

/* A seek fails when it would put the stream at the chosen byte, whether it
 * names the byte (SEEK_SET) or reaches it from where the stream stands
 * (SEEK_CUR). */
static int seek_fails(FILE *f, long long offset, int whence) {
  if (fault_is_standard(f) || !fault_named("fseek")) return 0;
  long long target = setting("HDRMEND_FAULT_SEEK_TO");
  if (whence == SEEK_SET) return offset == target;
  return whence == SEEK_CUR && ftello(f) + offset == target;
}

int fseek(FILE *f, long offset, int whence) {
  REAL(fseek, fseek_fn);
  if (seek_fails(f, offset, whence)) {
    errno = EIO;
    return -1;
  }
  return real_fseek(f, offset, whence);
}

int fseeko(FILE *f, off_t offset, int whence) {
  REAL(fseeko, fseeko_fn);
  if (seek_fails(f, offset, whence)) {
    errno = EIO;
    return -1;
  }
  return real_fseeko(f, offset, whence);
}

int fseeko64(FILE *f, off64_t offset, int whence) {
  REAL(fseeko64, fseeko64_fn);
  if (seek_fails(f, offset, whence)) {
    errno = EIO;
    return -1;
  }
  return real_fseeko64(f, offset, whence);
}

/* --- allocation -------------------------------------------------------- */

/* The C library's own entry points: no dlsym, which may allocate itself. */
extern void *__libc_malloc(size_t);
extern void *__libc_realloc(void *, size_t);

static int allocation_fails(size_t size) {
  if (!fault_named("malloc")) return 0;
  long long above = setting("HDRMEND_FAULT_MALLOC_ABOVE");
  return above >= 0 && size > (unsigned long long)above;
}

void *malloc(size_t size) {
  if (allocation_fails(size)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

void *realloc(void *block, size_t size) {
  if (allocation_fails(size)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_realloc(block, size);
}

/* --- the log of opens for writing -------------------------------------- */

typedef FILE *(*fopen_fn)(const char *, const char *);
typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);

static void log_open(const char *how, const char *path) {
  const char *log = getenv("HDRMEND_OPEN_LOG");
  if (log == NULL) return;
  REAL(open, open_fn);
  int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[4096 + 64];
  int n = snprintf(line, sizeof line, "%s %s\n", how, path);
  if (n > 0) (void)!write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  close(fd);
}

static void log_stream_open(const char *mode, const char *path) {
  if (strpbrk(mode, "wa+") != NULL) log_open(mode, path);
}

static void log_descriptor_open(int flags, const char *path) {
  if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0) log_open("open", path);
}

FILE *fopen(const char *path, const char *mode) {
  REAL(fopen, fopen_fn);
  log_stream_open(mode, path);
  return real_fopen(path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
  REAL(fopen64, fopen_fn);
  log_stream_open(mode, path);
  return real_fopen64(path, mode);
}

/* The file mode is passed on whether or not the flags need it. */
#define MODE_ARGUMENT(flags) \
  va_list args; \
  va_start(args, flags); \
  int mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, int) : 0; \
  va_end(args)

int open(const char *path, int flags, ...) {
  REAL(open, open_fn);
  MODE_ARGUMENT(flags);
  log_descriptor_open(flags, path);
  return real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  REAL(open64, open_fn);
  MODE_ARGUMENT(flags);
  log_descriptor_open(flags, path);
  return real_open64(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
  REAL(openat, openat_fn);
  MODE_ARGUMENT(flags);
  log_descriptor_open(flags, path);
  return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) {
  REAL(openat64, openat_fn);
  MODE_ARGUMENT(flags);
  log_descriptor_open(flags, path);
  return real_openat64(dir, path, flags, mode);
}
