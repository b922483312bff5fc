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
//
// Dynamic shared memory: `T* p = __zof_dynamic_shared<T>();` in a kernel gives the block's
// dynamic shared memory, of the size the launch asked for (aligned to 16 bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "zof/zof_code_object.h"
#include "zof/zof_runtime.h"

// ---------------------------------------------------------------------------------------------
// Qualifiers

#define __global__
#define __host__
// Device functions and variables may go unused in a given build, as with a GPU compiler.
#define __device__ __attribute__((unused))
#define __managed__ __device__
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
// A short pause between clock polls: gives the CPU away for about `n` microseconds.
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
template <class... Params, class... Args>
inline void hostStub(void (*kernel)(Params...), Args&&... args) {
  std::tuple<std::remove_cv_t<Params>...> values(std::forward<Args>(args)...);
  std::array<void*, sizeof...(Params)> addresses = std::apply(
      [](auto&... value) { return std::array<void*, sizeof...(Params)>{&value...}; }, values);
  dim3 grid;
  dim3 block;
  size_t sharedMemBytes = 0;
  zofStream_t stream = nullptr;
  if (__zofPopCallConfiguration(&grid, &block, &sharedMemBytes, &stream) != zofSuccess) return;
  zofLaunchKernel(reinterpret_cast<const void*>(kernel), grid, block, addresses.data(),
                  sharedMemBytes, stream);
}
}  // namespace zof::device

template <class... Params, class... Args>
inline void zofLaunchKernelGGL(void (*kernel)(Params...), dim3 grid, dim3 block,
                               size_t sharedMemBytes, zofStream_t stream, Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "one argument per kernel parameter");
  if (__zofPushCallConfiguration(grid, block, sharedMemBytes, stream) != zofSuccess) return;
  ::zof::device::hostStub(kernel, std::forward<Args>(args)...);
}

// ---------------------------------------------------------------------------------------------
// Registration: what the compiler emits for each source with kernels.

// The processors the build's device code is made for; a build may narrow the list, e.g.
// -DZOF_OFFLOAD_PROCESSORS='"vesk411"'.
#ifndef ZOF_OFFLOAD_PROCESSORS
#define ZOF_OFFLOAD_PROCESSORS                                                                 \
  "vesk101", "vesk102", "vesk103", "vesk104", "vesk105", "vesk106", "vesk107", "vesk108",      \
      "vesk111", "vesk112", "vesk113", "vesk114", "vesk201", "vesk202", "vesk203", "vesk204",  \
      "vesk211", "vesk212", "vesk213", "vesk214", "vesk215", "vesk216", "vesk217", "vesk301",  \
      "vesk302", "vesk303", "vesk304", "vesk311", "vesk312", "vesk313", "vesk314", "vesk321",  \
      "vesk322", "vesk401", "vesk402", "vesk411", "vesk412"
#endif

// Its type name embeds the mangled name of F (a function or variable address). It lives in the
// global namespace so that nothing in F's name can refer back into it.
template <auto F>
struct zof_linkage_name_tag {};

namespace zof::device {

// The symbol-table name of the entity whose zof_linkage_name_tag has the type name
// `tagTypeName` (as typeid gives it).
__attribute__((visibility("default"))) std::string linkageName(const char* tagTypeName);

template <auto Entity>
std::string linkageNameOf() {
  return linkageName(typeid(zof_linkage_name_tag<Entity>).name());
}

// Invoker, thread loop and parameter layout of one kernel, generated from its function type.
template <auto Kernel>
struct KernelCode;

template <class... Params, void (*Kernel)(Params...)>
struct KernelCode<Kernel> {
  static_assert((std::is_trivially_copyable_v<Params> && ...),
                "kernel parameters are copied as bytes at launch");
  static_assert(((alignof(Params) <= alignof(std::max_align_t)) && ...),
                "kernel parameters may be aligned to at most alignof(std::max_align_t)");

  static constexpr std::array<zof_param_layout, sizeof...(Params)> layout{
      {{static_cast<uint32_t>(sizeof(Params)), static_cast<uint32_t>(alignof(Params))}...}};

  static void invoke(void** args) { invokeWith(args, std::index_sequence_for<Params...>{}); }

  static void runThreads(void** args, uint32_t firstThread, const bool* stop) {
    runThreadsWith(args, firstThread, stop, std::index_sequence_for<Params...>{});
  }

 private:
  template <size_t... I>
  static void invokeWith([[maybe_unused]] void** args, std::index_sequence<I...>) {
    Kernel(*static_cast<Params*>(args[I])...);
  }

