// Device-code registration machinery behind the device header: the templates that build a
// source's device-code table (zof_code_object.h) and register it, or export it from a code object.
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

// The processors the build's device code is made for; a build may narrow the list, e.g.
// -DZOF_OFFLOAD_PROCESSORS='"vesk411"'.
#ifndef ZOF_OFFLOAD_PROCESSORS
#define ZOF_OFFLOAD_PROCESSORS ZOF_KNOWN_PROCESSORS
#endif

// What the compiler's module constructors use to schedule work at unload: the handle of the
// module (executable or library) they belong to, and the C++ runtime's registration under it.
extern void* __dso_handle;  // declared as the compiler declares it for static destructors
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso);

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

// The device-code bundle of one source: one entry per processor of the build, each listing the
// kernels' invokers and layouts and the managed variables. `Tag` is local to the source, so each
// source has its own.
template <class Tag, class Kernels, class Variables>
struct CodeBundle;

template <class Tag, auto... Kernels, auto&... Variables>
struct CodeBundle<Tag, KernelList<Kernels...>, ManagedList<Variables...>> {
  static constexpr const char* kProcessors[] = {ZOF_OFFLOAD_PROCESSORS};
  static constexpr size_t kProcessorCount = sizeof(kProcessors) / sizeof(kProcessors[0]);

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

  CodeBundle() {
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
  CodeBundle(const CodeBundle&) = delete;
  CodeBundle& operator=(const CodeBundle&) = delete;
};

// What the module constructor of one source registers with the runtime: its device code and
// kernels, unregistered when its library is unloaded, or else at exit. `Tag` is local to the
// source, so each source has its own module handle.
template <class Tag>
class SourceRegistration {
 public:
  // `data` is the source's device code as __zofRegisterFatBinary takes it.
  static void registerCode(const void* data, const char* const* kernelNames,
                           const void* const* hostHandles, size_t kernelCount) {
    if (handle_ == nullptr) handle_ = __zofRegisterFatBinary(data);
    for (size_t i = 0; i < kernelCount; ++i)
      __zofRegisterFunction(handle_, hostHandles[i], const_cast<char*>(kernelNames[i]),
                            kernelNames[i], unsigned(-1), nullptr);
    // Under this module's (executable's or library's) own handle, so that it runs when a library
    // is unloaded, or else at exit.
    __cxa_atexit(&SourceRegistration::unregister, nullptr, &__dso_handle);
  }
  static void** handle() { return handle_; }

 private:
  static void unregister(void*) {
    if (handle_ == nullptr) return;
    __zofUnregisterFatBinary(handle_);
    handle_ = nullptr;
  }

  static inline void** handle_ = nullptr;
};

// The registration of one source with the runtime: its bundle, registered by the module
// constructor (this object's constructor, at static initialisation).
template <class Tag, class Kernels, class Variables>
class CodeModule {
 public:
  using Code = CodeBundle<Tag, Kernels, Variables>;

  CodeModule() {
    Code& code = storage();
    std::array<const char*, std::tuple_size_v<decltype(Code::kernels)>> names;
    for (size_t i = 0; i < names.size(); ++i) names[i] = code.kernels[i].name;
    SourceRegistration<Tag>::registerCode(&code.bundle, names.data(), code.hostHandles.data(),
                                          names.size());
    for (size_t i = 0; i < code.variables.size(); ++i) {
      zof_variable_entry& variable = code.variables[i];
      __zofRegisterManagedVar(SourceRegistration<Tag>::handle(), &code.storageSlots[i],
                              variable.address, variable.name, variable.size, variable.align);
    }
  }

  // The source's device-code bundle, as registered.
  static const zof_code_bundle& bundle() { return storage().bundle; }

 private:
  // Built on first use and never destroyed: the runtime may look at it until the process ends.
  static Code& storage() {
    static Code* code = new Code;
    return *code;
  }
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

// The device-code table of a code-object file: nothing is registered at load; the runtime's
// module loader asks the exported entry point for the bundle. The bundle lives as long as the
// loaded object (each load of the file has its own kernels' variables and its own bundle). The
// digest note is filled in by zofcc once the object is linked.
#define ZOF_CODE_OBJECT(kernels, managed)                                                    \
  namespace {                                                                                \
  struct zof_code_object_tag {};                                                             \
  }                                                                                          \
  extern "C" __attribute__((visibility("default"))) const zof_code_bundle* ZOF_CODE_OBJECT_ENTRY( \
      void) {                                                                                \
    static const ::zof::device::CodeBundle<zof_code_object_tag, kernels, managed> code;      \
    return &code.bundle;                                                                     \
  }                                                                                          \
  ZOF_CODE_OBJECT_DIGEST_NOTE
