// Device header of the CPU platform: kernel qualifiers, built-ins, and the code a GPU compiler
// would emit for kernels (device-code registration and the launch sequence), as plain C++.
//
// A kernel is an ordinary function compiled by g++. Each source with kernels ends with one
// registration block at file scope, after the kernels (which may live in an unnamed namespace):
//
//   ZOF_REGISTER_KERNELS(ChainHead, ChainTail);                      // kernels only
//   ZOF_REGISTER_CODE(ZOF_KERNELS(GPU_func), ZOF_MANAGED(x, y));     // kernels and managed vars
//
// and launches with zofLaunchKernelGGL(kernel, grid, block, sharedMemBytes, stream, args...).
// A source compiled by zofcc into a code object carries no registration block: the driver finds
// its kernels and managed variables and adds the block itself.
//
// Dynamic shared memory: `T* p = __zof_dynamic_shared<T>();` in a kernel gives the block's
// dynamic shared memory, of the size the launch asked for (aligned to 16 bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "zof/zof_code_object.h"
#include "zof/zof_runtime.h"

// ---------------------------------------------------------------------------------------------
// Qualifiers

// When zofcc builds a code object (ZOF_CODE_OBJECT_BUILD), kernels and managed variables are
// kept and placed in sections of their own, where the driver finds them in the compiled object.
// Other builds leave them unmarked: g++ cannot put template and plain functions in one named
// section, and registration blocks name their kernels anyway.
#ifdef ZOF_CODE_OBJECT_BUILD
#define __global__ __attribute__((used, section(ZOF_KERNEL_SECTION)))
#define __managed__ __attribute__((used, section(ZOF_MANAGED_SECTION)))
#else
#define __global__
#define __managed__ __attribute__((unused))
#endif
#define __host__
// Device functions and variables may go unused in a given build, as with a GPU compiler.
#define __device__ __attribute__((unused))
#define __forceinline__ inline __attribute__((always_inline))
// A block runs wholly on one OS thread, and an OS thread runs one block at a time, so
// thread-local storage is exactly per-block storage. (A `__shared__ T x[N];` declaration cannot
// be rerouted into an arena without a compiler, so static shared memory is reported as 0 bytes.)
#define __shared__ static thread_local

// ---------------------------------------------------------------------------------------------
// Built-ins

struct uint3 {
  unsigned int x;
  unsigned int y;
  unsigned int z;
};

// The type of blockDim and gridDim: a dim3 without constructors (a type with one is never taken
// as unchanging by the compiler, even when declared const), usable wherever a dim3 is.
struct zof_builtin_dim3 {
  unsigned int x;
  unsigned int y;
  unsigned int z;
  constexpr operator dim3() const { return dim3(x, y, z); }
};

// The running GPU thread's coordinates. The platform keeps them per OS thread and switches them
// with the GPU thread that runs, so reading them costs a thread-local load. Kernels only read
// the block's coordinates and the launch shape, which stay fixed while a block runs: they are
// read-only here, so the compiler may keep them in registers across the kernel's own stores.
// (The runtime, which sets them, defines ZOF_RUNTIME_SETS_BUILTINS.)
#ifdef ZOF_RUNTIME_SETS_BUILTINS
#define ZOF_FIXED_BUILTIN
#else
#define ZOF_FIXED_BUILTIN const
#endif
extern "C" {
__attribute__((visibility("default"))) extern __thread uint3 threadIdx;
__attribute__((visibility("default"))) extern __thread ZOF_FIXED_BUILTIN uint3 blockIdx;
__attribute__((visibility("default"))) extern __thread ZOF_FIXED_BUILTIN zof_builtin_dim3 blockDim;
__attribute__((visibility("default"))) extern __thread ZOF_FIXED_BUILTIN zof_builtin_dim3 gridDim;
}
#undef ZOF_FIXED_BUILTIN

// Block-wide barrier: returns when every thread of the block that has not returned reached it.
ZOF_API void __syncthreads(void);
// The device's constant-rate wall clock: `rate_kHz * ms` ticks are `ms` milliseconds.
ZOF_API uint64_t wall_clock64(void);
// A short pause between clock polls, as a GPU's sleep instruction: about `n` times 64 cycles of
// a 2 GHz device clock (32 ns each). Keeps the core unless another thread of the runtime waits
// for one, or other processes took it from the calling thread lately.
ZOF_API void __zof_sleep(unsigned int n);
// Faults the kernel (an illegal instruction): the grid stops, and the fault is reported through
// zofExtGetLastError and the next synchronisation of the launch's stream.
ZOF_API __attribute__((noreturn)) void __zof_trap(void);
ZOF_API void* __zof_dynamic_shared_memory(void);

template <class T = unsigned char>
inline T* __zof_dynamic_shared() {
  return static_cast<T*>(__zof_dynamic_shared_memory());
}

// ---------------------------------------------------------------------------------------------
// Atomics: the compiler's atomic built-ins on real memory; each returns the old value.

