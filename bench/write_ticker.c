/* The floor for the daemon's per-tick cost: the least a program can do for
 * the same output. Wakes on a periodic monotonic timerfd and, on every tick,
 * writes one line to standard output and the same line to a file, each with
 * one write(2): three system calls per tick, nothing else.
 *
 *   write_ticker FILE [LINE_BYTES [PERIOD_SECONDS [TOUCH_MIB]]]
 *
 * LINE_BYTES (default 300) is the length of the line, newline included.
 * TOUCH_MIB (default 0) makes that much heap resident once at start, to see
 * what resident memory alone does to the cost of a tick.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  long line_bytes = argc > 2 ? atol(argv[2]) : 300;
  long period = argc > 3 ? atol(argv[3]) : 1;
  long touch_mib = argc > 4 ? atol(argv[4]) : 0;
  if (line_bytes < 1 || line_bytes > 65536 || period < 1 || touch_mib < 0) return 2;
  if (touch_mib > 0) {
    char* resident = malloc((size_t)touch_mib << 20);
    if (resident == NULL) return 1;
    memset(resident, 1, (size_t)touch_mib << 20);
  }
  int file = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (file < 0) return 1;
  char* line = malloc((size_t)line_bytes);
  if (line == NULL) return 1;
  memset(line, 'x', (size_t)line_bytes - 1);
  line[line_bytes - 1] = '\n';

  int ticker = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  struct itimerspec spec = {{period, 0}, {period, 0}};
  if (ticker < 0 || timerfd_settime(ticker, 0, &spec, NULL) != 0) return 1;
  for (;;) {
    uint64_t expirations;
    if (read(ticker, &expirations, sizeof expirations) != sizeof expirations) return 1;
    if (write(STDOUT_FILENO, line, (size_t)line_bytes) != line_bytes) return 1;
    if (write(file, line, (size_t)line_bytes) != line_bytes) return 1;
  }
}
