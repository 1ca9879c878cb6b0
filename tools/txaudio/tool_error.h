// The one way a command fails: a one-line reason and the exit status to end
// with.  main() prints the reason on standard error; nothing else does.
#pragma once

#include <stdexcept>
#include <string>

namespace txtool {

// Every status the tool ends with; --help and the README show this table.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailure = 1,       // the card, a file or the library refused
  kExitUsage = 2,         // the command line itself is wrong
  kExitSamplesLost = 3,   // the take is complete but the card lost samples (see --allow-xruns)
  kExitCardStopped = 4,   // the card stopped delivering audio; the file holds what came before
  kExitHangup = 129,      // SIGHUP: 128 + the signal, as shells report it
  kExitInterrupted = 130, // SIGINT (Ctrl-C)
  kExitTerminated = 143,  // SIGTERM
};

// The table as --help prints it.
inline const char *exitStatusTable() {
  return "Exit status:\n"
         "  0    done\n"
         "  1    run-time failure: the card, a file or the library refused\n"
         "  2    usage error: the command line is wrong\n"
         "  3    the take completed but the card lost samples (overflow/underflow);\n"
         "       --allow-xruns makes this 0 with a warning\n"
         "  4    the card stopped delivering audio; the file holds what came before\n"
         "  129  stopped by SIGHUP, 130 by SIGINT (Ctrl-C), 143 by SIGTERM; the file\n"
         "       holds everything recorded until then\n";
}

class ToolError : public std::runtime_error {
public:
  explicit ToolError(const std::string &reason, int status = kExitFailure)
      : std::runtime_error(reason), status_(status) {}
  int status() const noexcept { return status_; }

private:
  int status_;
};

} // namespace txtool