  // A plain loop around the kernel's body: the built-ins it reads are the values just stored, and
  // only threadIdx.x changes from one thread to the next within a row.
  template <size_t... I>
  static void runThreadsWith([[maybe_unused]] void** args, uint32_t firstThread, const bool* stop,
                             std::index_sequence<I...>) {
    // The launch's argument values stay as they are while its grid runs; every thread gets its
    // own copy of them as parameters.
    [[maybe_unused]] const std::tuple<std::remove_cv_t<Params>...> values(
        *static_cast<Params*>(args[I])...);
    const zof_builtin_dim3 shape = blockDim;
    unsigned x = 0, y = 0, z = 0;
    if (firstThread != 0) {  // the loop goes on after a barrier
      x = firstThread % shape.x;
      y = firstThread / shape.x % shape.y;
      z = firstThread / shape.x / shape.y;
    }
    for (; z < shape.z; ++z, y = 0) {
      threadIdx.z = z;
      for (; y < shape.y; ++y, x = 0) {
        threadIdx.y = y;
        for (; x < shape.x; ++x) {
          threadIdx.x = x;
          Kernel(std::get<I>(values)...);
          if (*stop) return;
        }
      }
    }
  }
};

template <auto... Kernels>
struct KernelList {};
template <auto&... Variables>
struct ManagedList {};

// The registration of one source: its device-code bundle, registered by the module constructor
// (this object's constructor, at static initialisation) and unregistered at exit. `Tag` is local
// to the source, so each source has its own bundle and module handle.
template <class Tag, class Kernels, class Variables>
class CodeModule;

template <class Tag, auto... Kernels, auto&... Variables>
class CodeModule<Tag, KernelList<Kernels...>, ManagedList<Variables...>> {
 public:
  CodeModule() {
    Storage& code = storage();
    if (handle_ == nullptr) handle_ = __zofRegisterFatBinary(&code.bundle);
    for (size_t i = 0; i < code.kernels.size(); ++i) {
      const char* name = code.kernels[i].name;
      __zofRegisterFunction(handle_, code.hostHandles[i], const_cast<char*>(name), name,
                            unsigned(-1), nullptr);
    }
    for (size_t i = 0; i < code.variables.size(); ++i) {
      zof_variable_entry& variable = code.variables[i];
      __zofRegisterManagedVar(handle_, &code.storageSlots[i], variable.address, variable.name,
                              variable.size, variable.align);
    }
    std::atexit(&CodeModule::unregister);
  }

  // The source's device-code bundle, as registered.
  static const zof_code_bundle& bundle() { return storage().bundle; }

 private:
  static constexpr const char* kProcessors[] = {ZOF_OFFLOAD_PROCESSORS};
  static constexpr size_t kProcessorCount = sizeof(kProcessors) / sizeof(kProcessors[0]);

  struct Storage {
    std::array<std::string, sizeof...(Kernels)> kernelNames{linkageNameOf<Kernels>()...};
    std::array<const void*, sizeof...(Kernels)> hostHandles{
        reinterpret_cast<const void*>(Kernels)...};
    std::array<zof_kernel_entry, sizeof...(Kernels)> kernels;
    std::array<std::string, sizeof...(Variables)> variableNames{linkageNameOf<&Variables>()...};
    std::array<zof_variable_entry, sizeof...(Variables)> variables;
    // Where a managed variable's storage is, for __zofRegisterManagedVar.
    std::array<void*, sizeof...(Variables)> storageSlots{static_cast<void*>(&Variables)...};
    std::array<zof_code_entry, kProcessorCount> entries;
    zof_code_bundle bundle;

    Storage() {
      size_t k = 0;
      ((kernels[k] = {kernelNames[k].c_str(), &KernelCode<Kernels>::invoke,
                      static_cast<uint32_t>(KernelCode<Kernels>::layout.size()),
                      KernelCode<Kernels>::layout.data(), &KernelCode<Kernels>::runThreads},
        ++k),
       ...);
      size_t v = 0;
      ((variables[v] = {variableNames[v].c_str(), static_cast<void*>(&Variables),
                        sizeof(Variables), static_cast<uint32_t>(alignof(decltype(Variables))),
                        zof_variable_managed},
        ++v),
       ...);
      for (size_t p = 0; p < kProcessorCount; ++p)
        entries[p] = {kProcessors[p], kernels.data(), static_cast<uint32_t>(kernels.size()),
                      variables.data(), static_cast<uint32_t>(variables.size())};
      bundle = {ZOF_CODE_BUNDLE_MAGIC, ZOF_CODE_BUNDLE_VERSION, entries.data(),
                static_cast<uint32_t>(entries.size())};
    }
  };

  // Built on first use and never destroyed: the runtime may look at it until the process ends.
  static Storage& storage() {
    static Storage* code = new Storage;
    return *code;
  }

  static void unregister() {
    if (handle_ == nullptr) return;
    __zofUnregisterFatBinary(handle_);
    handle_ = nullptr;
  }

  static inline void** handle_ = nullptr;
};

}  // namespace zof::device

#define ZOF_KERNELS(...) ::zof::device::KernelList<__VA_ARGS__>
#define ZOF_MANAGED(...) ::zof::device::ManagedList<__VA_ARGS__>
// The registration block of a source: `zof_code_module` is the source's module; its bundle() is
// the source's device-code bundle.
#define ZOF_REGISTER_CODE(kernels, managed)                  \
  namespace {                                                \
  struct zof_code_module_tag {};                             \
  }                                                          \
  static const ::zof::device::CodeModule<zof_code_module_tag, kernels, managed> zof_code_module
#define ZOF_REGISTER_KERNELS(...) ZOF_REGISTER_CODE(ZOF_KERNELS(__VA_ARGS__), ZOF_MANAGED())
