// zofcc, the kernel compiler driver: code objects with one entry per requested processor, the
// kernels and managed variables it finds by itself, and its one-line refusals that leave no file.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <catch2/catch_test_macros.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "kernel_test_support.h"

extern char** environ;

namespace fs = std::filesystem;
using zof::test::ManagedArray;

namespace {

// The five-line source of the suite's multi-target test, unchanged.
const char* const kFiveLineSource =
    "#include \"zof/zof_runtime.h\"\n"
    "extern \"C\" __global__ void hello_world(float* a, float* b) {\n"
    "  int tx = threadIdx.x;\n"
    "  b[tx] = a[tx];\n"
    "}";

std::string FileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A private directory holding the test's files, with a temporary directory of its own for the
// driver (TMPDIR), removed with its contents.
struct Workspace {
  fs::path root;
  Workspace() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zofcc-test-XXXXXX";
    REQUIRE(mkdtemp(pattern.data()) != nullptr);
    root = pattern;
    fs::create_directory(root / "tmp");
  }
  ~Workspace() { fs::remove_all(root); }
  std::string write(const std::string& name, const std::string& contents) const {
    std::ofstream(root / name, std::ios::binary) << contents;
    return (root / name).string();
  }
  std::string path(const std::string& name) const { return (root / name).string(); }
  bool temporaryDirectoryEmpty() const { return fs::is_empty(root / "tmp"); }
};

struct DriverRun {
  int status = -1;
  std::string errors;  // standard error
};

// Runs zofcc with `arguments` in the workspace, with the workspace's temporary directory.
DriverRun RunDriver(const Workspace& workspace, const std::vector<std::string>& arguments) {
  std::vector<std::string> argumentStrings = {ZOF_KERNEL_COMPILER};
  argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argumentStrings) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentStrings = {"TMPDIR=" + workspace.path("tmp")};
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::string(*entry).rfind("TMPDIR=", 0) != 0) environmentStrings.push_back(*entry);
  std::vector<char*> envp;
  for (std::string& entry : environmentStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string errorsPath = workspace.path("driver.stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, workspace.root.c_str());
  posix_spawn_file_actions_addopen(&actions, 2, errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  REQUIRE(spawned == 0);
  int status = 0;
  REQUIRE(waitpid(pid, &status, 0) == pid);
  DriverRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.errors = FileContents(errorsPath);
  fs::remove(errorsPath);
  return run;
}

// The processors of the code object's entries, read through its exported entry point.
std::vector<std::string> EntryProcessors(const std::string& path) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  REQUIRE(library != nullptr);
  auto entry = reinterpret_cast<zof_code_object_entry_fn>(dlsym(library, ZOF_CODE_OBJECT_SYMBOL));
  REQUIRE(entry != nullptr);
  const zof_code_bundle* bundle = entry();
  REQUIRE(bundle != nullptr);
  std::vector<std::string> processors;
  for (uint32_t i = 0; i < bundle->entryCount; ++i) processors.push_back(bundle->entries[i].processor);
  dlclose(library);
  return processors;
}

}  // namespace

TEST_CASE("The five-line source builds into a code object with one entry per processor") {
  Workspace workspace;
  const std::string source = workspace.write("vcpy_kernel.cpp", kFiveLineSource);
  const std::string output = workspace.path("vcpy_kernel_multarch.code");
  const DriverRun run =
      RunDriver(workspace, {"--offload-arch=vesk411", source, "-o", output, "--genco",
                            "--offload-arch=vesk101:retry+", "--offload-arch=vesk411:ecc-"});
  INFO(run.errors);
  REQUIRE(run.status == 0);
  CHECK(run.errors.empty());
  CHECK(EntryProcessors(output) == std::vector<std::string>{"vesk411", "vesk101"});
  CHECK(workspace.temporaryDirectoryEmpty());

  zofModule_t module = nullptr;
  REQUIRE(zofModuleLoad(&module, output.c_str()) == zofSuccess);
  zofFunction_t function = nullptr;
  REQUIRE(zofModuleGetFunction(&function, module, "hello_world") == zofSuccess);
  ManagedArray<float> a(32);
  ManagedArray<float> b(32);
  for (int i = 0; i < 32; ++i) a[i] = float(i * 3);
  float* aArg = a.get();
  float* bArg = b.get();
  void* params[] = {&aArg, &bArg};
  REQUIRE(zofModuleLaunchKernel(function, 1, 1, 1, 32, 1, 1, 0, nullptr, params, nullptr) ==
          zofSuccess);
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  for (int i = 0; i < 32; ++i) CHECK(b[i] == a[i]);
  REQUIRE(zofModuleUnload(module) == zofSuccess);
}

