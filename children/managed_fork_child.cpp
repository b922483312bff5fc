// managed_fork_child: a process whose only runtime use is the start-up registration of a
// managed variable forks; the forked process initialises the runtime, launches a kernel that
// writes the variable and reads it back. Exit status 0 when the forked process succeeded, its
// own status otherwise, 255 when the forking process itself failed.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "zof/zof_runtime.h"

__managed__ int g_managedVal = 7;

__global__ void writeManaged(int v) { g_managedVal = v; }

ZOF_REGISTER_CODE(ZOF_KERNELS(writeManaged), ZOF_MANAGED(g_managedVal));

namespace {

constexpr int kSentinel = 99;

int runManagedTouchInChild() {
  // Nothing written before the fork may stay in the buffer both processes inherit.
  std::cout.flush();
  pid_t pid = fork();
  if (pid < 0) {
    std::cout << "fork failed: " << std::strerror(errno) << std::endl;
    return -1;
  }
  if (pid == 0) {
    zofLaunchKernelGGL(writeManaged, dim3(1), dim3(1), 0, 0, kSentinel);
    zofError_t launch = zofGetLastError();
    zofError_t sync = zofDeviceSynchronize();
    int observed = g_managedVal;
    std::cout << "child: launch=" << zofGetErrorString(launch)
              << " sync=" << zofGetErrorString(sync) << " g_managedVal=" << observed << std::endl;
    bool ok = launch == zofSuccess && sync == zofSuccess && observed == kSentinel;
    // No exit handlers here: the registration's clean-up belongs to the forking process.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::cout << "waitpid failed: " << std::strerror(errno) << std::endl;
      return -1;
    }
  }
  if (WIFSIGNALED(status)) {
    std::cout << "child terminated by signal " << WTERMSIG(status) << std::endl;
    return -1;
  }
  if (!WIFEXITED(status)) {
    std::cout << "child did not exit normally (status 0x" << std::hex << status << std::dec << ")"
              << std::endl;
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace

int main() {
  const int result = runManagedTouchInChild();
  if (result == 0) {
    std::cout << "OK: forked child initialized and wrote the managed variable" << std::endl;
  }
  return result;
}
