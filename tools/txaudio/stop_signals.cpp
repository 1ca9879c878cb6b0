/*
 * Records the first of SIGINT, SIGTERM or SIGHUP in a lock-free atomic, which the polling loop
 * reads through stopSignal(), and can block those three signals for the lifetime of a
 * HoldStopSignals. The handler does nothing but a compare-exchange, so a later signal never
 * replaces the first.
 */
#include "stop_signals.h"

#include <atomic>
#include <csignal>

namespace txtool {
namespace {

std::atomic<int> firstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

// The exchange succeeds only while the value is still 0, so after SIGINT a following SIGTERM
// leaves SIGINT recorded.
extern "C" void onStopSignal(int signal) {
  int none = 0;
  firstSignal.compare_exchange_strong(none, signal, std::memory_order_relaxed);
}

} // namespace

void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    sigaction(signal, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

HoldStopSignals::HoldStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&stops, signal);
  // previous_ keeps the caller's mask, so the destructor restores exactly that mask rather than
  // unblocking everything.
  pthread_sigmask(SIG_BLOCK, &stops, &previous_);
}

HoldStopSignals::~HoldStopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

int stopSignal() { return firstSignal.load(std::memory_order_relaxed); }

// For example, SIGINT (2) gives 130.
int exitStatusForSignal(int signal) { return 128 + signal; }

const char *signalName(int signal) {
  switch (signal) {
  case SIGINT:
    return "SIGINT";
  case SIGTERM:
    return "SIGTERM";
  case SIGHUP:
    return "SIGHUP";
  default:
    return "a signal";
  }
}

} // namespace txtool
