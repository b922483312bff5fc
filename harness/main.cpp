// Entry point of every suite program: Catch2's run with the suite's extra options, and the
// strict last-error rule on top of Catch2's result.
#include <catch2/catch_session.hpp>
#include <charconv>
#include <string>

#include "cmd_options.h"
#include "zof_test_context.h"

constinit CmdOptions cmd_options;

namespace {

using Catch::Clara::ParserResult;

// Parses a count option into `target`: digits only, so that "-5" is refused rather than taken
// as a huge unsigned number.
auto countParser(uint64_t& target, const char* option) {
  return [&target, option](const std::string& text) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) {
      return ParserResult::runtimeError("Invalid value for " + std::string(option) + ": '" +
                                        text + "' (expected a whole number, 0 or more)");
    }
    target = value;
    return ParserResult::ok(Catch::Clara::ParseResultType::Matched);
  };
}

}  // namespace

int main(int argc, char* argv[]) {
  // Created first so that its exit-time check of worker results runs after everything else.
  TestContext& context = TestContext::get();
  Catch::Session session;

  using Catch::Clara::Opt;
  auto cli = session.cli() |
             Opt(cmd_options.no_display)["-S"]["--no-display"](
                 "Do not display the output of performance tests") |
             Opt(cmd_options.progress)["-P"]["--progress"](
                 "Show progress bar when running performance tests") |
             Opt(countParser(cmd_options.reduce_iterations, "--reduce-iterations"),
                 "reduce_iterations")["-R"]["--reduce-iterations"](
                 "Number of iterations for fuzzing reduce operations (default: 1)") |
             Opt(countParser(cmd_options.reduce_input_size, "--reduce-input-size"),
                 "reduce_input_size")["-Z"]["--reduce-input-size"](
                 "Size of the input for the reduce sync operations performance test (megabytes) "
                 "(default: 50)");
  session.cli(cli);

  int result = session.run(argc, argv);
  context.cleanContext();
  if (result == 0 && g_zofStrictLastErrorFailed) result = 1;
  return result;
}
