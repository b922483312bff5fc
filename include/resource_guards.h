// Scope-bound owner of one linear allocation of a chosen kind: allocated (and checked) when the
// guard is declared, released by the same kind when its scope ends, also after a failed check.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <utility>

#include "zof/zof_runtime.h"
#include "zof_test_common.h"

enum class LinearAllocs : int {
  malloc = 0,             // plain host memory
  mallocAndRegister = 1,  // host memory registered with the runtime, used through its device pointer
  zofHostMalloc = 2,      // pinned host memory
  zofMalloc = 3,          // device memory
  zofMallocManaged = 4,   // managed memory
  noAlloc = 5,            // nothing
};

template <typename T>
class LinearAllocGuard {
 public:
  LinearAllocGuard() = default;

  LinearAllocGuard(const LinearAllocs allocation_type, const size_t size, const unsigned int flags)
      : allocation_type_(allocation_type), size_(size) {
    switch (allocation_type_) {
      case LinearAllocs::malloc:
        ptr_ = host_ptr_ = static_cast<T*>(std::malloc(size));
        break;
      case LinearAllocs::mallocAndRegister:
        host_ptr_ = static_cast<T*>(std::malloc(size));
        ZOF_CHECK(zofHostRegister(host_ptr_, size, flags));
        ZOF_CHECK(zofHostGetDevicePointer(reinterpret_cast<void**>(&ptr_), host_ptr_, 0u));
        break;
      case LinearAllocs::zofHostMalloc:
        ZOF_CHECK(zofHostMalloc(reinterpret_cast<void**>(&ptr_), size, flags));
        host_ptr_ = ptr_;
        break;
      case LinearAllocs::zofMalloc:
        ZOF_CHECK(zofMalloc(reinterpret_cast<void**>(&ptr_), size));
        break;
      case LinearAllocs::zofMallocManaged:
        ZOF_CHECK(zofMallocManaged(reinterpret_cast<void**>(&ptr_), size, flags ? flags : 1u));
        host_ptr_ = ptr_;
        break;
      case LinearAllocs::noAlloc:
        break;
    }
  }

  // A copy would release the block twice.
  LinearAllocGuard(const LinearAllocGuard&) = delete;
  LinearAllocGuard& operator=(const LinearAllocGuard&) = delete;

  // A move hands the block over; the guard moved from owns nothing.
  LinearAllocGuard(LinearAllocGuard&& other) noexcept
      : allocation_type_(other.allocation_type_),
        ptr_(std::exchange(other.ptr_, nullptr)),
        host_ptr_(std::exchange(other.host_ptr_, nullptr)),
        size_(other.size_) {}
  LinearAllocGuard& operator=(LinearAllocGuard&& other) noexcept {
    if (this != &other) {
      dealloc();
      allocation_type_ = other.allocation_type_;
      ptr_ = std::exchange(other.ptr_, nullptr);
      host_ptr_ = std::exchange(other.host_ptr_, nullptr);
      size_ = other.size_;
    }
    return *this;
  }

  ~LinearAllocGuard() { dealloc(); }

  T* ptr() const { return ptr_; }
  T* host_ptr() const { return host_ptr_; }
  size_t size_bytes() const { return size_; }

 private:
  static bool checkPasses(zofError_t result) {
    return result == zofSuccess || result == zofErrorPeerAccessAlreadyEnabled;
  }

  // The registration steps, seen from the constructor: a step that fails gives the host block
  // back before its check reports the failure (the destructor of a guard whose constructor
  // failed never runs). The checks show the calls as the runtime's.
  zofError_t zofHostRegister(void* host, size_t size, unsigned int flags) {
    const zofError_t result = ::zofHostRegister(host, size, flags);
    if (!checkPasses(result)) releaseHostBlock(false);
    return result;
  }
  zofError_t zofHostGetDevicePointer(void** device, void* host, unsigned int flags) {
    const zofError_t result = ::zofHostGetDevicePointer(device, host, flags);
    if (!checkPasses(result)) releaseHostBlock(true);
    return result;
  }
  void releaseHostBlock(bool registered) {
    if (registered) ::zofHostUnregister(host_ptr_);
    std::free(host_ptr_);
    host_ptr_ = nullptr;
  }

  void dealloc() {
    if (ptr_ == nullptr) return;
    switch (allocation_type_) {
      case LinearAllocs::malloc:
        std::free(ptr_);
        break;
      case LinearAllocs::mallocAndRegister:
        releaseHostBlock(true);
        break;
      case LinearAllocs::zofHostMalloc:
        ::zofHostFree(ptr_);
        break;
      case LinearAllocs::zofMalloc:
      case LinearAllocs::zofMallocManaged:
        ::zofFree(ptr_);
        break;
      case LinearAllocs::noAlloc:
        break;
    }
    ptr_ = nullptr;
  }

  LinearAllocs allocation_type_ = LinearAllocs::noAlloc;
  T* ptr_ = nullptr;
  T* host_ptr_ = nullptr;
  size_t size_ = 0;
};
