// A code object whose device-code table is broken in the one way FAULT selects (0: none), for
// the loader's refusal tests. Written by hand on purpose: zofcc never makes such a table. The
// build stamps its digest note as zofcc would, so that the table is what the loader refuses.
#include <cstdlib>

#include "zof/zof_code_object.h"

ZOF_CODE_OBJECT_DIGEST_NOTE;

namespace {

void invoke(void**) {}

zof_param_layout params[] = {{8, 8}};
zof_kernel_entry kernels[] = {{"k", invoke, 1, params, nullptr}};
int storage = 0;
zof_variable_entry variables[] = {{"v", &storage, sizeof storage, alignof(int), zof_variable_managed}};
zof_code_entry entries[] = {{"vesk411", kernels, 1, variables, 1}};
zof_code_bundle bundle = {ZOF_CODE_BUNDLE_MAGIC, ZOF_CODE_BUNDLE_VERSION, entries, 1};

}  // namespace

// Fault 12 exports its table under another name: the file is no code object, and its
// constructor, which leaves a mark, must never run.
#if FAULT == 12
#define ENTRY_POINT some_other_entry
__attribute__((constructor)) static void leaveMark() {
  setenv("ZOF_TEST_CONSTRUCTOR_RAN", "1", 1);
}
#else
#define ENTRY_POINT ZOF_CODE_OBJECT_ENTRY
#endif

extern "C" __attribute__((visibility("default"))) const zof_code_bundle* ENTRY_POINT() {
  switch (FAULT) {
    case 1: bundle.magic = 0x12345678; break;
    case 2: bundle.version = ZOF_CODE_BUNDLE_VERSION + 1; break;
    case 3: bundle.entryCount = 0; break;
    case 4: bundle.entries = nullptr; break;
    case 5: entries[0].processor = nullptr; break;
    case 6: kernels[0].name = nullptr; break;
    case 7: kernels[0].invoke = nullptr; break;
    case 8: kernels[0].params = nullptr; break;
    case 9: params[0].align = 3; break;
    case 10: variables[0].address = nullptr; break;
    case 11: return nullptr;
  }
  return &bundle;
}
