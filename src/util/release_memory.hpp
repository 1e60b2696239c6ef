// Returning freed heap memory to the system.
#pragma once

namespace tarvex {

// Gives the pages of freed heap blocks back to the system. The allocator
// keeps them for reuse otherwise, and a process that freed a large
// structure it will not build again (a corpus shipped to its workers, the
// tables of a count) would go on holding that memory while other
// processes of the run need it. A no-op where the allocator has no such
// call.
void release_free_memory();

}  // namespace tarvex
