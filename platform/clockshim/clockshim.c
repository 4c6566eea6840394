/* clock_settime for a process that must not change the clock. Preloaded (LD_PRELOAD), it takes
 * the place of the C library's function: each call changes nothing and appends one line to the
 * file that CLOCKSHIM_LOG names:
 *
 *   <clock id> <tv_sec> <tv_nsec> <result>      e.g. "0 1 500000000 ok"
 *
 * where the result is "ok" or the symbolic errno answered. The call answers 0, unless
 * CLOCKSHIM_ERRNO names an errno (EPERM, EINVAL, EFAULT, EACCES, EBUSY or a decimal number):
 * then it answers -1 with that errno. Without CLOCKSHIM_LOG it answers -1 with EPERM and records
 * nothing.
 *
 * One write(2) per line on a descriptor opened with O_APPEND, so calls from several threads or
 * processes never interleave. Async-signal-safe apart from getenv. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const struct {
  const char* name;
  int value;
} errno_names[] = {{"EPERM", EPERM},   {"EINVAL", EINVAL}, {"EFAULT", EFAULT},
                   {"EACCES", EACCES}, {"EBUSY", EBUSY},   {"EIO", EIO}};

static int errno_of(const char* text) {
  for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; ++i)
    if (strcmp(text, errno_names[i].name) == 0) return errno_names[i].value;
  const int value = atoi(text);
  return value > 0 ? value : EPERM;
}

static const char* name_of(int value) {
  for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; ++i)
    if (errno_names[i].value == value) return errno_names[i].name;
  return NULL;
}

__attribute__((visibility("default"))) int clock_settime(clockid_t clock,
                                                         const struct timespec* tp) {
  const char* log = getenv("CLOCKSHIM_LOG");
  if (log == NULL || log[0] == '\0') {
    errno = EPERM;
    return -1;
  }
  const char* forced = getenv("CLOCKSHIM_ERRNO");
  int error = forced != NULL && forced[0] != '\0' ? errno_of(forced) : 0;

  char line[128];
  char number[16];
  const char* result = "ok";
  if (error != 0) {
    result = name_of(error);
    if (result == NULL) {
      snprintf(number, sizeof number, "%d", error);
      result = number;
    }
  }
  const int n = snprintf(line, sizeof line, "%d %lld %ld %s\n", (int)clock, (long long)tp->tv_sec,
                         (long)tp->tv_nsec, result);
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (n > 0) {
      const ssize_t written = write(fd, line, (size_t)n);
      (void)written;
    }
    close(fd);
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}
