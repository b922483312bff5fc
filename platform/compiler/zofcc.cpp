// zofcc, the kernel compiler driver of the CPU platform: builds a code object (a shared object
// exporting the platform's device-code table, one entry per requested processor) from a source
// in the kernel language. The source carries no registration block: the driver compiles it,
// finds its kernels and managed variables in the compiled object, and builds the code object
// from the source and a generated registration block that names them.
//
//   zofcc --offload-arch=<processor[:feature+|feature-]...>... --genco -o <file> <source>
//
// Every failure is one line on standard error, naming the user's file, and a non-zero exit; no
// output file and no temporary file is left then.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"
#include "leftovers.h"
#include "object_digest.h"
#include "object_symbols.h"
#include "output_file.h"
#include "processor_name.h"
#include "subprocess.h"

namespace {

using zofcc::Failure;

struct Options {
  std::vector<std::string> processors;  // bare names, each once
  bool genco = false;
  std::string output;
  std::string source;
};

constexpr const char* kUsage =
    "usage: zofcc --offload-arch=<processor[:features]>... --genco -o <file> <source>";

// Device code on the CPU does not depend on feature settings: they are checked and the code
// object holds one entry per processor.
void addProcessor(const std::string& option, const std::string& arch, Options* options) {
  const zof::ProcessorName parsed = zof::parseProcessorName(arch);
  if (!parsed.problem.empty())
    throw Failure{(parsed.showable ? "'" + option + "'" : std::string("--offload-arch")) + ": " +
                  parsed.problem};
  if (std::find(options->processors.begin(), options->processors.end(), parsed.processor) ==
      options->processors.end())
    options->processors.push_back(parsed.processor);
}

Options parseArguments(int argc, char** argv) {
  const std::string archOption = "--offload-arch=";
  Options options;
  bool outputGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind(archOption, 0) == 0) {
      addProcessor(argument, argument.substr(archOption.size()), &options);
    } else if (argument == "--genco") {
      options.genco = true;
    } else if (argument == "-o") {
      if (i + 1 == argc || argv[i + 1][0] == '\0') throw Failure{"-o needs a file name"};
      if (outputGiven)
        throw Failure{"more than one output file: '" + options.output + "' and '" + argv[i + 1] +
                      "'"};
      options.output = argv[++i];
      outputGiven = true;
    } else if (argument.size() > 1 && argument[0] == '-') {
      throw Failure{"unknown option '" + argument + "'; " + kUsage};
    } else if (!options.source.empty()) {
      throw Failure{"more than one source file: '" + options.source + "' and '" + argument + "'"};
    } else {
      options.source = argument;
    }
  }
  if (options.source.empty()) throw Failure{std::string("no source file; ") + kUsage};
  if (options.processors.empty()) throw Failure{"no processor: give --offload-arch=<processor>"};
  if (!options.genco) throw Failure{"no output kind: give --genco to build a code object"};
  if (!outputGiven) throw Failure{"no output file: give -o <file>"};
  // Every message is one line and most name these files.
  for (const auto& [role, path] : {std::pair{"source", &options.source}, {"output", &options.output}})
    if (path->find('\n') != std::string::npos)
      throw Failure{std::string("the name of the ") + role + " file holds a line break"};
  return options;
}

void requireReadableSource(const std::string& source) {
  const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw Failure{"cannot read source '" + source + "': " + std::strerror(errno)};
  struct stat info {};
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  close(fd);
  if (!regular) throw Failure{"cannot read source '" + source + "': not a regular file"};
}

// The source's name as the host compiler is given it: a name starting with '-' would be taken
// for an option, and "-" for standard input.
std::string hostCompilerName(const std::string& source) {
  return source[0] == '-' ? "./" + source : source;
}

// A line of the compiler's output with the source named as the user named it.
std::string withUserName(std::string line, const std::string& source) {
  const std::string given = hostCompilerName(source) + ":";
  if (given == source + ":") return line;
  for (size_t at = line.find(given); at != std::string::npos; at = line.find(given, at + 1))
    if (at == 0 || line[at - 1] == ' ') line.replace(at, given.size(), source + ":");
  return line;
}

// "<source>:<line>" where `line` of the compiler's output names a place in the user's file.
std::string userLocationIn(const std::string& line, const std::string& source) {
  const std::string prefix = source + ":";
  for (size_t at = line.find(prefix); at != std::string::npos; at = line.find(prefix, at + 1)) {
    size_t end = at + prefix.size();
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end > at + prefix.size() && (at == 0 || line[at - 1] == ' '))
      return line.substr(at, end - at);
  }
  return "";
}

