// Times program starts for the real-time protection benchmark: posix_spawn up to the
// child's exit, one line of nanoseconds per run on standard output.
//   exec_latency same N PROGRAM        the same unchanged program N times
//   exec_latency new N PROGRAM DIR     each time a new 1 MiB copy of PROGRAM written into
//                                      DIR just before it runs (only the run is timed)
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static long long run(const char* path) {
  char* argv[] = {(char*)path, NULL};
  pid_t pid;
  const long long start = now_ns();
  if (posix_spawn(&pid, path, NULL, NULL, argv, environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return now_ns() - start;
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const int n = atoi(argv[2]);
  const char* program = argv[3];
  if (strcmp(argv[1], "same") == 0) {
    for (int i = 0; i < n; ++i) printf("%lld\n", run(program));
    return 0;
  }
  if (argc < 5) return 2;
  FILE* in = fopen(program, "rb");
  if (!in) return 2;
  const size_t size = 1 << 20;
  char* content = calloc(1, size);
  const size_t got = fread(content, 1, size, in);
  fclose(in);
  // Random-ish padding so that each copy is a new file with new content.
  for (int i = 0; i < n; ++i) {
    char path[4096];
    snprintf(path, sizeof path, "%s/new-%d", argv[4], i);
    for (size_t j = got; j + 8 <= size; j += 4096) memcpy(content + j, &i, sizeof i);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0 || write(fd, content, size) != (ssize_t)size || close(fd) != 0) return 3;
    printf("%lld\n", run(path));
    unlink(path);
  }
  return 0;
}
