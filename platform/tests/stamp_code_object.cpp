// Gives a hand-written test object the digest zofcc gives the code objects it builds, so that the
// loader's checks behind the digest (the device-code table) can be tested on tables zofcc never
// makes.
#include <cstdio>

#include "object_digest.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stamp_code_object <file>\n");
    return 2;
  }
  if (!zofcc::stampDigest(argv[1])) {
    std::fprintf(stderr, "stamp_code_object: '%s' carries no digest note or cannot be written\n",
                 argv[1]);
    return 1;
  }
  return 0;
}
