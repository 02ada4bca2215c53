/*
 * A preload library that makes chosen C library calls of the tool fail, so
 * tests can watch it meet a failing disk. HDRMEND_FAULT names the calls,
 * comma separated (for example "pwrite" or "pread,close"); where a call
 * fails is chosen by position or size, so that a test names the byte of the
 * file or the allocation that fails, whatever the code does before it:
 *
 *   pread    HDRMEND_FAULT_READ_AT=N   a read of a file (fd > 2) that starts
 *                                      at byte N fails (EIO); one that starts
 *                                      before N and reaches it stops short
 *                                      there, as a disk whose block N cannot
 *                                      be read. Every read fails when the
 *                                      setting is absent.
 *   pwrite   HDRMEND_FAULT_WRITE_AT=N  a write of a file that starts at
 *                                      byte N fails (HDRMEND_FAULT_ERRNO,
 *                                      default EIO); one that starts before
 *                                      N and reaches it stops short there,
 *                                      as a disk whose block N cannot be
 *                                      written; every write fails when the
 *                                      setting is absent.
 *                                      HDRMEND_FAULT_ERRNO=0 makes it write
 *                                      nothing and return 0
 *   meddle   HDRMEND_MEDDLE_AT=N       right before the tool's first write
 *            HDRMEND_MEDDLE_BYTE=V     of a file, another writer stores the
 *                                      byte V at offset N of that file: a
 *                                      change made between the tool's read
 *                                      and its write
 *   chmod    HDRMEND_CHMOD_CLEAR=M     right after the tool's first read of a
 *                                      file whose mode has a bit of M (04000
 *                                      for set-user-ID), another process
 *                                      clears those bits of the file's mode,
 *                                      as `chmod u-s` run during the walk: a
 *                                      child process, so that a trace of the
 *                                      tool shows only the tool's own calls.
 *            HDRMEND_CHMOD_AFTER_READ_OF=N
 *                                      only after a read that brings the
 *                                      file's byte N
 *   close                              closing a file closes it, then reports
 *                                      failure (HDRMEND_FAULT_ERRNO)
 *   fstat    HDRMEND_FAULT_STAT_EXTRA=N
 *                                      the file's status reports a size N
 *                                      bytes larger than the file has, as
 *                                      for a file cut short by N bytes right
 *                                      after its status was taken; the
 *                                      status fails when the setting is
 *                                      absent. HDRMEND_FAULT_STAT_SKIP=N
 *                                      lets the first N status calls of
 *                                      files through untouched
 *   fchmod                             changing a file's mode fails
 *                                      (HDRMEND_FAULT_ERRNO)
 *   malloc   HDRMEND_FAULT_MALLOC_ABOVE=N
 *                                      an allocation of more than N bytes
 *                                      fails (ENOMEM); also realloc
 *
 * HDRMEND_PEAK_LOG=path writes, as the process ends, the largest resident
 * set it had (VmHWM in /proc/self/status, in KiB) to `path`: the memory of
 * the tool alone, from its exec on, which the resource usage of a child
 * does not tell (it counts the memory the child had before its exec, the
 * test's own).
 *
 * The standard descriptors are never failed, so the tool's diagnostics
 * keep working.
 *
 * HDRMEND_OPEN_LOG=path appends one line per file opened for writing (by
 * fopen with a mode of "w", "a" or "+", or by open with O_WRONLY, O_RDWR,
 * O_CREAT or O_TRUNC): the mode or flags, a blank and the path as given
 * (a name opened relative to a directory descriptor: that directory's
 * path, made relative to the working directory where it lies below it,
 * '/', and the name). An open that fails opened nothing and is not logged.
 *
 * HDRMEND_OPENED_LOG=path appends one line per descriptor that open or
 * openat gave, for reading or writing: the path the kernel has for the
 * file opened (/proc/self/fd), the file itself whatever name led to it.
 *
 * HDRMEND_SWAP_AT_OPEN=name=target makes every open of the path `name`
 * (exactly as the tool passes it) first replace that file by a symbolic
 * link to `target`: the file a name was checked as is gone by the time it
 * is opened, as when another process swaps it in between.
 *
 * HDRMEND_REMOVE_AT_OPEN=name,name... makes an open of any of those paths
 * (exactly as the tool passes them, relative to the directory an openat
 * names) first remove the file or empty directory there: an entry that a
 * directory listed and that is gone when it is opened, as when a build
 * beside the tool deletes it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define REAL(name, type) \
  static type real_##name; \
  if (!real_##name) real_##name = (type)dlsym(RTLD_NEXT, #name)

/* True when HDRMEND_FAULT, a comma-separated list, names `call`. */
static int fault_named(const char *call) {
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

/* The number in an environment variable, or -1 when it is not set. */
static long long setting(const char *name) {
  const char *v = getenv(name);
  return v != NULL ? strtoll(v, NULL, 0) : -1;
}

/* The errno an injected failure sets: HDRMEND_FAULT_ERRNO, default EIO. */
static int fault_errno(void) {
  long long e = setting("HDRMEND_FAULT_ERRNO");
  return e >= 0 ? (int)e : EIO;
}

static int fails_on_descriptor(const char *call, int fd) { return fd > 2 && fault_named(call); }

/* --- reads and writes at an offset ------------------------------------- */

typedef ssize_t (*pread_fn)(int, void *, size_t, off_t);
typedef ssize_t (*pwrite_fn)(int, const void *, size_t, off_t);

/* How many bytes a read of `size` at `offset` may bring before it fails:
 * -1 when it goes through whole. */
static long long readable_before_fault(int fd, long long offset, size_t size) {
  if (!fails_on_descriptor("pread", fd)) return -1;
  long long at = setting("HDRMEND_FAULT_READ_AT");
  if (at < 0 || at == offset) return 0;
  if (at > offset && (unsigned long long)(at - offset) < size) return at - offset;
  return -1;
}

typedef int (*fstat_fn)(int, struct stat *);
typedef int (*fchmod_fn)(int, mode_t);

/* Another process's chmod, once, after the tool's first read of a file
 * whose mode has a bit of HDRMEND_CHMOD_CLEAR (that brings the byte
 * HDRMEND_CHMOD_AFTER_READ_OF, when set). */
static void change_mode_after_read(int fd, long long offset, ssize_t got) {
  static int done;
  if (done || fd <= 2 || !fault_named("chmod")) return;
  long long byte = setting("HDRMEND_CHMOD_AFTER_READ_OF");
  if (byte >= 0 && (byte < offset || byte - offset >= got)) return;
  REAL(fstat, fstat_fn);
  REAL(fchmod, fchmod_fn);
  mode_t clear = (mode_t)setting("HDRMEND_CHMOD_CLEAR");
  struct stat st;
  if (real_fstat(fd, &st) != 0 || (st.st_mode & clear) == 0) return;
  done = 1;
  int saved = errno;
  pid_t child = fork();
  if (child == 0) _exit(real_fchmod(fd, st.st_mode & 07777 & ~clear) == 0 ? 0 : 1);
  int status;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) abort();
  errno = saved;
}

