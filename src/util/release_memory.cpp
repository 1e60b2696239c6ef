#include "util/release_memory.hpp"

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
