// The card from LoadLibrary to Finish, through the library's exported
// interface only.
#pragma once

#include <optional>
#include <string>

#include "tool_error.h"

namespace txtool {

// The names by which the library recognises the card: the first device
// whose name contains one of them is the card.
constexpr const char *kCardNamePatterns[] = {"VODevar", "TX4820"};

// What PortAudio says about the card before the library opens it.
struct CardProbe {
  std::string name;
  std::string hostApi; // PortAudio's name for the host API that reaches it
  int inputs = 0;
  int outputs = 0;
  double defaultRate = 0.0;
};

// "48000 Hz", "48000.5 Hz": the value as given.
std::string rateText(double rate);

// LoadLibrary, its messages held back; throws ToolError with the reason.
void loadBackend();

// Throws ToolError with status unless the library accepts rate.  Changes
// nothing that a later open() would not set again.
void checkLibraryRate(double rate, int status = kExitUsage);

class CardSession {
public:
  // Loads the library's backend, finds the card and settles the rate: the
  // one asked for, or else the card's own.  Throws ToolError when the
  // backend or the card is missing or the card cannot run at that rate.
  // Opens nothing yet.
  explicit CardSession(std::optional<double> requestedRate = std::nullopt);
  ~CardSession();
  CardSession(const CardSession &) = delete;
  CardSession &operator=(const CardSession &) = delete;

  const CardProbe &card() const { return card_; }
  double rate() const { return rate_; }
  // SetSampleRate, then Prepare: the card's streams run from here on, and
  // the destructor calls Finish.
  void open();
  // Finish, if open: the streams stop and every port is detached.
  void close();
  // For a command that ends because the card stopped delivering audio,
  // instead of close(): with the card's server gone, PortAudio's teardown
  // waits out the library's limit (3 s) for nothing, so the streams are
  // left to the end of the process, which must then come through
  // endProcess().  The take must be stopped first (StopCapture and
  // StopPlayback detach every buffer).
  void abandon();

  // Whether a session was abandoned in this process.
  static bool anyAbandoned();

private:
  CardProbe card_;
  double rate_ = 0.0;
  bool open_ = false;
};

} // namespace txtool
