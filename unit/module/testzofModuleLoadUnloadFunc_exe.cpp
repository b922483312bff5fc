// The fixture program of the multi-process module test. Started with one scenario number, it
// exercises the module interface on every device it can see (the environment it inherits
// decides which):
//   1  load a code object, look up its function and global, unload it;
//   2  load one and launch hello_world through kernelParams, then verify the copy;
//   3  load one code object twice: the two loads keep separate variables, and unloading one
//      leaves the other working.
// It exits with status 1 when every step worked; otherwise it prints one line naming the failed
// step and exits with status 2 (status 3 for a bad command line).
#include <iostream>
#include <string>
#include <vector>

#include "zof/zof_runtime.h"

namespace {

// A pass is status 1, not 0, so each of the three outcomes has a nonzero status of its own.
constexpr int kPassed = 1;
constexpr int kFailed = 2;
constexpr int kUsage = 3;

// Thrown by Check and Expect and caught only in main, outside the device loop: the first failed
// step ends the run, devices after it are not tried, and `step` is the printed text.
struct StepFailed {
  std::string step;
};

void Check(zofError_t result, const std::string& step) {
  if (result != zofSuccess) throw StepFailed{step + " failed: " + zofGetErrorString(result)};
}

void Expect(bool holds, const std::string& step) {
  if (!holds) throw StepFailed{step};
}

// Loads onto whichever device main made current; `device` only goes into the failure message.
zofModule_t Load(const char* file, int device) {
  zofModule_t module = nullptr;
  Check(zofModuleLoad(&module, file), "zofModuleLoad(" + std::string(file) + ") on device " +
                                          std::to_string(device));
  return module;
}

// Callers dereference the returned pointer on the host, which relies on x being managed; the size
// check ensures that reading one int through it stays within the variable.
int* GlobalX(zofModule_t module) {
  zofDeviceptr_t address = 0;
  size_t bytes = 0;
  Check(zofModuleGetGlobal(&address, &bytes, module, "x"), "zofModuleGetGlobal(x)");
  Expect(bytes == sizeof(int), "zofModuleGetGlobal(x) reported " + std::to_string(bytes) + " bytes");
  return reinterpret_cast<int*>(address);
}

void LookUpAndUnload(int device) {
  zofModule_t module = Load("managed_kernel.code", device);
  zofFunction_t function = nullptr;
  Check(zofModuleGetFunction(&function, module, "GPU_func"), "zofModuleGetFunction(GPU_func)");
  // Called only for its checks: the lookup must succeed and report sizeof(int) bytes.
  GlobalX(module);
  Check(zofModuleUnload(module), "zofModuleUnload");
  // The stale handle must be refused with exactly zofErrorInvalidHandle; any other result, success
  // included, fails.
  Expect(zofModuleGetFunction(&function, module, "GPU_func") == zofErrorInvalidHandle,
         "an unloaded module was still usable");
  zofGetLastError();
}

void LaunchCopy(int device) {
  constexpr int kCount = 64;
  zofModule_t module = Load("vcpy_kernel.code", device);
  zofFunction_t function = nullptr;
  Check(zofModuleGetFunction(&function, module, "hello_world"), "zofModuleGetFunction(hello_world)");
  std::vector<float> in(kCount);
  // Filled with -1, which no input equals (inputs run 0, 1.5, ... 94.5), so an element the kernel
  // never wrote fails the comparison.
  std::vector<float> out(kCount, -1.0f);
  for (int i = 0; i < kCount; ++i) in[i] = float(i) * 1.5f;
  float* a = nullptr;
  float* b = nullptr;
  Check(zofMalloc(reinterpret_cast<void**>(&a), kCount * sizeof(float)), "zofMalloc(a)");
  Check(zofMalloc(reinterpret_cast<void**>(&b), kCount * sizeof(float)), "zofMalloc(b)");
  Check(zofMemcpy(a, in.data(), kCount * sizeof(float), zofMemcpyHostToDevice), "zofMemcpy(a)");
  // The addresses of the arguments, in parameter order a then b, not the pointers themselves.
  void* params[] = {&a, &b};
  // One block of kCount threads, one thread per element.
  Check(zofModuleLaunchKernel(function, 1, 1, 1, kCount, 1, 1, 0, nullptr, params, nullptr),
        "zofModuleLaunchKernel(hello_world)");
  Check(zofDeviceSynchronize(), "zofDeviceSynchronize");
  Check(zofMemcpy(out.data(), b, kCount * sizeof(float), zofMemcpyDeviceToHost), "zofMemcpy(b)");
  Expect(in == out, "hello_world did not copy its input on device " + std::to_string(device));
  Check(zofFree(a), "zofFree(a)");
  Check(zofFree(b), "zofFree(b)");
  Check(zofModuleUnload(module), "zofModuleUnload");
}

void TwoLoadsSideBySide(int device) {
  zofModule_t first = Load("managed_kernel.code", device);
  zofModule_t second = Load("managed_kernel.code", device);
  int* firstX = GlobalX(first);
  int* secondX = GlobalX(second);
  Expect(firstX != secondX, "two loads share the variable x");
  zofFunction_t firstFunction = nullptr;
  zofFunction_t secondFunction = nullptr;
  Check(zofModuleGetFunction(&firstFunction, first, "GPU_func"), "zofModuleGetFunction(first)");
  Check(zofModuleGetFunction(&secondFunction, second, "GPU_func"), "zofModuleGetFunction(second)");
  // GPU_func takes no parameters, so kernelParams and extra are null.
  Check(zofModuleLaunchKernel(firstFunction, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr),
        "zofModuleLaunchKernel(first)");
  Check(zofDeviceSynchronize(), "zofDeviceSynchronize");
  // Each load starts x at 10, so one launch of the first gives 11 there while the second must
  // still read 10; both are read on the host after synchronizing.
  Expect(*firstX == 11 && *secondX == 10,
         "after one launch of the first load: x = " + std::to_string(*firstX) + " and " +
             std::to_string(*secondX) + ", expected 11 and 10");
  Check(zofModuleUnload(first), "zofModuleUnload(first)");
  // Unloading the first must leave the second launchable, its x going from 10 to 11.
  Check(zofModuleLaunchKernel(secondFunction, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr),
        "zofModuleLaunchKernel(second) after the first was unloaded");
  Check(zofDeviceSynchronize(), "zofDeviceSynchronize");
  Expect(*secondX == 11, "the second load's x is " + std::to_string(*secondX) + ", expected 11");
  Check(zofModuleUnload(second), "zofModuleUnload(second)");
}

}  // namespace

int main(int argc, char** argv) {
  // Any argument count other than one leaves the scenario empty, which ends in the usage exit.
  const std::string scenario = argc == 2 ? argv[1] : "";
  void (*run)(int) = scenario == "1"   ? LookUpAndUnload
                     : scenario == "2" ? LaunchCopy
                     : scenario == "3" ? TwoLoadsSideBySide
                                       : nullptr;
  if (run == nullptr) {
    std::cout << "usage: testzofModuleLoadUnloadFunc_exe 1|2|3" << std::endl;
    return kUsage;
  }
  try {
    int devices = 0;
    Check(zofGetDeviceCount(&devices), "zofGetDeviceCount");
    Expect(devices > 0, "no device is visible");
    // The scenario repeats on each visible device, each run loading its modules afresh and
    // expecting x to start again at 10.
    for (int device = 0; device < devices; ++device) {
      Check(zofSetDevice(device), "zofSetDevice(" + std::to_string(device) + ")");
      run(device);
    }
  } catch (const StepFailed& failure) {
    std::cout << "scenario " << scenario << ": " << failure.step << std::endl;
    return kFailed;
  }
  return kPassed;
}
