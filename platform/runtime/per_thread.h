// Objects kept per thread without a thread_local destructor.
#pragma once

#include <pthread.h>

namespace zof::rt {

// The calling thread's T, made on first use and deleted when the thread exits. A thread_local
// object with a destructor would instead register that destructor with the C++ runtime on the
// thread's first use, under the dynamic linker's lock; dlclose holds that lock while a library's
// unregistration waits for the library's queued work, and a worker registering then would never
// run that work.
template <class T>
T& perThread() {
  static const pthread_key_t exitKey = [] {
    pthread_key_t key;
    pthread_key_create(&key, [](void* object) { delete static_cast<T*>(object); });
    return key;
  }();
  thread_local T* object = nullptr;
  if (object == nullptr) {
    object = new T;
    pthread_setspecific(exitKey, object);
  }
  return *object;
}

}  // namespace zof::rt
