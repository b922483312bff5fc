// Probe of the linear allocation guard whose host registration the runtime refuses.
#include <cstdio>

#include "resource_guards.h"

TEST_CASE("Probe_GuardRegistrationFails") {
  constexpr unsigned kUnknownRegistrationFlag = 0x4;
  LinearAllocGuard<int> guard(LinearAllocs::mallocAndRegister, 64, kUnknownRegistrationFlag);
  std::printf("after the failed guard\n");
}