namespace zof::device {
// Replaces *address by update(old) atomically.
template <class T, class Update>
inline T atomicUpdate(T* address, Update update) {
  T old;
  __atomic_load(address, &old, __ATOMIC_RELAXED);
  T desired = update(old);
  while (!__atomic_compare_exchange(address, &old, &desired, true, __ATOMIC_SEQ_CST,
                                    __ATOMIC_RELAXED))
    desired = update(old);
  return old;
}
}  // namespace zof::device

#define ZOF_INTEGER_ATOMICS(T)                                                               \
  inline T atomicAdd(T* address, T value) {                                                  \
    return __atomic_fetch_add(address, value, __ATOMIC_SEQ_CST);                             \
  }                                                                                          \
  inline T atomicSub(T* address, T value) {                                                  \
    return __atomic_fetch_sub(address, value, __ATOMIC_SEQ_CST);                             \
  }                                                                                          \
  inline T atomicExch(T* address, T value) {                                                 \
    return __atomic_exchange_n(address, value, __ATOMIC_SEQ_CST);                            \
  }                                                                                          \
  inline T atomicCAS(T* address, T compare, T value) {                                       \
    __atomic_compare_exchange_n(address, &compare, value, false, __ATOMIC_SEQ_CST,           \
                                __ATOMIC_SEQ_CST);                                           \
    return compare;                                                                          \
  }                                                                                          \
  inline T atomicMax(T* address, T value) {                                                  \
    return ::zof::device::atomicUpdate(address,                                              \
                                       [value](T old) { return old < value ? value : old; }); \
  }                                                                                          \
  inline T atomicMin(T* address, T value) {                                                  \
    return ::zof::device::atomicUpdate(address,                                              \
                                       [value](T old) { return value < old ? value : old; }); \
  }
ZOF_INTEGER_ATOMICS(int)
ZOF_INTEGER_ATOMICS(unsigned int)
ZOF_INTEGER_ATOMICS(unsigned long long)
#undef ZOF_INTEGER_ATOMICS

inline float atomicAdd(float* address, float value) {
  return ::zof::device::atomicUpdate(address, [value](float old) { return old + value; });
}
inline double atomicAdd(double* address, double value) {
  return ::zof::device::atomicUpdate(address, [value](double old) { return old + value; });
}
inline float atomicExch(float* address, float value) {
  float old;
  __atomic_exchange(address, &value, &old, __ATOMIC_SEQ_CST);
  return old;
}

// ---------------------------------------------------------------------------------------------
// Launch: the compiler's sequence. The configuration is pushed, then the kernel's host stub pops
// it and launches with the kernel's host-side address as its handle. Launches give no result; a
// failure shows in zofGetLastError.

namespace zof::device {
// Calls `launch` with the array of the addresses of the argument values, converted to the
// kernel's parameter types.
template <class... Params, class Launch, class... Args>
inline void withArgumentAddresses(void (*)(Params...), Launch&& launch, Args&&... args) {
  std::tuple<std::remove_cv_t<Params>...> values(std::forward<Args>(args)...);
  std::array<void*, sizeof...(Params)> addresses = std::apply(
      [](auto&... value) { return std::array<void*, sizeof...(Params)>{&value...}; }, values);
  launch(addresses.data());
}

template <class... Params, class... Args>
inline void hostStub(void (*kernel)(Params...), Args&&... args) {
  dim3 grid;
  dim3 block;
  size_t sharedMemBytes = 0;
  zofStream_t stream = nullptr;
  if (__zofPopCallConfiguration(&grid, &block, &sharedMemBytes, &stream) != zofSuccess) return;
  withArgumentAddresses(
      kernel,
      [&](void** addresses) {
        zofLaunchKernel(reinterpret_cast<const void*>(kernel), grid, block, addresses,
                        sharedMemBytes, stream);
      },
      std::forward<Args>(args)...);
}
}  // namespace zof::device

template <class... Params, class... Args>
inline void zofLaunchKernelGGL(void (*kernel)(Params...), dim3 grid, dim3 block,
                               size_t sharedMemBytes, zofStream_t stream, Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "one argument per kernel parameter");
  if (__zofPushCallConfiguration(grid, block, sharedMemBytes, stream) != zofSuccess) return;
  ::zof::device::hostStub(kernel, std::forward<Args>(args)...);
}

// Extended launch: the start event is recorded when the kernel starts running, the stop event
// when it has ended.
template <class... Params, class... Args>
inline void zofExtLaunchKernelGGL(void (*kernel)(Params...), dim3 grid, dim3 block,
                                  size_t sharedMemBytes, zofStream_t stream, zofEvent_t startEvent,
                                  zofEvent_t stopEvent, int flags, Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "one argument per kernel parameter");
  ::zof::device::withArgumentAddresses(
      kernel,
      [&](void** addresses) {
        zofExtLaunchKernel(reinterpret_cast<const void*>(kernel), grid, block, addresses,
                           sharedMemBytes, stream, startEvent, stopEvent, flags);
      },
      std::forward<Args>(args)...);
}

// ---------------------------------------------------------------------------------------------
// Registration: what the compiler emits for each source with kernels (ZOF_REGISTER_CODE,
// ZOF_REGISTER_KERNELS), and for a code-object file (ZOF_CODE_OBJECT, written by zofcc).

#include "zof/detail/registration.h"
