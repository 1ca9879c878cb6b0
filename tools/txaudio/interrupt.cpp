/*
 * Records a SIGINT in a lock-free atomic flag that the handler sets and interrupted() reads;
 * catchInterrupt installs the handler, and nothing clears the flag.
 */
#include "interrupt.h"

#include <atomic>
#include <csignal>

namespace txtool {
namespace {

std::atomic<bool> interruptSeen{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");

extern "C" void onInterrupt(int) { interruptSeen.store(true, std::memory_order_relaxed); }

} // namespace

void catchInterrupt() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

bool interrupted() { return interruptSeen.load(std::memory_order_relaxed); }

} // namespace txtool
