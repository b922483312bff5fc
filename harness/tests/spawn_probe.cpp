// The program the spawner's tests start: it reports its arguments or environment, or ends in the
// way its first argument asks.
//   spawn_probe                 prints "no arguments"
//   spawn_probe args ...        prints each argument in brackets, one a line
//   spawn_probe env NAME...     prints NAME=value, or "NAME unset"
//   spawn_probe exit N          exits with status N
//   spawn_probe signal N        ends by signal N
//   spawn_probe both            writes one line to standard output and one to standard error
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("no arguments\n");
    return 0;
  }
  const char* command = argv[1];
  if (std::strcmp(command, "args") == 0) {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
  } else if (std::strcmp(command, "env") == 0) {
    for (int i = 2; i < argc; ++i) {
      const char* value = std::getenv(argv[i]);
      if (value != nullptr)
        std::printf("%s=%s\n", argv[i], value);
      else
        std::printf("%s unset\n", argv[i]);
    }
  } else if (std::strcmp(command, "exit") == 0 && argc == 3) {
    return std::atoi(argv[2]);
  } else if (std::strcmp(command, "signal") == 0 && argc == 3) {
    std::fflush(stdout);
    kill(getpid(), std::atoi(argv[2]));
    pause();
  } else if (std::strcmp(command, "both") == 0) {
    std::printf("to standard output\n");
    std::fflush(stdout);
    std::fprintf(stderr, "to standard error\n");
  } else {
    return 100;
  }
  return 0;
}