static ssize_t faulty_pread(pread_fn real, int fd, void *data, size_t size, off_t offset) {
  long long room = readable_before_fault(fd, offset, size);
  if (room == 0) {
    errno = EIO;
    return -1;
  }
  ssize_t got = real(fd, data, room > 0 ? (size_t)room : size, offset);
  if (got >= 0) change_mode_after_read(fd, offset, got);
  return got;
}

ssize_t pread(int fd, void *data, size_t size, off_t offset) {
  REAL(pread, pread_fn);
  return faulty_pread(real_pread, fd, data, size, offset);
}

ssize_t pread64(int fd, void *data, size_t size, off_t offset) {
  REAL(pread64, pread_fn);
  return faulty_pread(real_pread64, fd, data, size, offset);
}

/* How many bytes a write of `size` at `offset` may put before it fails:
 * -1 when it goes through whole. */
static long long writable_before_fault(int fd, long long offset, size_t size) {
  if (!fails_on_descriptor("pwrite", fd)) return -1;
  long long at = setting("HDRMEND_FAULT_WRITE_AT");
  if (at < 0 || at == offset) return 0;
  if (at > offset && (unsigned long long)(at - offset) < size) return at - offset;
  return -1;
}

/* Another writer's change, once, before the first write of a file. */
static void meddle(pwrite_fn real, int fd) {
  static int done;
  if (done || fd <= 2 || !fault_named("meddle")) return;
  done = 1;
  unsigned char byte = (unsigned char)setting("HDRMEND_MEDDLE_BYTE");
  real(fd, &byte, 1, (off_t)setting("HDRMEND_MEDDLE_AT"));
}

