// The card from LoadLibrary to Finish, through the library's exported
// interface only.
#pragma once

#include <optional>
#include <string>

namespace txtool {

// What PortAudio says about the card before the library opens it.
struct CardProbe {
  std::string name;
  std::string hostApi; // PortAudio's name for the host API that reaches it
  int inputs = 0;
  int outputs = 0;
  double defaultRate = 0.0;
};

// Throws ToolError unless the library accepts rate.  Changes nothing that
// a later open() would not set again.
void checkLibraryRate(double rate);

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

private:
  CardProbe card_;
  double rate_ = 0.0;
  bool open_ = false;
};

} // namespace txtool
