// zofcc, the kernel compiler driver of the CPU platform: builds a code object (a shared object
// exporting the platform's device-code table, one entry per requested processor) from a source
// in the kernel language. The source carries no registration block: the driver compiles it,
// finds its kernels and managed variables in the compiled object, and builds the code object
// from the source and a generated registration block that names them.
//
//   zofcc --offload-arch=<processor[:feature+|feature-]...>... --genco -o <file> <source>
//
// Every failure is one line on standard error and a non-zero exit; no output file is left then.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "object_digest.h"
#include "object_symbols.h"
#include "subprocess.h"
#include "zof/zof_code_object.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  std::vector<std::string> processors;  // bare names, each once
  bool genco = false;
  std::string output;
  std::string source;
};

// Thrown for a failure of the run; its text is the one line zofcc prints.
struct Failure {
  std::string message;
};

constexpr const char* kUsage =
    "usage: zofcc --offload-arch=<processor[:features]>... --genco -o <file> <source>";

bool knownProcessor(const std::string& name) {
  const char* known[] = {ZOF_KNOWN_PROCESSORS};
  return std::find(std::begin(known), std::end(known), name) != std::end(known);
}

// A feature setting: a lower-case name followed by '+' (on) or '-' (off).
bool wellFormedFeature(const std::string& feature) {
  if (feature.size() < 2 || (feature.back() != '+' && feature.back() != '-')) return false;
  return std::all_of(feature.begin(), feature.end() - 1, [](char c) {
    return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c));
  });
}

// Device code on the CPU does not depend on feature settings: they are checked and the code
// object holds one entry per processor.
void addProcessor(const std::string& option, const std::string& arch, Options* options) {
  std::vector<std::string> parts;
  std::stringstream stream(arch);
  for (std::string part; std::getline(stream, part, ':');) parts.push_back(part);
  if (parts.empty() || !knownProcessor(parts[0]))
    throw Failure{"unknown processor '" + (parts.empty() ? arch : parts[0]) + "' in " + option};
  for (size_t i = 1; i < parts.size(); ++i)
    if (!wellFormedFeature(parts[i]))
      throw Failure{"malformed feature '" + parts[i] + "' in " + option +
                    " (expected a name followed by + or -)"};
  if (std::find(options->processors.begin(), options->processors.end(), parts[0]) ==
      options->processors.end())
    options->processors.push_back(parts[0]);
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

// A private directory for the intermediate files, removed with everything in it.
class WorkDirectory {
 public:
  WorkDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zofcc-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
      throw Failure{"cannot make a temporary directory: " + std::string(std::strerror(errno))};
    path_ = pattern;
  }
  ~WorkDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The first error the compiler reported, from its output.
std::string firstError(const std::string& logPath) {
  std::ifstream log(logPath);
  for (std::string line; std::getline(log, line);)
    if (line.find("error:") != std::string::npos) return line;
  return "";
}

void compile(const Options& options, const std::vector<std::string>& flags,
             const WorkDirectory& work) {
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
  const zofcc::RunResult run = zofcc::runProgram(arguments, log);
  if (!run.started) throw Failure{"cannot run the host compiler " ZOFCC_HOST_COMPILER};
  if (run.status == 0) return;
  const std::string error = firstError(log);
  throw Failure{error.empty() ? "the host compiler failed on '" + options.source +
                                    "' (status " + std::to_string(run.status) + ")"
                              : "compile error: " + error};
}

std::string quotedInclude(const std::string& path) {
  if (path.find('\n') != std::string::npos) throw Failure{"unusable source path '" + path + "'"};
  std::string quoted;
  for (char c : path) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "\"" + quoted + "\"";
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The source followed by the registration block of its kernels and managed variables.
std::string codeObjectUnit(const std::string& source, const zofcc::MarkedSymbols& marked) {
  std::vector<std::string> kernels;
  std::vector<std::string> variables;
  for (const std::string& symbol : marked.kernels) kernels.push_back(zofcc::kernelExpression(symbol));
  for (const std::string& symbol : marked.variables)
    variables.push_back(zofcc::variableExpression(symbol));
  return "// Generated by zofcc: the source and the registration block of its code object.\n"
         "#include " +
         quotedInclude(fs::absolute(source).string()) + "\nZOF_CODE_OBJECT(ZOF_KERNELS(" +
         joined(kernels) + "), ZOF_MANAGED(" + joined(variables) + "));\n";
}

// Puts `built` in place as `output` in one step: a temporary file in the output's directory,
// renamed over it. Nothing is left behind on failure.
void install(const std::string& built, const std::string& output) {
  const fs::path target(output);
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temporary = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(temporary.data());
  if (fd < 0) throw Failure{"cannot write '" + output + "': " + std::strerror(errno)};
  const mode_t mask = umask(0);
  umask(mask);
  std::ifstream in(built, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string image = bytes.str();
  bool written = in.good() && fchmod(fd, 0666 & ~mask) == 0;
  for (size_t done = 0; written && done < image.size();) {
    const ssize_t count = write(fd, image.data() + done, image.size() - done);
    if (count < 0 && errno == EINTR) continue;
    written = count > 0;
    if (written) done += static_cast<size_t>(count);
  }
  const int writeError = errno;
  written = close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), output.c_str()) != 0) {
    const int error = written ? errno : writeError;
    unlink(temporary.c_str());
    throw Failure{"cannot write '" + output + "': " + std::strerror(error)};
  }
}

void build(const Options& options) {
  requireReadableSource(options.source);
  WorkDirectory work;
  const std::string object = work.file("source.o");
  compile(options, {"-O0", "-c", options.source, "-o", object}, work);
  const std::optional<zofcc::MarkedSymbols> marked = zofcc::readMarkedSymbols(object);
  if (!marked) throw Failure{"cannot read the compiled object of '" + options.source + "'"};

  const std::string unit = work.file("code_object.cpp");
  std::ofstream unitFile(unit);
  unitFile << codeObjectUnit(options.source, *marked);
  unitFile.close();
  if (!unitFile) throw Failure{"cannot write the registration unit in the temporary directory"};
  const std::string library = work.file("code_object.so");
  compile(options,
          {"-O2", "-fPIC", "-shared", "-fvisibility=hidden", "-fvisibility-inlines-hidden", unit,
           "-o", library},
          work);
  if (!zofcc::stampDigest(library))
    throw Failure{"cannot write the digest of the code object of '" + options.source + "'"};
  install(library, options.output);
}

}  // namespace

int main(int argc, char** argv) {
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
