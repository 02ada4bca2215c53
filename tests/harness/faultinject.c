/*
 * A preload library that makes chosen C library calls fail, so tests can
 * watch the tool meet a failing disk. HDRMEND_FAULT names the calls, comma
 * separated (for example "fflush" or "fwrite,fclose"); HDRMEND_FAULT_ERRNO
 * sets the errno they fail with (default EIO). Calls on the standard streams
 * are never failed, so the tool's diagnostics still come out.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int should_fail(const char *call) {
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

static int fault_errno(void) {
  const char *e = getenv("HDRMEND_FAULT_ERRNO");
  return e != NULL ? atoi(e) : EIO;
}

static int is_standard(FILE *f) { return f == NULL || f == stdout || f == stderr || f == stdin; }

typedef size_t (*fwrite_fn)(const void *, size_t, size_t, FILE *);
typedef int (*stream_fn)(FILE *);

#define REAL(name, type) \
  static type real_##name; \
  if (!real_##name) real_##name = (type)dlsym(RTLD_NEXT, #name)

size_t fwrite(const void *ptr, size_t size, size_t n, FILE *f) {
  REAL(fwrite, fwrite_fn);
  if (!is_standard(f) && should_fail("fwrite")) {
    errno = fault_errno();
    return 0;
  }
  return real_fwrite(ptr, size, n, f);
}

int fflush(FILE *f) {
  REAL(fflush, stream_fn);
  if (!is_standard(f) && should_fail("fflush")) {
    errno = fault_errno();
    return EOF;
  }
  return real_fflush(f);
}

int fclose(FILE *f) {
  REAL(fclose, stream_fn);
  if (!is_standard(f) && should_fail("fclose")) {
    real_fclose(f);
    errno = fault_errno();
    return EOF;
  }
  return real_fclose(f);
}
