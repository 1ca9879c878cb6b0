/*
 * Draws the transfer display on the text stream only when the tool is chatty and that stream is a
 * terminal; each update redraws a bar line and one meter line per port in place.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "console.h"
#include "level_meter.h"

namespace txtool {
namespace {

constexpr int kBarWidth = 40;
constexpr int kMeterWidth = 30;
constexpr double kMeterFloorDb = -60.0;

std::string bar(double fraction, int width, char on) {
  const int filled = std::clamp(static_cast<int>(std::lround(fraction * width)), 0, width);
  return std::string(filled, on) + std::string(width - filled, '.');
}

} // namespace

Progress::Progress(double totalSeconds, const char *label, std::vector<int> ports)
    : shown_(chatty() && isatty(fileno(textStream())) == 1), total_(totalSeconds), label_(label),
      ports_(std::move(ports)) {}

Progress::~Progress() { close(); }

void Progress::update(double elapsedSeconds, const std::vector<double> &peaksDbfs,
                      const std::string &healthText) {
  if (!shown_) return;
  FILE *out = textStream();
  // Redraw in place: back to the top line of the previous drawing.
  if (drawn_) std::fprintf(out, "\x1b[%zuA", ports_.size() + 1);
  // A zero or negative total shows a full bar rather than dividing by zero.
  const double fraction = total_ > 0.0 ? std::min(elapsedSeconds / total_, 1.0) : 1.0;
  std::fprintf(out, "\r\x1b[K[%s] %6.1f s / %.1f s  %s\n", bar(fraction, kBarWidth, '#').c_str(),
               elapsedSeconds, total_, healthText.c_str());
  for (size_t i = 0; i < ports_.size(); ++i) {
    const double db = i < peaksDbfs.size() ? peaksDbfs[i] : -INFINITY;
    // Maps dBFS onto the meter linearly from -60 to 0: -30 dBFS fills half, and anything at or
    // below -60, or -inf, fills nothing.
    const double level = std::isinf(db) ? 0.0 : 1.0 - std::min(db, 0.0) / kMeterFloorDb;
    std::fprintf(out, "\r\x1b[K  %-3s %2d %s dBFS |%s|\n", label_.c_str(), ports_[i],
                 formatDb(db, 7).c_str(), bar(std::max(level, 0.0), kMeterWidth, '=').c_str());
  }
  std::fflush(out);
  drawn_ = true;
}

void Progress::close() {
  if (shown_ && drawn_) std::fflush(textStream());
  // Clearing drawn_ makes the next update draw below this drawing rather than move up over it.
  drawn_ = false;
}

} // namespace txtool