// The linker's first symbol defined nowhere, or else the compiler's first error. One placed in
// the generated registration unit, which is gone once zofcc ends, is said of the first line of
// the user's file that the output names (a candidate or a note), or of the user's file alone
// when it names none.
std::string compileError(const std::string& logPath, const zofcc::WorkDirectory& work,
                         const std::string& source, int status) {
  std::ifstream log(logPath);
  std::string undefined;
  std::string error;
  std::string location;
  for (std::string line; std::getline(log, line);) {
    line = withUserName(line, source);
    if (error.empty() && line.find("error:") != std::string::npos) error = line;
    // Only before any error: a compiler's error may quote source text.
    if (const size_t at = line.find("undefined reference to `");
        error.empty() && undefined.empty() && at != std::string::npos)
      undefined = line.substr(at);
    if (location.empty()) location = userLocationIn(line, source);
  }
  // The linker's own "error:" line is only its driver's, naming no symbol.
  if (!undefined.empty()) return "link error in '" + source + "': " + undefined;
  if (error.empty())
    return "the host compiler failed on '" + source + "' (status " + std::to_string(status) + ")";
  if (error.find(work.path()) == std::string::npos) return "compile error: " + error;
  const size_t fatal = error.find("fatal error:");
  const std::string text = error.substr(fatal != std::string::npos ? fatal : error.find("error:"));
  return location.empty() ? "compile error in '" + source + "': " + text
                          : "compile error: " + location + ": " + text;
}

void compile(const Options& options, const std::vector<std::string>& flags,
             const zofcc::WorkDirectory& work) {
  std::string processors;
  for (const std::string& processor : options.processors)
    processors += (processors.empty() ? "\"" : ",\"") + processor + "\"";
  std::vector<std::string> arguments = {ZOFCC_HOST_COMPILER, "-std=c++20",
                                        "-fno-weak",  // inline and template kernels share a section
                                        "-DZOF_CODE_OBJECT_BUILD",
                                        "-DZOF_OFFLOAD_PROCESSORS=" + processors,
                                        "-I" ZOFCC_INCLUDE_DIR};
  arguments.insert(arguments.end(), flags.begin(), flags.end());
  const std::string log = work.file("compiler.log");
  const zofcc::RunResult run = zofcc::runProgram(arguments, log, work.path());
  if (!run.started) throw Failure{"cannot run the host compiler " ZOFCC_HOST_COMPILER};
  if (run.status != 0) throw Failure{compileError(log, work, options.source, run.status)};
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The registration block of the source's kernels and managed variables. The source comes before
// it through -include, so its path is never spelled in C++; the runtime header is included here
// too, for a source that does not include it.
std::string registrationUnit(const zofcc::MarkedSymbols& marked) {
  std::vector<std::string> kernels;
  std::vector<std::string> variables;
  for (const std::string& symbol : marked.kernels) kernels.push_back(zofcc::kernelExpression(symbol));
  for (const std::string& symbol : marked.variables)
    variables.push_back(zofcc::variableExpression(symbol));
  return "// Generated by zofcc: the registration block of a code object, after its source.\n"
         "#include \"zof/zof_runtime.h\"\n"
         "ZOF_CODE_OBJECT(ZOF_KERNELS(" +
         joined(kernels) + "), ZOF_MANAGED(" + joined(variables) + "));\n";
}

void build(const Options& options) {
  requireReadableSource(options.source);
  zofcc::checkOutput(options.output, options.source);
  zofcc::WorkDirectory work;
  const std::string object = work.file("source.o");
  // Every source is kernel C++, whatever its suffix.
  compile(options, {"-O0", "-c", "-x", "c++", hostCompilerName(options.source), "-o", object},
          work);
  const std::optional<zofcc::MarkedSymbols> marked = zofcc::readMarkedSymbols(object);
  if (!marked) throw Failure{"cannot read the compiled object of '" + options.source + "'"};

  const std::string unit = work.file("code_object.cpp");
  std::ofstream unitFile(unit);
  unitFile << registrationUnit(*marked);
  unitFile.close();
  if (!unitFile) throw Failure{"cannot write the registration unit in the temporary directory"};
  const std::string library = work.file("code_object.so");
  // Every symbol must be defined here, in the runtime or in the C and C++ libraries, so that what
  // zofcc builds loads; the runtime that loads a code object is this libzof itself.
  compile(options,
          {"-O2", "-fPIC", "-shared", "-fvisibility=hidden", "-fvisibility-inlines-hidden",
           "-include", options.source, unit, "-Wl,-z,defs", ZOFCC_RUNTIME_LIBRARY, "-o", library},
          work);
  if (!zofcc::stampDigest(library))
    throw Failure{"cannot write the digest of the code object of '" + options.source + "'"};
  zofcc::placeOutput(library, options.output, options.source);
}

}  // namespace

int main(int argc, char** argv) {
  zofcc::removeLeftoversOnSignals();
  try {
    build(parseArguments(argc, argv));
    return 0;
  } catch (const Failure& failure) {
    std::fprintf(stderr, "zofcc: %s\n", failure.message.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zofcc: %s\n", error.what());
  }
  return 1;
}