TEST_CASE("The driver finds every kernel and managed variable of a source by itself") {
  Workspace workspace;
  const std::string source = workspace.write("kinds.cpp", R"(#include "zof/zof_runtime.h"
__managed__ int counter = 5;
namespace shapes {
__managed__ float factor = 2.0f;
__global__ void scale(float* v) { v[threadIdx.x] *= factor; }
__global__ void scale(int* v) { v[threadIdx.x] *= 10; }
}  // namespace shapes
namespace {
struct Pair { int a; int b; };
__managed__ int hidden = 7;
__global__ void swap(Pair* p) { int t = p->a; p->a = p->b; p->b = t + hidden; }
}  // namespace
static __global__ void bump() { counter += 1; }
inline __global__ void inlined(int* v) { *v = 99; }
template <class T> __global__ void fill(T* v, T value) { v[threadIdx.x] = value; }
template __global__ void fill<short>(short*, short);
extern "C" __global__ void plain() {}
int helper(int v) { return v + 1; }
)");
  const std::string output = workspace.path("kinds.code");
  const DriverRun run = RunDriver(workspace, {"--offload-arch=vesk411", "--genco", "-o", output, source});
  INFO(run.errors);
  REQUIRE(run.status == 0);

  void* library = dlopen(output.c_str(), RTLD_NOW | RTLD_LOCAL);
  REQUIRE(library != nullptr);
  auto entry = reinterpret_cast<zof_code_object_entry_fn>(dlsym(library, ZOF_CODE_OBJECT_SYMBOL));
  REQUIRE(entry != nullptr);
  const zof_code_entry& code = entry()->entries[0];
  std::set<std::string> kernels;
  for (uint32_t i = 0; i < code.kernelCount; ++i) kernels.insert(code.kernels[i].name);
  std::set<std::string> variables;
  for (uint32_t i = 0; i < code.variableCount; ++i) variables.insert(code.variables[i].name);
  dlclose(library);
  CHECK(kernels == std::set<std::string>{"_ZN6shapes5scaleEPf", "_ZN6shapes5scaleEPi",
                                         "_ZN12_GLOBAL__N_14swapEPNS_4PairE", "_ZL4bumpv",
                                         "_Z7inlinedPi", "_Z4fillIsEvPT_S0_", "plain"});
  CHECK(variables ==
        std::set<std::string>{"counter", "_ZN6shapes6factorE", "_ZN12_GLOBAL__N_16hiddenE"});

  // Each name leads to its own kernel: the two overloads do different things.
  zofModule_t module = nullptr;
  REQUIRE(zofModuleLoad(&module, output.c_str()) == zofSuccess);
  zofFunction_t floats = nullptr;
  zofFunction_t ints = nullptr;
  REQUIRE(zofModuleGetFunction(&floats, module, "_ZN6shapes5scaleEPf") == zofSuccess);
  REQUIRE(zofModuleGetFunction(&ints, module, "_ZN6shapes5scaleEPi") == zofSuccess);
  ManagedArray<float> f(1);
  ManagedArray<int> n(1);
  f[0] = 1.5f;
  n[0] = 4;
  float* fArg = f.get();
  int* nArg = n.get();
  void* floatParams[] = {&fArg};
  void* intParams[] = {&nArg};
  REQUIRE(zofModuleLaunchKernel(floats, 1, 1, 1, 1, 1, 1, 0, nullptr, floatParams, nullptr) ==
          zofSuccess);
  REQUIRE(zofModuleLaunchKernel(ints, 1, 1, 1, 1, 1, 1, 0, nullptr, intParams, nullptr) ==
          zofSuccess);
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  CHECK(f[0] == 3.0f);
  CHECK(n[0] == 40);
  REQUIRE(zofModuleUnload(module) == zofSuccess);
}

