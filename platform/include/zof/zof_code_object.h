// Device-code table format of the CPU platform.
//
// A program carries its device code as bundles: one bundle per source with kernels, registered
// at start-up (__zofRegisterFatBinary). A bundle holds one entry per processor the code was built
// for; an entry maps each kernel's mangled name to its invoker and parameter layout, and lists the
// source's variables. A code-object file is a shared object exporting the function
// ZOF_CODE_OBJECT_ENTRY, which returns its bundle, so registered bundles and loaded code objects
// share one format.
#pragma once

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#define ZOF_CODE_BUNDLE_MAGIC 0x42464f5au  // "ZOFB"
#define ZOF_CODE_BUNDLE_VERSION 1u
#define ZOF_CODE_OBJECT_ENTRY zof_code_object_entry
#define ZOF_CODE_OBJECT_SYMBOL "zof_code_object_entry"

// A code-object file carries one note of this name and type, whose 4-byte description zofcc
// fills with the CRC-32 of the whole file without those 4 bytes; the loader maps no file whose
// note is missing or does not match. The registration block of a code object emits the note with
// a zero description.
#define ZOF_CODE_OBJECT_NOTE_NAME "ZOF"
#define ZOF_CODE_OBJECT_NOTE_DIGEST 1
#define ZOF_CODE_OBJECT_DIGEST_NOTE                                                 \
  __asm__(".pushsection .note.zof.digest, \"a\", @note\n"                            \
          ".balign 4\n"                                                             \
          ".long 4, 4, " ZOF_CODE_OBJECT_STRING(ZOF_CODE_OBJECT_NOTE_DIGEST) "\n"    \
          ".asciz \"" ZOF_CODE_OBJECT_NOTE_NAME "\"\n"                                \
          ".long 0\n"                                                               \
          ".popsection")
#define ZOF_CODE_OBJECT_STRING(value) ZOF_CODE_OBJECT_STRING_OF(value)
#define ZOF_CODE_OBJECT_STRING_OF(value) #value

// Every processor name the platform knows: devices may be configured with these only.
#define ZOF_KNOWN_PROCESSORS                                                                   \
  "vesk101", "vesk102", "vesk103", "vesk104", "vesk105", "vesk106", "vesk107", "vesk108",      \
      "vesk111", "vesk112", "vesk113", "vesk114", "vesk201", "vesk202", "vesk203", "vesk204",  \
      "vesk211", "vesk212", "vesk213", "vesk214", "vesk215", "vesk216", "vesk217", "vesk301",  \
      "vesk302", "vesk303", "vesk304", "vesk311", "vesk312", "vesk313", "vesk314", "vesk321",  \
      "vesk322", "vesk401", "vesk402", "vesk411", "vesk412"

// The sections in which the device header places kernels and managed variables, so that the
// compiler driver finds them in a compiled object.
#define ZOF_KERNEL_SECTION "zof_kernels"
#define ZOF_MANAGED_SECTION "zof_managed"

#ifdef __cplusplus
extern "C" {
#endif

// Runs one GPU thread of the kernel: `args[i]` is the address of the value of parameter i.
typedef void (*zof_kernel_invoker)(void** args);

// Runs GPU threads of the running block one after another, the thread with linear index
// `firstThread` (x fastest, then y, then z) first, setting threadIdx for each: the kernel's body
// inlines into it. Ends after the block's last thread, or after a thread that leaves `*stop`
// set (it reached a barrier and keeps the stack it ran on).
typedef void (*zof_thread_loop)(void** args, uint32_t firstThread, const bool* stop);

// Size and alignment of one kernel parameter, as the invoker reads it.
typedef struct zof_param_layout {
  uint32_t size;
  uint32_t align;
} zof_param_layout;

typedef struct zof_kernel_entry {
  const char* name;  // the kernel's mangled name
  zof_kernel_invoker invoke;
  uint32_t paramCount;
  const zof_param_layout* params;  // paramCount entries
  zof_thread_loop runThreads;      // null: the runtime calls `invoke` once per thread
} zof_kernel_entry;

enum {
  zof_variable_device = 0x0,
  zof_variable_managed = 0x1,
};

// A variable of the device code. On the CPU its storage is the variable itself.
typedef struct zof_variable_entry {
  const char* name;  // the variable's linkage name
  void* address;
  size_t size;
  uint32_t align;
  uint32_t flags;  // zof_variable_device or zof_variable_managed
} zof_variable_entry;

// The device code built for one processor.
typedef struct zof_code_entry {
  const char* processor;  // bare processor name, e.g. "vesk411"
  const zof_kernel_entry* kernels;
  uint32_t kernelCount;
  const zof_variable_entry* variables;
  uint32_t variableCount;
} zof_code_entry;

typedef struct zof_code_bundle {
  uint32_t magic;    // ZOF_CODE_BUNDLE_MAGIC
  uint32_t version;  // ZOF_CODE_BUNDLE_VERSION
  const zof_code_entry* entries;
  uint32_t entryCount;
} zof_code_bundle;

// The exported entry point of a code-object file.
typedef const zof_code_bundle* (*zof_code_object_entry_fn)(void);

#ifdef __cplusplus
}
#endif
