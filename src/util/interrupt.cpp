/*
 * Holds the host's interrupt check in an atomic pointer; with none installed, no interrupt is ever
 * reported.
 */
#include "util/interrupt.hpp"

#include <atomic>

namespace tarvex {

namespace {
std::atomic<bool (*)()> g_check{nullptr};
}  // namespace

void set_interrupt_check(bool (*check)()) { g_check.store(check); }

bool interrupt_requested() {
  bool (*check)() = g_check.load();
  return check && check();
}

}  // namespace tarvex
