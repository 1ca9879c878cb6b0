// SIGINT, SIGTERM and SIGHUP during a take: the handler only records the
// signal; the command's polling loop sees it, stops the direction, keeps
// what it has and ends with 128 + the signal.
#pragma once

#include <csignal>

namespace txtool {

// Installs the handlers (once, first thing: a signal before the take
// starts ends it at once, with an empty but valid file).  SIGPIPE is ignored too, so that a closed
// output pipe is a write error with a message, not a silent death.
void catchStopSignals();
// Holds the stop signals back while it lives: around the library's set-up
// and tear-down, whose sound-server calls a signal would cut short, and so
// that the threads they start never take one (they inherit the mask).  A
// signal that arrives meanwhile is delivered when it ends.
class HoldStopSignals {
public:
  HoldStopSignals();
  ~HoldStopSignals();
  HoldStopSignals(const HoldStopSignals &) = delete;
  HoldStopSignals &operator=(const HoldStopSignals &) = delete;

private:
  sigset_t previous_;
};

// The first stop signal received, or 0.
int stopSignal();
// 128 + signal.
int exitStatusForSignal(int signal);
// "SIGINT", "SIGTERM", "SIGHUP".
const char *signalName(int signal);

} // namespace txtool
