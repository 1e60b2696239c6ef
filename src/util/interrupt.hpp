// A check for a pending interrupt, installed by the host. Long loops of the
// core call it between steps, on the thread that called into the core; the
// Python module's check reports a KeyboardInterrupt waiting on that thread.
#pragma once

namespace tarvex {

void set_interrupt_check(bool (*check)());
// True when the host asks the running call to stop.
bool interrupt_requested();

}  // namespace tarvex
