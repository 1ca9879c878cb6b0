// SIGINT, SIGTERM and SIGHUP during a take: the handler only records the
// signal; the command's polling loop sees it, stops the direction, keeps
// what it has and ends with 128 + the signal.
#pragma once

namespace txtool {

// Installs the handlers (once).  SIGPIPE is ignored too, so that a closed
// output pipe is a write error with a message, not a silent death.
void catchStopSignals();
// The first stop signal received, or 0.
int stopSignal();
// 128 + signal.
int exitStatusForSignal(int signal);
// "SIGINT", "SIGTERM", "SIGHUP".
const char *signalName(int signal);

} // namespace txtool
