// The one way a command fails: a one-line reason and the exit status to end
// with.  main() prints the reason on standard error; nothing else does.
#pragma once

#include <stdexcept>
#include <string>

namespace txtool {

enum ExitStatus : int {
  kExitOk = 0,
  kExitFailure = 1,       // the card, a file or the library refused
  kExitUsage = 2,         // the command line itself is wrong
  kExitInterrupted = 130, // Ctrl-C: 128 + SIGINT, as shells report it
};

class ToolError : public std::runtime_error {
public:
  explicit ToolError(const std::string &reason, int status = kExitFailure)
      : std::runtime_error(reason), status_(status) {}
  int status() const noexcept { return status_; }

private:
  int status_;
};

} // namespace txtool
