#include "zof_test_context.h"

#include <catch2/catch_test_macros.hpp>
#include <filesystem>
#include <iostream>
#include <stdexcept>

TestContext& TestContext::get() {
  static TestContext instance;
  return instance;
}

TestContext::TestContext() {
  detectOS();
  detectPlatform();
}

// The suite is built for one operating system and one GPU platform only.
void TestContext::detectOS() { p_linux = true; }
void TestContext::detectPlatform() { kvor = true; }

TestContext::~TestContext() {
  // At exit no worker can be running, so the store is read without the lock.
  const size_t unchecked = abandonedResults_ + results.size();
  if (unchecked != 0) {
    std::cerr << "ZOF_CHECK_THREAD_FINALIZE() has not been called after ZOF_CHECK_THREAD\n"
              << "Please call ZOF_CHECK_THREAD_FINALIZE after joining threads\n"
              << "There is/are " << unchecked << " unchecked results from threads."
              << std::endl;
    std::abort();
  }
}

std::string TestContext::currentPath() const { return std::filesystem::current_path().string(); }

void TestContext::trackRtcState(std::string name, zofModule_t module, zofFunction_t function) {
  compiledKernels[std::move(name)] = rtcState{module, function};
}

zofFunction_t TestContext::getFunction(std::string name) {
  const auto found = compiledKernels.find(name);
  return found == compiledKernels.end() ? nullptr : found->second.kernelFunction;
}

void TestContext::cleanContext() {
  for (const auto& [name, state] : compiledKernels) {
    if (zofModuleUnload(state.module) != zofSuccess) {
      throw std::runtime_error("Unable to unload rtc module");
    }
  }
}

void TestContext::addResults(ZCResult result) {
  std::lock_guard lock(resultMutex);
  results.push_back(result);
  const bool passed =
      result.result == zofSuccess || result.result == zofErrorPeerAccessAlreadyEnabled;
  if (!result.conditionsResult || !passed) hasErrorOccured_.store(true);
}

void TestContext::finalizeResults() {
  std::lock_guard lock(resultMutex);
  // The workers are joined, so the store can be reset however the assertions end; a failed
  // finalisation must not leave the flag set for the checks of later tests.
  struct ResetStore {
    TestContext& context;
    ~ResetStore() {
      context.results.clear();
      context.hasErrorOccured_.store(false);
    }
  } resetStore{*this};

  for (const ZCResult& i : results) {
    INFO("ZOF API Result check\n    File:: " << i.file << "\n    Line:: " << i.line
                                             << "\n    API:: " << i.call << "\n    Result:: "
                                             << static_cast<int>(i.result)
                                             << "\n    Result Str:: "
                                             << zofGetErrorString(i.result));
    REQUIRE(((i.result == zofSuccess) || (i.result == zofErrorPeerAccessAlreadyEnabled) ||
             (i.result == zofErrorNotSupported)));
    REQUIRE(i.conditionsResult);
  }
}

void TestContext::startTestCaseResults() {
  std::lock_guard lock(resultMutex);
  abandonedResults_ += results.size();
  results.clear();
  hasErrorOccured_.store(false);
}
