// The live display of a transfer on a terminal: a bar with elapsed and total
// time, the card's health counters, and one peak meter per channel.  Silent
// when the text stream is not a terminal or the tool is quiet, so logs and
// pipes get only the summary.
#pragma once

#include <string>
#include <vector>

namespace txtool {

class Progress {
public:
  // label names the channels ("in", "out"); ports are their numbers.
  Progress(double totalSeconds, const char *label, std::vector<int> ports);
  ~Progress();

  bool shown() const { return shown_; }
  // peaksDbfs: one value per channel, the loudest sample since the last call.
  // healthText: the live counters, "" when the library reports none.
  void update(double elapsedSeconds, const std::vector<double> &peaksDbfs,
              const std::string &healthText = "");
  // Leaves the cursor below the display.
  void close();

private:
  bool shown_;
  bool drawn_ = false;
  double total_;
  std::string label_;
  std::vector<int> ports_;
};

} // namespace txtool