TEST_CASE("The driver refuses bad input with one line and leaves no output behind") {
  Workspace workspace;
  const std::string source = workspace.write("vcpy_kernel.cpp", kFiveLineSource);
  const std::string broken = workspace.write("broken.cpp", "#include \"zof/zof_runtime.h\"\n"
                                                           "__global__ void k(int* p) { *p = q; }\n");
  const std::string output = workspace.path("out.code");
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--offload-arch=vesk999", source, "-o", output, "--genco"},
       "zofcc: unknown processor 'vesk999' in --offload-arch=vesk999\n"},
      {{"--offload-arch=vesk411", "--offload-arch=ves411", source, "-o", output, "--genco"},
       "zofcc: unknown processor 'ves411' in --offload-arch=ves411\n"},
      {{"--offload-arch=vesk411:retry", source, "-o", output, "--genco"},
       "zofcc: malformed feature 'retry' in --offload-arch=vesk411:retry (expected a name "
       "followed by + or -)\n"},
      {{"--offload-arch=vesk411", workspace.path("missing.cpp"), "-o", output, "--genco"},
       "zofcc: cannot read source '" + workspace.path("missing.cpp") +
           "': No such file or directory\n"},
      {{"--offload-arch=vesk411", workspace.path("tmp"), "-o", output, "--genco"},
       "zofcc: cannot read source '" + workspace.path("tmp") + "': not a regular file\n"},
      {{"--offload-arch=vesk411", source, "--genco"}, "zofcc: no output file: give -o <file>\n"},
      {{"--offload-arch=vesk411", source, "--genco", "-o"}, "zofcc: -o needs a file name\n"},
      {{"--offload-arch=vesk411", source, "-o", output},
       "zofcc: no output kind: give --genco to build a code object\n"},
      {{source, "-o", output, "--genco"}, "zofcc: no processor: give --offload-arch=<processor>\n"},
      {{"--offload-arch=vesk411", source, source, "-o", output, "--genco"},
       "zofcc: more than one source file: '" + source + "' and '" + source + "'\n"},
      {{"--offload-arch=vesk411", "-O3", source, "-o", output, "--genco"},
       "zofcc: unknown option '-O3'; usage: zofcc --offload-arch=<processor[:features]>... "
       "--genco -o <file> <source>\n"},
      {{"--offload-arch=vesk411", source, "-o", workspace.path("missing/out.code"), "--genco"},
       "zofcc: cannot write '" + workspace.path("missing/out.code") +
           "': No such file or directory\n"},
  };
  for (const Case& entry : cases) {
    INFO(entry.message);
    const DriverRun run = RunDriver(workspace, entry.arguments);
    CHECK(run.status != 0);
    CHECK(run.errors == entry.message);
    CHECK_FALSE(fs::exists(output));
  }

  // A compile error names the compiler's first error, and an earlier output stays as it was.
  workspace.write("out.code", "earlier output");
  const DriverRun run =
      RunDriver(workspace, {"--offload-arch=vesk411", broken, "-o", output, "--genco"});
  CHECK(run.status != 0);
  CHECK(run.errors.rfind("zofcc: compile error: " + broken + ":2:", 0) == 0);
  CHECK(run.errors.find("error: ") != std::string::npos);
  CHECK(run.errors.find("was not declared") != std::string::npos);
  CHECK(run.errors.find('\n') == run.errors.size() - 1);
  CHECK(FileContents(output) == "earlier output");

  // Nothing but the sources and that file is left: no temporary file, no partial output.
  std::set<std::string> left;
  for (const auto& item : fs::directory_iterator(workspace.root))
    left.insert(item.path().filename().string());
  CHECK(left == std::set<std::string>{"vcpy_kernel.cpp", "broken.cpp", "out.code", "tmp"});
  CHECK(workspace.temporaryDirectoryEmpty());
}

TEST_CASE("Names reach the host compiler as plain arguments, never through a shell") {
  Workspace workspace;
  const std::string source = workspace.write("a b;$(touch shell-ran)`touch shell-ran`.cpp",
                                             kFiveLineSource);
  const std::string output = workspace.path("out put;touch shell-ran.code");
  const DriverRun run =
      RunDriver(workspace, {"--offload-arch=vesk411", source, "-o", output, "--genco"});
  INFO(run.errors);
  CHECK(run.status == 0);
  CHECK(fs::exists(output));
  CHECK_FALSE(fs::exists(workspace.path("shell-ran")));
  CHECK(workspace.temporaryDirectoryEmpty());
}
