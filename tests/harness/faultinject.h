/*
 * What the two halves of the fault-injection preload library share: which
 * calls HDRMEND_FAULT names, the streams never failed, and the way to reach
 * the C library's own function behind an interposer.
 */
#ifndef HDRMEND_FAULTINJECT_H
#define HDRMEND_FAULTINJECT_H

#include <dlfcn.h>
#include <stdio.h>

/* True when HDRMEND_FAULT, a comma-separated list, names `call`. */
int fault_named(const char *call);

/* The errno an injected failure sets: HDRMEND_FAULT_ERRNO, default EIO. */
int fault_errno(void);

/* The standard streams are never failed, so diagnostics still come out. */
int fault_is_standard(FILE *f);

#define REAL(name, type) \
  static type real_##name; \
  if (!real_##name) real_##name = (type)dlsym(RTLD_NEXT, #name)

#endif
