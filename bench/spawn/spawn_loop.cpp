// qor_spawn_loop: runs one command COUNT times in a row, each with standard input from a file,
// so that clients that send one message per process are measured with the least overhead of
// our own (one posix_spawn and one wait per message, no shell).
//
//   qor_spawn_loop COUNT INPUT-FILE SECONDS -- PROGRAM [ARG ...]
//
// Standard output of the children goes to /dev/null, standard error is inherited. It stops at
// the first child that fails (exit status 1 and the child's status on standard error) and when
// SECONDS have passed (exit status 2: the loop is bounded in time as well as in count).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 6 || std::strcmp(argv[4], "--") != 0) {
    std::fprintf(stderr, "usage: qor_spawn_loop COUNT INPUT-FILE SECONDS -- PROGRAM [ARG ...]\n");
    return 64;
  }
  long count = std::atol(argv[1]);
  const char* input = argv[2];
  double limit = std::atof(argv[3]);
  char** command = argv + 5;
  if (count <= 0 || limit <= 0) {
    std::fprintf(stderr, "qor_spawn_loop: COUNT and SECONDS must be positive\n");
    return 64;
  }
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (elapsed > limit) {
      std::fprintf(stderr, "qor_spawn_loop: time limit of %.0f s reached after %ld runs\n", limit, i);
      return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, command[0], &actions, nullptr, command, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      std::fprintf(stderr, "qor_spawn_loop: cannot run %s: %s\n", command[0], std::strerror(rc));
      return 1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "qor_spawn_loop: run %ld of %s ended with status %d\n", i + 1,
                   command[0], WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      return 1;
    }
  }
  return 0;
}
