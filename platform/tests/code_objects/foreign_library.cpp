// A shared object that zofcc did not build: it exports a well-formed device-code table but has no
// digest, and its constructor leaves a mark in the environment if it ever runs.
#include <cstdlib>

#include "zof/zof_code_object.h"

namespace {

void invoke(void**) {}

zof_kernel_entry kernels[] = {{"k", invoke, 0, nullptr, nullptr}};
zof_code_entry entries[] = {{"vesk411", kernels, 1, nullptr, 0}};
zof_code_bundle bundle = {ZOF_CODE_BUNDLE_MAGIC, ZOF_CODE_BUNDLE_VERSION, entries, 1};

__attribute__((constructor)) void leaveMark() { setenv("ZOF_TEST_CONSTRUCTOR_RAN", "1", 1); }

}  // namespace

extern "C" __attribute__((visibility("default"))) const zof_code_bundle* ZOF_CODE_OBJECT_ENTRY() {
  return &bundle;
}
