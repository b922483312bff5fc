// Helpers shared by the kernel tests: managed buffers and device queries.
#pragma once

#include <catch2/catch_test_macros.hpp>
#include <cstddef>
#include <cstring>

#include "zof/zof_runtime.h"

namespace zof::test {

// `count` zeroed elements of managed memory, readable by the host once the device is idle.
template <class T>
class ManagedArray {
 public:
  explicit ManagedArray(size_t count) : count_(count) {
    REQUIRE(zofMallocManaged(&data_, count * sizeof(T)) == zofSuccess);
    std::memset(static_cast<void*>(data_), 0, count * sizeof(T));
  }
  ~ManagedArray() { zofFree(data_); }
  ManagedArray(const ManagedArray&) = delete;
  ManagedArray& operator=(const ManagedArray&) = delete;

  T* get() const { return data_; }
  T& operator[](size_t i) const { return data_[i]; }
  size_t size() const { return count_; }

 private:
  T* data_ = nullptr;
  size_t count_;
};

inline int CurrentDeviceAttribute(zofDeviceAttribute_t attribute) {
  int device = 0;
  int value = 0;
  REQUIRE(zofGetDevice(&device) == zofSuccess);
  REQUIRE(zofDeviceGetAttribute(&value, attribute, device) == zofSuccess);
  return value;
}

// Device wall-clock ticks in `seconds`: the bound of every wait in a test kernel, generous so
// that a broken platform fails instead of hanging.
inline unsigned long long WallClockTicks(unsigned seconds) {
  return static_cast<unsigned long long>(CurrentDeviceAttribute(zofDeviceAttributeWallClockRate)) *
         1000ull * seconds;
}

}  // namespace zof::test
