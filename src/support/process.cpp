// The process's own environment, made safe before any file is opened.
//
// A tool started with a standard descriptor closed (2>&- in a cron job or a
// build wrapper) would hand that number to the first file it opens, and
// every diagnostic would then be written into that file. A file-size limit
// (ulimit -f) makes the kernel send SIGXFSZ for a write past it, which
// kills the process halfway through an archive without a word; ignored,
// the write fails with EFBIG and is reported like any failed write. What
// was meant for a standard output that arrived closed is lost, and the run
// says so.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/support.h"

namespace hdrmend {

void run_context::prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) stdout_arrived_closed_ = true;
    // The lowest free descriptor is the closed one.
    int opened = open("/dev/null", O_RDWR);
    if (opened != fd) std::_Exit(1);
  }
  signal(SIGXFSZ, SIG_IGN);
}

void run_context::buffer_standard_output() {
  // Lines for a pipe or a file go out in blocks of 64 KB, not of 4 KB: a
  // JSON line of a million-member preview is 370 bytes, and the writes
  // were a twentieth of its time. A terminal keeps its line buffering.
  // Asked only by a run that prints lines: an edit, which prints none,
  // makes no call to ask whether standard output is a terminal.
  static char output_buffer[64 * 1024];
  if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
}

bool run_context::standard_output_written() const {
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0 && !stdout_arrived_closed_) return true;
  error(_("Failed to write to standard output\n"));
  return false;
}

}  // namespace hdrmend
