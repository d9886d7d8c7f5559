// What one bare system call costs on this machine: the median of five
// rounds of getppid calls (a million each, or the count given), in
// microseconds. The peers differ most in how many system calls they make
// per name (massdns one or more for every query and every reply, orvane's
// ring one for many), so their ratio moves with this figure from one
// machine to the next; the DNS bench prints it above its tables.
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static double seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int ascending(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  enum { kRounds = 5 };
  long calls = argc > 1 ? atol(argv[1]) : 1000000;
  if (calls <= 0) {
    fprintf(stderr, "usage: syscall_cost [CALLS]\n");
    return 2;
  }
  double us[kRounds];
  for (int r = 0; r < kRounds; r++) {
    double start = seconds();
    // syscall() rather than getppid(): nothing may answer it from user space.
    for (long i = 0; i < calls; i++)
      syscall(SYS_getppid);
    us[r] = (seconds() - start) * 1e6 / (double)calls;
  }
  qsort(us, kRounds, sizeof us[0], ascending);
  printf("%.2f\n", us[kRounds / 2]);
  return 0;
}
