// The process's own environment, made safe before any file is opened.
//
// A tool started with a standard descriptor closed (2>&- in a cron job or a
// build wrapper) would hand that number to the first file it opens, and
// every diagnostic would then be written into that file. A file-size limit
// (ulimit -f) makes the kernel send SIGXFSZ for a write past it, which
// kills the process halfway through an archive without a word; ignored,
// the write fails with EFBIG and is reported like any failed write.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "support/support.h"

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the closed one.
    int opened = open("/dev/null", O_RDWR);
    if (opened != fd) std::_Exit(1);
  }
  signal(SIGXFSZ, SIG_IGN);
}
