/*
 * A preload library that makes chosen C library calls fail, so tests can
 * watch the tool meet a failing disk. HDRMEND_FAULT names the calls, comma
 * separated (for example "fflush" or "fwrite,fclose"); HDRMEND_FAULT_ERRNO
 * sets the errno they fail with (default EIO). Calls on the standard streams
 * are never failed, so the tool's diagnostics still come out.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "faultinject.h"

int fault_named(const char *call) {
  const char *list = getenv("HDRMEND_FAULT");
  if (list == NULL) return 0;
  size_t n = strlen(call);
  for (const char *p = list; (p = strstr(p, call)) != NULL; p += n) {
    int starts = p == list || p[-1] == ',';
    int ends = p[n] == '\0' || p[n] == ',';
    if (starts && ends) return 1;
  }
  return 0;
}

int fault_errno(void) {
  const char *e = getenv("HDRMEND_FAULT_ERRNO");
  return e != NULL ? atoi(e) : EIO;
}

int fault_is_standard(FILE *f) { return f == NULL || f == stdout || f == stderr || f == stdin; }

typedef size_t (*fwrite_fn)(const void *, size_t, size_t, FILE *);
typedef int (*stream_fn)(FILE *);


size_t fwrite(const void *ptr, size_t size, size_t n, FILE *f) {
  REAL(fwrite, fwrite_fn);
  if (!fault_is_standard(f) && fault_named("fwrite")) {
    errno = fault_errno();
    return 0;
  }
  return real_fwrite(ptr, size, n, f);
}

int fflush(FILE *f) {
  REAL(fflush, stream_fn);
  if (!fault_is_standard(f) && fault_named("fflush")) {
    errno = fault_errno();
    return EOF;
  }
  return real_fflush(f);
}

int fclose(FILE *f) {
  REAL(fclose, stream_fn);
  if (!fault_is_standard(f) && fault_named("fclose")) {
    real_fclose(f);
    errno = fault_errno();
    return EOF;
  }
  return real_fclose(f);
}

/*
 * The feature pass's file status and mapping. The large-file names
 * (fstat64, mmap64) are the same calls under another symbol, so they answer
 * to the plain names in HDRMEND_FAULT: "fstat" and "mmap". Calls on the
 * standard descriptors and anonymous mappings are never failed, so the
 * runtime's own memory keeps working.
 */
#include <sys/mman.h>
#include <sys/stat.h>

typedef int (*fstat_fn)(int, struct stat *);
typedef int (*fstat64_fn)(int, struct stat64 *);
typedef void *(*mmap_fn)(void *, size_t, int, int, int, off_t);
typedef void *(*mmap64_fn)(void *, size_t, int, int, int, off64_t);

static int fails_on_descriptor(const char *call, int fd) { return fd > 2 && fault_named(call); }

static int fails_on_mapping(int flags, int fd) { return (flags & MAP_ANONYMOUS) == 0 && fails_on_descriptor("mmap", fd); }

int fstat(int fd, struct stat *st) {
  REAL(fstat, fstat_fn);
  if (fails_on_descriptor("fstat", fd)) {
    errno = fault_errno();
    return -1;
  }
  return real_fstat(fd, st);
}

int fstat64(int fd, struct stat64 *st) {
  REAL(fstat64, fstat64_fn);
  if (fails_on_descriptor("fstat", fd)) {
    errno = fault_errno();
    return -1;
  }
  return real_fstat64(fd, st);
}

void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  REAL(mmap, mmap_fn);
  if (fails_on_mapping(flags, fd)) {
    errno = fault_errno();
    return MAP_FAILED;
  }
  return real_mmap(addr, length, prot, flags, fd, offset);
}

void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off64_t offset) {
  REAL(mmap64, mmap64_fn);
  if (fails_on_mapping(flags, fd)) {
    errno = fault_errno();
    return MAP_FAILED;
  }
  return real_mmap64(addr, length, prot, flags, fd, offset);
}
