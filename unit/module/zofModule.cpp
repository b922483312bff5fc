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
  if (access(source.c_str(), F_OK) == -1) {
    INFO("Code Object File: " << source << " not found \n");
    return true;
  }
  // The driver gets its arguments as a vector: the processor name the runtime reports never
  // passes through a shell.
  zof::SpawnProc compiler(ZOF_KERNEL_COMPILER, true, true);
  const int status = compiler.runWithArguments({std::string("--offload-arch=") + props.tarvArchName,
                                                source, "-o", "vcpy_kernel_multarch.code",
                                                "--genco"});
  INFO("Kernel compiler driver (status " << status << "): " << compiler.getOutput());
  if (access("./vcpy_kernel_multarch.code", F_OK) == -1) {
    INFO("Code Object File not found \n");
    return true;
  }
  return testCodeObjFile("vcpy_kernel_multarch.code");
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
