// zofcc, the kernel compiler driver: code objects with one entry per requested processor, the
// kernels and managed variables it finds by itself, and its one-line refusals that leave no file.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <catch2/catch_test_macros.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "driver_test_support.h"
#include "kernel_test_support.h"

namespace fs = std::filesystem;
using namespace zof::test;

namespace {

// The five-line source of the suite's multi-target test, unchanged.
const char* const kFiveLineSource =
    "#include \"zof/zof_runtime.h\"\n"
    "extern \"C\" __global__ void hello_world(float* a, float* b) {\n"
    "  int tx = threadIdx.x;\n"
    "  b[tx] = a[tx];\n"
    "}";

// The processors of the code object's entries, read through its exported entry point.
std::vector<std::string> EntryProcessors(const std::string& path) {
  // RTLD_NOW resolves every symbol while loading, so a code object with an unresolved reference
  // fails here. RTLD_LOCAL keeps its symbols from serving later loads.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  REQUIRE(library != nullptr);
  // The code object's entry point is found by the name ZOF_CODE_OBJECT_SYMBOL, and calling it
  // yields the bundle whose entries are read below.
  auto entry = reinterpret_cast<zof_code_object_entry_fn>(dlsym(library, ZOF_CODE_OBJECT_SYMBOL));
  REQUIRE(entry != nullptr);
  const zof_code_bundle* bundle = entry();
  REQUIRE(bundle != nullptr);
  std::vector<std::string> processors;
  // Each processor name is copied into a std::string before dlclose, because the original
  // characters live in the library's memory, which closing may unmap.
  for (uint32_t i = 0; i < bundle->entryCount; ++i) processors.push_back(bundle->entries[i].processor);
  dlclose(library);
  return processors;
}

// Whether the code object at `path` loads and holds the kernel `name`.
bool LoadsWithKernel(const std::string& path, const char* name) {
  zofModule_t module = nullptr;
  if (zofModuleLoad(&module, path.c_str()) != zofSuccess) return false;
  zofFunction_t function = nullptr;
  // The lookup's result is kept aside so that the module is unloaded whether or not the kernel was
  // found.
  const bool found = zofModuleGetFunction(&function, module, name) == zofSuccess;
  // The unload comes first in the conjunction, so it always runs, and a failed unload also makes
  // the answer false.
  return zofModuleUnload(module) == zofSuccess && found;
}

// Whether a process runs whose command line holds `text` (zombies have none).
bool ProcessNaming(const std::string& text) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries of /proc whose names are not all digits, such as self, are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The arguments in cmdline are separated by NUL bytes, so `text` matches only within one
    // argument.
    if (FileContents((entry.path() / "cmdline").string()).find(text) != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace

TEST_CASE("The five-line source builds into a code object with one entry per processor") {
  Workspace workspace;
  const std::string source = workspace.write("vcpy_kernel.cpp", kFiveLineSource);
  const std::string output = workspace.path("vcpy_kernel_multarch.code");
  // The options surround the source in no fixed order. vesk411 is asked twice, once bare and once
  // with ecc-, and vesk101 carries retry+.
  const DriverRun run =
      RunDriver(workspace, {"--offload-arch=vesk411", source, "-o", output, "--genco",
                            "--offload-arch=vesk101:retry+", "--offload-arch=vesk411:ecc-"});
  INFO(run.errors);
  REQUIRE(run.status == 0);
  CHECK(run.errors.empty());
  // Three requests give two entries, in the order of first mention: the second request for vesk411
  // adds no entry of its own, even though its features differ.
  CHECK(EntryProcessors(output) == std::vector<std::string>{"vesk411", "vesk101"});
  // A successful build also leaves nothing in the driver's temporary directory.
  CHECK(workspace.temporaryDirectoryEmpty());

  zofModule_t module = nullptr;
  REQUIRE(zofModuleLoad(&module, output.c_str()) == zofSuccess);
  zofFunction_t function = nullptr;
  REQUIRE(zofModuleGetFunction(&function, module, "hello_world") == zofSuccess);
  ManagedArray<float> a(32);
  ManagedArray<float> b(32);
  // a holds 0, 3, 6 … 93, so an element copied to the wrong index would fail the comparison below.
  for (int i = 0; i < 32; ++i) a[i] = float(i * 3);
  float* aArg = a.get();
  float* bArg = b.get();
  void* params[] = {&aArg, &bArg};
  // The grid is one block of 32 threads, so threadIdx.x runs over 0..31 and each element is copied
  // by its own thread.
  REQUIRE(zofModuleLaunchKernel(function, 1, 1, 1, 32, 1, 1, 0, nullptr, params, nullptr) ==
          zofSuccess);
  // b is read only after the device is synchronised.
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  for (int i = 0; i < 32; ++i) CHECK(b[i] == a[i]);
  REQUIRE(zofModuleUnload(module) == zofSuccess);
}

TEST_CASE("The driver finds every kernel and managed variable of a source by itself") {
  Workspace workspace;
  // The source mixes cases the driver must tell apart: overloads, an anonymous namespace, static,
  // inline, an explicit template instantiation, extern "C" and a host function that is not a
  // kernel.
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
  // Only one processor was asked for, so the bundle's single entry holds every kernel and
  // variable.
  const zof_code_entry& code = entry()->entries[0];
  std::set<std::string> kernels;
  // The names are gathered into sets, so the check ignores the order in which the driver lists
  // them.
  for (uint32_t i = 0; i < code.kernelCount; ++i) kernels.insert(code.kernels[i].name);
  std::set<std::string> variables;
  for (uint32_t i = 0; i < code.variableCount; ++i) variables.insert(code.variables[i].name);
  dlclose(library);
  // Kernels appear under their mangled names. Each scale overload gets its own name, the static
  // bump carries the _ZL prefix of internal linkage, and fill appears only as its explicit short
  // instantiation. plain stays unmangled through extern "C", and helper is absent because it is
  // not a kernel.
  CHECK(kernels == std::set<std::string>{"_ZN6shapes5scaleEPf", "_ZN6shapes5scaleEPi",
                                         "_ZN12_GLOBAL__N_14swapEPNS_4PairE", "_ZL4bumpv",
                                         "_Z7inlinedPi", "_Z4fillIsEvPT_S0_", "plain"});
  // counter sits in the global namespace, so its name is not mangled. factor and hidden carry
  // their namespaces in their names.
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
  // The float overload multiplies by the managed factor, 1.5 × 2.0 = 3.0, and the int overload by
  // 10, 4 × 10 = 40. A lookup that mixed up the two names would fail one of these checks.
  CHECK(f[0] == 3.0f);
  CHECK(n[0] == 40);
  REQUIRE(zofModuleUnload(module) == zofSuccess);
}

TEST_CASE("The driver refuses bad input with one line and leaves no output behind") {
  Workspace workspace;
  const std::string source = workspace.write("vcpy_kernel.cpp", kFiveLineSource);
  // broken.cpp fails on its second line, where q is undeclared.
  const std::string broken = workspace.write("broken.cpp", "#include \"zof/zof_runtime.h\"\n"
                                                           "__global__ void k(int* p) { *p = q; }\n");
  const std::string output = workspace.path("out.code");
  // Refusals about the processor or its features end with one of these hints, just before the line
  // break.
  const std::string knownHint = " (expected a known processor name such as vesk411)\n";
  const std::string featureHint = " (expected lower-case letters or digits followed by + or -)\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Each case makes one mistake. The second case shows that an unknown processor is refused even
  // after a valid one, and an empty feature after the colon counts as malformed like a feature
  // without its sign.
  const std::vector<Case> cases = {
      {{"--offload-arch=vesk999", source, "-o", output, "--genco"},
       "zofcc: '--offload-arch=vesk999': unknown processor 'vesk999'" + knownHint},
      {{"--offload-arch=vesk411", "--offload-arch=ves411", source, "-o", output, "--genco"},
       "zofcc: '--offload-arch=ves411': unknown processor 'ves411'" + knownHint},
      {{"--offload-arch=vesk411:retry", source, "-o", output, "--genco"},
       "zofcc: '--offload-arch=vesk411:retry': malformed feature 'retry'" + featureHint},
      {{"--offload-arch=vesk411:", source, "-o", output, "--genco"},
       "zofcc: '--offload-arch=vesk411:': malformed feature ''" + featureHint},
      {{"--offload-arch=vesk411:retry+:retry-", source, "-o", output, "--genco"},
       "zofcc: '--offload-arch=vesk411:retry+:retry-': feature 'retry' is set both on and off\n"},
      {{"--offload-arch=vesk411", source, "-o", output, "-o", workspace.path("other.code"),
        "--genco"},
       "zofcc: more than one output file: '" + output + "' and '" + workspace.path("other.code") +
           "'\n"},
      {{"--offload-arch=vesk411", source, "-o", "out\nput.code", "--genco"},
       "zofcc: the name of the output file holds a line break\n"},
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
  // Every case shares one workspace, so the existence check below also shows that no earlier case
  // left out.code behind.
  for (const Case& entry : cases) {
    INFO(entry.message);
    const DriverRun run = RunDriver(workspace, entry.arguments);
    CHECK(run.status != 0);
    // The whole of standard error must equal the expected single line.
    CHECK(run.errors == entry.message);
    CHECK_FALSE(fs::exists(output));
  }

  // A compile error names the compiler's first error, and an earlier output stays as it was.
  workspace.write("out.code", "earlier output");
  const DriverRun run =
      RunDriver(workspace, {"--offload-arch=vesk411", broken, "-o", output, "--genco"});
  CHECK(run.status != 0);
  // rfind at position 0 tests for a prefix: the message starts with the source's path and the
  // error's line, 2.
  CHECK(run.errors.rfind("zofcc: compile error: " + broken + ":2:", 0) == 0);
  CHECK(run.errors.find("error: ") != std::string::npos);
  CHECK(run.errors.find("was not declared") != std::string::npos);
  // The only line break is the last character, so the message is exactly one line.
  CHECK(run.errors.find('\n') == run.errors.size() - 1);
  // A failed build leaves the file already at the output path as it was instead of truncating it.
  CHECK(FileContents(output) == "earlier output");

  // Nothing but the sources and that file is left: no temporary file, no partial output.
  std::set<std::string> left;
  for (const auto& item : fs::directory_iterator(workspace.root))
    left.insert(item.path().filename().string());
  // None of the refused runs created other.code, missing.cpp or the missing directory.
  CHECK(left == std::set<std::string>{"vcpy_kernel.cpp", "broken.cpp", "out.code", "tmp"});
  CHECK(workspace.temporaryDirectoryEmpty());
}

TEST_CASE("Names reach the host compiler as plain arguments, never through a shell") {
  // Quotes and backslashes are characters of the name, not of C++ text.
  const std::string names[] = {"a b;$(touch shell-ran)`touch shell-ran`.cpp",
                               "quote\"and\\back\\\\slash\\\".cpp", "-dash'single'.cpp"};
  // The source names hold command substitutions, quotes, backslashes and a leading dash. If any of
  // them reached a shell, touch would create shell-ran.
  for (const std::string& name : names) {
    CAPTURE(name);
    Workspace workspace;
    const std::string source = workspace.write(name, kFiveLineSource);
    // The output name also holds a space and a semicolon, which a shell would split into a second
    // command.
    const std::string output = workspace.path("out put;touch shell-ran.code");
    const DriverRun run =
        RunDriver(workspace, {"--offload-arch=vesk411", source, "-o", output, "--genco"});
    INFO(run.errors);
    CHECK(run.status == 0);
    CHECK(EntryProcessors(output) == std::vector<std::string>{"vesk411"});
    // shell-ran can only exist if a shell interpreted one of the names.
    CHECK_FALSE(fs::exists(workspace.path("shell-ran")));
    CHECK(workspace.temporaryDirectoryEmpty());
  }
}

TEST_CASE("Every source builds as kernel C++ whatever its name") {
  // Suffixes the host compiler would take for another language or for no source at all, and the
  // name it would take for its standard input.
  const std::string names[] = {"kern.zof", "kern.cu", "kern.h", "kern.txt",
                               "kern.s",   "kern.o",  "kern",   "-"};
  for (const std::string& name : names) {
    CAPTURE(name);
    Workspace workspace;
    // The file is written under exactly this name, including one with no suffix and one called -.
    workspace.write(name, kFiveLineSource);
    const std::string output = workspace.path("out.code");
    const DriverRun run =
        RunDriver(workspace, {"--offload-arch=vesk411", "--genco", "-o", output, name});
    INFO(run.errors);
    CHECK(run.status == 0);
    // Loading the file and finding hello_world shows that it was built as kernel C++, whatever its
    // suffix.
    CHECK(LoadsWithKernel(output, "hello_world"));

    // A compile error names the file as the user gave it.
    workspace.write(name,
                    "#include \"zof/zof_runtime.h\"\n__global__ void k(int* p) { *p = q; }\n");
    const std::string refused = workspace.path("refused.code");
    const DriverRun broken =
        RunDriver(workspace, {"--offload-arch=vesk411", "--genco", "-o", refused, name});
    // A compile error exits with status 1 exactly, not just any non-zero status.
    CHECK(broken.status == 1);
    // The message begins with the name as the user typed it, not a rewritten path, followed by the
    // error's line, 2.
    CHECK(broken.errors.rfind("zofcc: compile error: " + name + ":2:", 0) == 0);
    CHECK(broken.errors.find('\n') == broken.errors.size() - 1);
    // A refused build must not create an output under a name that did not exist before.
    CHECK_FALSE(fs::exists(refused));
    CHECK(workspace.temporaryDirectoryEmpty());
  }
}

TEST_CASE("A kernel using a symbol defined nowhere is refused with one line naming it") {
  struct Case {
    std::string declaration;
    std::string use;
    std::string symbol;  // as the message names it
  };
  // A function is named in its demangled form with its parameter types. A variable is named
  // plainly.
  const Case cases[] = {
      {"int helper(int v);", "helper(*p)", "helper(int)"},
      {"extern int limit;", "limit", "limit"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.symbol);
    Workspace workspace;
    const std::string source =
        workspace.write("calls.cpp", "#include \"zof/zof_runtime.h\"\n" + c.declaration +
                                         "\n__global__ void k(int* p) { *p = " + c.use + "; }\n");
    const std::string message =
        "zofcc: link error in '" + source + "': undefined reference to `" + c.symbol + "'\n";
    const std::string output = workspace.path("calls.code");
    DriverRun run =
        RunDriver(workspace, {"--offload-arch=vesk411", "--genco", "-o", output, source});
    CHECK(run.status == 1);
    CHECK(run.errors == message);
    CHECK_FALSE(fs::exists(output));

    // An earlier output stays as it was.
    workspace.write("calls.code", "earlier output");
    // The same refusal runs again, this time with a file already at the output path.
    run = RunDriver(workspace, {"--offload-arch=vesk411", "--genco", "-o", output, source});
    CHECK(run.status == 1);
    CHECK(run.errors == message);
    const bool earlierUnchanged = FileContents(output) == "earlier output";  // no bytes printed
    CHECK(earlierUnchanged);
    CHECK(workspace.temporaryDirectoryEmpty());
  }
}

TEST_CASE("Symbols of the runtime and of the C and C++ libraries count as defined") {
  Workspace workspace;
  // The kernel uses the math library, getenv from the C library and to_string from the C++
  // library, none of them defined in the source.
  const std::string source = workspace.write("uses.cpp", R"(#include <cmath>
#include <cstdlib>
#include <string>
#include "zof/zof_runtime.h"
__global__ void k(double* v) {
  v[threadIdx.x] = std::cosh(v[threadIdx.x]) + blockDim.x + (std::getenv("ZOF_NONE") != nullptr) +
                   std::to_string(threadIdx.x).size();
}
)");
  const std::string output = workspace.path("uses.code");
  const DriverRun run =
      RunDriver(workspace, {"--offload-arch=vesk411", "--genco", "-o", output, source});
  INFO(run.errors);
  REQUIRE(run.status == 0);
  zofModule_t module = nullptr;
  REQUIRE(zofModuleLoad(&module, output.c_str()) == zofSuccess);
  zofFunction_t function = nullptr;
  // k is not extern "C", so it is looked up by the mangled name of k(double*).
  REQUIRE(zofModuleGetFunction(&function, module, "_Z1kPd") == zofSuccess);
  ManagedArray<double> values(2);
  values[0] = 0.0;
  values[1] = 0.0;
  double* valuesArg = values.get();
  void* params[] = {&valuesArg};
  // Two threads run, so blockDim.x is 2 and each thread writes its own element.
  REQUIRE(zofModuleLaunchKernel(function, 1, 1, 1, 2, 1, 1, 0, nullptr, params, nullptr) ==
          zofSuccess);
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  CHECK(values[0] == 4.0);  // cosh(0) + 2 threads + no such variable + one digit
  CHECK(values[1] == 4.0);
  REQUIRE(zofModuleUnload(module) == zofSuccess);
}

TEST_CASE("Every output name the file system takes works; a longer one is refused in one line") {
  Workspace workspace;
  const std::string source = workspace.write("vcpy_kernel.cpp", kFiveLineSource);
  // _PC_NAME_MAX is the longest single name the workspace's file system accepts, for example 255.
  const long nameMax = pathconf(workspace.root.c_str(), _PC_NAME_MAX);
  // At least one n must come before .code for the longest name to be built.
  REQUIRE(nameMax > 5);
  // With a limit of 255 the name is 250 n's plus the five characters of .code, exactly 255 long.
  const std::string longest = std::string(nameMax - 5, 'n') + ".code";
  DriverRun run = RunDriver(
      workspace, {"--offload-arch=vesk411", "--genco", "-o", workspace.path(longest), source});
  INFO(run.errors);
  CHECK(run.status == 0);
  CHECK(LoadsWithKernel(workspace.path(longest), "hello_world"));

  // One more n puts the name one character past the limit, 256 in the example.
  const std::string tooLong = workspace.path("n" + longest);
  run = RunDriver(workspace, {"--offload-arch=vesk411", "--genco", "-o", tooLong, source});
  CHECK(run.status == 1);
  CHECK(run.errors ==
        "zofcc: cannot write '" + tooLong + "': " + std::strerror(ENAMETOOLONG) + "\n");
  std::set<std::string> left;
  for (const auto& item : fs::directory_iterator(workspace.root))
    left.insert(item.path().filename().string());
  // Only the source, the longest output and tmp remain, so the refused name left no partial file.
  CHECK(left == std::set<std::string>{"vcpy_kernel.cpp", longest, "tmp"});
  CHECK(workspace.temporaryDirectoryEmpty());
}

TEST_CASE("The driver never writes over its source or over what is not a regular file") {
  Workspace workspace;
  const std::string source = workspace.write("vcpy_kernel.cpp", kFiveLineSource);
  // hard.cpp is a second name for the source's inode, and soft.cpp is a symbolic link to it. The
  // driver must see both as the source.
  fs::create_hard_link(source, workspace.path("hard.cpp"));
  fs::create_symlink(source, workspace.path("soft.cpp"));
  fs::create_directory(workspace.path("directory"));
  REQUIRE(mkfifo(workspace.path("fifo").c_str(), 0600) == 0);
  // dangling points at a name that does not exist.
  fs::create_symlink(workspace.path("nowhere"), workspace.path("dangling"));
  // Binding a Unix socket puts a socket file in the workspace, another output that is not a
  // regular file.
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  REQUIRE(listener >= 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = workspace.path("socket");
  // sun_path must hold the path and the terminating NUL that strcpy copies.
  REQUIRE(socketPath.size() < sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  REQUIRE(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);

  struct Case {
    std::string output;
    std::string message;
  };
  const std::string sameFile = "' is the source file '" + source + "'\n";
  // The source is refused under four names: its own, one spelled with ./, a hard link and a
  // symbolic link. The refusal therefore depends on the file, not on how its name is spelled.
  const Case cases[] = {
      {source, "zofcc: the output '" + source + sameFile},
      {workspace.path("./vcpy_kernel.cpp"),
       "zofcc: the output '" + workspace.path("./vcpy_kernel.cpp") + sameFile},
      {workspace.path("hard.cpp"), "zofcc: the output '" + workspace.path("hard.cpp") + sameFile},
      {workspace.path("soft.cpp"), "zofcc: the output '" + workspace.path("soft.cpp") + sameFile},
      {workspace.path("directory"),
       "zofcc: cannot write '" + workspace.path("directory") + "': it is a directory\n"},
      {workspace.path("fifo"), "zofcc: cannot write '" + workspace.path("fifo") + "': it is a FIFO\n"},
      {socketPath, "zofcc: cannot write '" + socketPath + "': it is a socket\n"},
      {workspace.path("dangling"), "zofcc: cannot write '" + workspace.path("dangling") +
                                       "': it is a symbolic link to a missing file\n"},
  };
  // What every name in the workspace is, as lstat sees it: nothing may change.
  auto snapshot = [&] {
    // Each entry is recorded by name, lstat mode and inode. Any entry that is added, removed or
    // replaced by a new file changes the set, and this includes a link replaced by what it points
    // to.
    std::set<std::tuple<std::string, mode_t, ino_t>> entries;
    for (const auto& item : fs::directory_iterator(workspace.root)) {
      struct stat info {};
      REQUIRE(lstat(item.path().c_str(), &info) == 0);
      entries.emplace(item.path().filename().string(), info.st_mode, info.st_ino);
    }
    return entries;
  };
  const auto before = snapshot();
  for (const Case& c : cases) {
    CAPTURE(c.output);
    const DriverRun run =
        RunDriver(workspace, {"--offload-arch=vesk411", "--genco", "-o", c.output, source});
    CHECK(run.status == 1);
    CHECK(run.errors == c.message);
    // Comparing with the snapshot taken before any case shows that no refused run created, removed
    // or replaced an entry.
    CHECK(snapshot() == before);
    const bool sourceUnchanged = FileContents(source) == kFiveLineSource;  // no bytes printed
    CHECK(sourceUnchanged);
    CHECK(workspace.temporaryDirectoryEmpty());
  }
  // The listener stays bound until every case has run, so socket remains a socket throughout.
  close(listener);
}

TEST_CASE("A character device as the output is written through and keeps its node") {
  Workspace workspace;
  const std::string source = workspace.write("vcpy_kernel.cpp", kFiveLineSource);
  // A node of the null device of our own, so that a fault replaces nothing of the machine's.
  const std::string node = workspace.path("null");
  // Making a device node needs privileges the test may lack, and without them the test skips
  // rather than fails.
  if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) SKIP("cannot make a device node");
  const DriverRun run =
      RunDriver(workspace, {"--offload-arch=vesk411", "--genco", "-o", node, source});
  INFO(run.errors);
  CHECK(run.status == 0);
  struct stat info {};
  REQUIRE(lstat(node.c_str(), &info) == 0);
  // The node is still a character device with major 1 and minor 3, so the driver wrote through it
  // and did not replace it with a regular file.
  CHECK(S_ISCHR(info.st_mode));
  CHECK(info.st_rdev == makedev(1, 3));
  std::set<std::string> left;
  for (const auto& item : fs::directory_iterator(workspace.root))
    left.insert(item.path().filename().string());
  // No temporary or partial file is left beside the node.
  CHECK(left == std::set<std::string>{"vcpy_kernel.cpp", "null", "tmp"});
}

TEST_CASE("Through a symbolic link the file it names is replaced; a hard link is one name") {
  Workspace workspace;
  const std::string source = workspace.write("vcpy_kernel.cpp", kFiveLineSource);
  const std::string target = workspace.write("target.code", "earlier output");
  fs::create_symlink(target, workspace.path("link.code"));
  const std::string shared = workspace.write("shared.code", "earlier output");
  fs::create_hard_link(shared, workspace.path("other-name.code"));
  for (const std::string& output : {workspace.path("link.code"), shared}) {
    const DriverRun run =
        RunDriver(workspace, {"--offload-arch=vesk411", "--genco", "-o", output, source});
    INFO(run.errors);
    REQUIRE(run.status == 0);
  }
  // The link keeps its place and its target.
  CHECK(fs::is_symlink(workspace.path("link.code")));
  CHECK(fs::read_symlink(workspace.path("link.code")) == target);
  // The code object went to the file the link names.
  CHECK(EntryProcessors(target) == std::vector<std::string>{"vesk411"});
  CHECK(EntryProcessors(shared) == std::vector<std::string>{"vesk411"});
  // other-name.code still holds the earlier bytes. The build therefore put a new file under
  // shared's name instead of writing into the inode that the two names shared.
  CHECK(FileContents(workspace.path("other-name.code")) == "earlier output");
}

TEST_CASE("A source without kernels or without the runtime header builds a code object") {
  // One source is empty and the other holds only a host function. Neither includes the runtime
  // header.
  const char* const sources[] = {"", "int helper(int v) { return v + 1; }\n"};
  for (const char* text : sources) {
    CAPTURE(text);
    Workspace workspace;
    const std::string source = workspace.write("plain.cpp", text);
    const std::string output = workspace.path("plain.code");
    const DriverRun run =
        RunDriver(workspace, {"--offload-arch=vesk411", "--genco", "-o", output, source});
    INFO(run.errors);
    REQUIRE(run.status == 0);
    zofModule_t module = nullptr;
    REQUIRE(zofModuleLoad(&module, output.c_str()) == zofSuccess);
    zofFunction_t function = nullptr;
    // helper is not a kernel, so the code object loads but reports zofErrorNotFound for it.
    CHECK(zofModuleGetFunction(&function, module, "_Z6helperi") == zofErrorNotFound);
    CHECK(zofModuleUnload(module) == zofSuccess);
  }
}

TEST_CASE("A compile error names the user's own file and line, never a generated one") {
  Workspace workspace;
  // helpers.h fails on its first line, where v * has no right operand.
  const std::string header = workspace.write("helpers.h", "inline int twice(int v) { return v * ; }\n");
  struct Case {
    std::string source;
    std::string start;  // what the message starts with
  };
  const Case cases[] = {
      // No runtime header: the kernel qualifier is unknown on the first line.
      {"__global__ void k(int* p) { *p = 1; }\n", "zofcc: compile error: <source>:1:"},
      // The error is in a header of the user's own.
      {"#include \"zof/zof_runtime.h\"\n#include \"helpers.h\"\n", "zofcc: compile error: " + header + ":1:"},
      // The error is in the generated registration block, which is gone when zofcc ends.
      {"#include \"zof/zof_runtime.h\"\n#undef ZOF_CODE_OBJECT\n__global__ void k(int* p) { *p = 1; }\n",
       "zofcc: compile error in '<source>': error: "},
  };
  for (const Case& c : cases) {
    CAPTURE(c.source);
    // Each case rewrites faulty.cpp in the same workspace.
    const std::string source = workspace.write("faulty.cpp", c.source);
    std::string start = c.start;
    // The 8 characters of <source> are replaced by the path of faulty.cpp.
    if (const size_t at = start.find("<source>"); at != std::string::npos)
      start.replace(at, 8, source);
    const DriverRun run = RunDriver(
        workspace, {"--offload-arch=vesk411", "--genco", "-o", workspace.path("out.code"), source});
    CHECK(run.status == 1);
    CHECK(run.errors.rfind(start, 0) == 0);
    // The message never shows a path inside the workspace's tmp directory.
    CHECK(run.errors.find(workspace.path("tmp")) == std::string::npos);
    CHECK(run.errors.find('\n') == run.errors.size() - 1);
    CHECK_FALSE(fs::exists(workspace.path("out.code")));
  }
}

TEST_CASE("SIGINT, SIGTERM and SIGHUP end the driver, its host compiler and its temporary files") {
  Workspace workspace;
  // The compile waits in reading this FIFO until the signal comes: the test holds it open for
  // writing and never writes.
  const std::string fifo = workspace.path("held.h");
  // held.h is a FIFO, so including it blocks the compiler. Opening waits for a writer, and reading
  // then waits for bytes the test never sends.
  REQUIRE(mkfifo(fifo.c_str(), 0600) == 0);
  const std::string source = workspace.write(
      "held.cpp", "#include \"zof/zof_runtime.h\"\n#include \"held.h\"\n__global__ void k() {}\n");
  const std::string output = workspace.path("held.code");
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    CAPTURE(signal);
    const pid_t driver =
        StartDriver(workspace, {"--offload-arch=vesk411", "--genco", "-o", output, source});
    // Opening succeeds once the compiler opened the FIFO for reading, with its temporary files
    // made by then.
    int writer = -1;
    // A non-blocking open for writing fails with ENXIO while no process has the FIFO open for
    // reading. Any other error fails the test.
    while ((writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      REQUIRE(errno == ENXIO);
      // waitpid with WNOHANG returns 0 while the driver has not ended, so a driver that quit
      // before reaching the FIFO fails here instead of looping forever.
      REQUIRE(waitpid(driver, nullptr, WNOHANG) == 0);  // the driver still runs
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    REQUIRE(kill(driver, signal) == 0);
    const DriverRun run = FinishDriver(workspace, driver);
    // An end by signal is reported as 128 plus the signal's number, for SIGTERM 128 + 15 = 143.
    CHECK(run.status == 128 + signal);
    CHECK(workspace.temporaryDirectoryEmpty());
    CHECK_FALSE(fs::exists(output));
    // The host compiler is gone: no process names the driver's directory any more (its last
    // process may still be going away when the driver has ended).
    bool compilerRuns = true;
    // The test allows up to 3000 tries 10 ms apart, about 30 seconds, for the compiler to
    // disappear.
    for (int attempt = 0; attempt < 3000 && compilerRuns; ++attempt) {
      // A process whose command line holds the driver's temporary directory still belongs to the
      // build.
      compilerRuns = ProcessNaming(workspace.path("tmp"));
      if (compilerRuns) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    CHECK_FALSE(compilerRuns);
    // The writer closes only now, so the compiler could not have ended by reading end of file. It
    // ended from the signal.
    close(writer);
  }
}
