// Code objects loaded with the module interface and launched through the extra-parameter list:
// one lying beside the program, and one the platform's kernel compiler driver builds at run time
// for the processor of device 0.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "zof_test_common.h"
#include "zof_test_process.h"

namespace {

bool testCodeObjFile(const char* codeObjFile) {
  const int LEN = 64;
  const int SIZE = LEN * sizeof(float);
  float* A = new float[LEN];
  float* B = new float[LEN];
  for (int i = 0; i < LEN; ++i) {
    A[i] = static_cast<float>(i);
    B[i] = 0;
  }
  void* Ad = nullptr;
  void* Bd = nullptr;
  ZOF_CHECK(zofMalloc(&Ad, SIZE));
  ZOF_CHECK(zofMalloc(&Bd, SIZE));
  ZOF_CHECK(zofMemcpy(Ad, A, SIZE, zofMemcpyHostToDevice));
  ZOF_CHECK(zofMemcpy(Bd, B, SIZE, zofMemcpyHostToDevice));
  zofModule_t Module;
  ZOF_CHECK(zofModuleLoad(&Module, codeObjFile));
  zofFunction_t Function;
  const char* kernel_name = "hello_world";
  ZOF_CHECK(zofModuleGetFunction(&Function, Module, kernel_name));
  zofStream_t stream;
  ZOF_CHECK(zofStreamCreate(&stream));

  struct {
    void* _Ad;
    void* _Bd;
  } args;
  args._Ad = Ad;
  args._Bd = Bd;
  size_t size = sizeof(args);
  void* config[] = {ZOF_LAUNCH_PARAM_BUFFER_POINTER, &args, ZOF_LAUNCH_PARAM_BUFFER_SIZE, &size,
                    ZOF_LAUNCH_PARAM_END};
  ZOF_CHECK(zofModuleLaunchKernel(Function, 1, 1, 1, LEN, 1, 1, 0, stream, NULL,
                                  reinterpret_cast<void**>(&config)));
  ZOF_CHECK(zofStreamSynchronize(stream));
  ZOF_CHECK(zofStreamDestroy(stream));
  ZOF_CHECK(zofMemcpy(B, Bd, SIZE, zofMemcpyDeviceToHost));
  bool btestPassed = true;
  for (int i = 0; i < LEN; ++i) {
    if (A[i] != B[i]) {
      btestPassed = false;
      break;
    }
  }
  ZOF_CHECK(zofFree(Bd));
  ZOF_CHECK(zofFree(Ad));
  delete[] B;
  delete[] A;
  ZOF_CHECK(zofModuleUnload(Module));
  return btestPassed;
}

// A private directory for the kernel source, removed with its contents however the test ends.
struct SourceDirectory {
  std::string path;
  SourceDirectory() {
    std::string pattern = (fs::temp_directory_path() / "vcpy_kernel-XXXXXX").string();
    REQUIRE(mkdtemp(pattern.data()) != nullptr);
    path = pattern;
  }
  ~SourceDirectory() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

constexpr const char* kMultiTargetCodeObject = "vcpy_kernel_multarch.code";

// The code object the driver builds in the working directory. One left there earlier is removed
// before the driver runs, so that it is never loaded in place of this run's; this run's is
// removed however the test ends.
struct BuiltCodeObject {
  BuiltCodeObject() {
    std::error_code error;
    fs::remove(kMultiTargetCodeObject, error);
    INFO("Cannot remove the earlier " << kMultiTargetCodeObject << ": " << error.message());
    REQUIRE(!error);
  }
  ~BuiltCodeObject() {
    std::error_code ignored;
    fs::remove(kMultiTargetCodeObject, ignored);
  }
};

// The driver and the source are this build's own: a driver that is missing, cannot run, fails or
// writes nothing fails the section, like a source that cannot be written.
bool testMultiTargArchCodeObj() {
  static const std::string CodeObj = std::string("#include \"zof/zof_runtime.h\"\n") +
                                     "extern \"C\" __global__ void hello_world(float* a, float* b) {\n" +
                                     "  int tx = threadIdx.x;\n" + "  b[tx] = a[tx];\n" + "}";
  zofDeviceProp_t props;
  ZOF_CHECK(zofGetDeviceProperties(&props, 0));
  SourceDirectory directory;
  const std::string source = directory.path + "/vcpy_kernel.cpp";
  std::ofstream file(source);
  file << CodeObj;
  file.close();
  {
    INFO("Code Object File: " << source << " not written");
    REQUIRE(file.good());
  }
  BuiltCodeObject output;
  // The driver gets its arguments as a vector: the processor name the runtime reports never
  // passes through a shell.
  zof::SpawnProc compiler(ZOF_KERNEL_COMPILER, true, true);
  const int status = compiler.runWithArguments({std::string("--offload-arch=") + props.tarvArchName,
                                                source, "-o", kMultiTargetCodeObject, "--genco"});
  {
    INFO("Kernel compiler driver " << ZOF_KERNEL_COMPILER << " exited with status " << status
                                   << ", output: " << compiler.getOutput());
    REQUIRE(status == 0);
  }
  {
    INFO("Kernel compiler driver " << ZOF_KERNEL_COMPILER << " left no " << kMultiTargetCodeObject);
    REQUIRE(access(kMultiTargetCodeObject, F_OK) == 0);
  }
  return testCodeObjFile(kMultiTargetCodeObject);
}

}  // namespace

TEST_CASE("Unit_zofModule_Functional",
          "[load][level_1][level_2][standard][comprehensive][full][module][vesk101]") {
  bool TestPassed = true;
  SECTION("Code object file test on current GPU") {
    TestPassed = testCodeObjFile("vcpy_kernel.code");
    REQUIRE(TestPassed == true);
  }
  SECTION("Code object file test on multiple GPUs") {
    TestPassed = testMultiTargArchCodeObj();
    REQUIRE(TestPassed == true);
  }
}