static ssize_t faulty_pwrite(pwrite_fn real, int fd, const void *data, size_t size, off_t offset) {
  meddle(real, fd);
  long long room = writable_before_fault(fd, offset, size);
  if (room != 0) return real(fd, data, room > 0 ? (size_t)room : size, offset);
  int e = fault_errno();
  if (e == 0) return 0;
  errno = e;
  return -1;
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset) {
  REAL(pwrite, pwrite_fn);
  return faulty_pwrite(real_pwrite, fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void *data, size_t size, off_t offset) {
  REAL(pwrite64, pwrite_fn);
  return faulty_pwrite(real_pwrite64, fd, data, size, offset);
}

typedef int (*close_fn)(int);

int close(int fd) {
  REAL(close, close_fn);
  int result = real_close(fd);
  if (result == 0 && fails_on_descriptor("close", fd)) {
    errno = fault_errno();
    return -1;
  }
  return result;
}

/* --- status ----------------------------------------------------------- */

/* fstat64 is the same call under its large-file name, so it answers to
 * "fstat" in HDRMEND_FAULT. */
typedef int (*fstat64_fn)(int, struct stat64 *);

/* 0 when the status may be taken, -1 (errno set) when it fails; `extra`
 * is what to add to the size. */
static int status_fault(int fd, long long *extra) {
  static long long passed;
  *extra = 0;
  if (!fails_on_descriptor("fstat", fd)) return 0;
  if (passed < setting("HDRMEND_FAULT_STAT_SKIP")) {
    ++passed;
    return 0;
  }
  *extra = setting("HDRMEND_FAULT_STAT_EXTRA");
  if (*extra >= 0) return 0;
  errno = fault_errno();
  return -1;
}

int fstat(int fd, struct stat *st) {
  REAL(fstat, fstat_fn);
  long long extra;
  if (status_fault(fd, &extra) != 0) return -1;
  int result = real_fstat(fd, st);
  if (result == 0) st->st_size += extra;
  return result;
}

int fstat64(int fd, struct stat64 *st) {
  REAL(fstat64, fstat64_fn);
  long long extra;
  if (status_fault(fd, &extra) != 0) return -1;
  int result = real_fstat64(fd, st);
  if (result == 0) st->st_size += extra;
  return result;
}

int fchmod(int fd, mode_t mode) {
  REAL(fchmod, fchmod_fn);
  if (fails_on_descriptor("fchmod", fd)) {
    errno = fault_errno();
    return -1;
  }
  return real_fchmod(fd, mode);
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
  REAL(close, close_fn);
  int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[4096 + 64];
  int n = snprintf(line, sizeof line, "%s %s\n", how, path);
  if (n > 0) (void)!write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  real_close(fd);
}

static void log_stream_open(const char *mode, const char *path) {
  if (strpbrk(mode, "wa+") != NULL) log_open(mode, path);
}

static void log_descriptor_open(int flags, const char *path) {
  if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0) log_open("open", path);
}

/* The path the kernel has for the open descriptor `fd` into `into`; "?"
 * when it cannot be had. */
static void descriptor_path(int fd, char *into, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, into, size - 1);
  if (n < 0) n = snprintf(into, size, "?");
  into[n] = '\0';
}

/* The line of HDRMEND_OPENED_LOG for the descriptor `fd` an open gave. */
static void log_opened(int fd) {
  const char *log = getenv("HDRMEND_OPENED_LOG");
  if (log == NULL) return;
  int saved = errno;
  char path[4096];
  descriptor_path(fd, path, sizeof path);
  REAL(open, open_fn);
  REAL(close, close_fn);
  int out = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out >= 0) {
    char line[4096 + 2];
    int n = snprintf(line, sizeof line, "%s\n", path);
    if (n > 0) (void)!write(out, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    real_close(out);
  }
  errno = saved;
}

/* The log of an open relative to the directory `dir`: the directory's
 * path (below the working directory: relative to it), '/', `path`. */
