#include "util/release_memory.hpp"

// Any C library header defines __GLIBC__ under glibc; without one included
// first, the test below would always fail and nothing would be released.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarvex {

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace tarvex