static void log_descriptor_open_at(int dir, int flags, const char *path) {
  if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) == 0 || getenv("HDRMEND_OPEN_LOG") == NULL) return;
  if (dir == AT_FDCWD || path[0] == '/') {
    log_open("open", path);
    return;
  }
  char where[4096], cwd[4096], full[8192 + 2];
  descriptor_path(dir, where, sizeof where);
  const char *shown = where;
  if (getcwd(cwd, sizeof cwd) != NULL) {
    size_t n = strlen(cwd);
    if (strncmp(where, cwd, n) == 0 && where[n] == '/') shown = where + n + 1;
  }
  snprintf(full, sizeof full, "%s/%s", shown, path);
  log_open("open", full);
}

FILE *fopen(const char *path, const char *mode) {
  REAL(fopen, fopen_fn);
  FILE *f = real_fopen(path, mode);
  if (f != NULL) log_stream_open(mode, path);
  return f;
}

FILE *fopen64(const char *path, const char *mode) {
  REAL(fopen64, fopen_fn);
  FILE *f = real_fopen64(path, mode);
  if (f != NULL) log_stream_open(mode, path);
  return f;
}

/* Swaps `path` for a symbolic link when HDRMEND_SWAP_AT_OPEN names it. */
static void swap_before_open(const char *path) {
  const char *swap = getenv("HDRMEND_SWAP_AT_OPEN");
  const char *eq = swap != NULL ? strchr(swap, '=') : NULL;
  if (eq == NULL || strlen(path) != (size_t)(eq - swap) || strncmp(path, swap, (size_t)(eq - swap)) != 0) return;
  int saved = errno;
  unlink(path);
  if (symlink(eq + 1, path) != 0) abort();
  errno = saved;
}

/* Removes `path` (relative to `dir`) when HDRMEND_REMOVE_AT_OPEN names it. */
static void remove_before_open(int dir, const char *path) {
  const char *list = getenv("HDRMEND_REMOVE_AT_OPEN");
  if (list == NULL) return;
  size_t n = strlen(path);
  for (const char *p = list; (p = strstr(p, path)) != NULL; p += n) {
    if ((p == list || p[-1] == ',') && (p[n] == '\0' || p[n] == ',')) {
      int saved = errno;
      if (unlinkat(dir, path, 0) != 0 && unlinkat(dir, path, AT_REMOVEDIR) != 0) abort();
      errno = saved;
      return;
    }
  }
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
  swap_before_open(path);
  remove_before_open(AT_FDCWD, path);
  int fd = real_open(path, flags, mode);
  if (fd >= 0) log_descriptor_open(flags, path);
  if (fd >= 0) log_opened(fd);
  return fd;
}

int open64(const char *path, int flags, ...) {
  REAL(open64, open_fn);
  MODE_ARGUMENT(flags);
  swap_before_open(path);
  remove_before_open(AT_FDCWD, path);
  int fd = real_open64(path, flags, mode);
  if (fd >= 0) log_descriptor_open(flags, path);
  if (fd >= 0) log_opened(fd);
  return fd;
}

int openat(int dir, const char *path, int flags, ...) {
  REAL(openat, openat_fn);
  MODE_ARGUMENT(flags);
  swap_before_open(path);
  remove_before_open(dir, path);
  int fd = real_openat(dir, path, flags, mode);
  if (fd >= 0) log_descriptor_open_at(dir, flags, path);
  if (fd >= 0) log_opened(fd);
  return fd;
}

int openat64(int dir, const char *path, int flags, ...) {
  REAL(openat64, openat_fn);
  MODE_ARGUMENT(flags);
  swap_before_open(path);
  remove_before_open(dir, path);
  int fd = real_openat64(dir, path, flags, mode);
  if (fd >= 0) log_descriptor_open_at(dir, flags, path);
  if (fd >= 0) log_opened(fd);
  return fd;
}

/* --- the peak of memory -------------------------------------------------- */

__attribute__((destructor)) static void log_peak(void) {
  const char *log = getenv("HDRMEND_PEAK_LOG");
  if (log == NULL) return;
  FILE *status = fopen("/proc/self/status", "r");
  if (status == NULL) return;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, status) != NULL)
    if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  fclose(status);
  FILE *out = fopen(log, "w");
  if (out == NULL) return;
  fprintf(out, "%ld\n", kib);
  fclose(out);
}
