/*
 * Accumulates per-channel level statistics over blocks of 32-bit samples and turns them into dBFS
 * against 2^31. formatDb and levelSummary render them as text, and takePeaks reads and resets the
 * meters for a live display. A meter only grows: add updates the peak, the sum of squares, the
 * clipped count and the sample count together, so rmsDbfs averages over every sample ever added.
 */
#include "level_meter.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace txtool {
namespace {

constexpr double kFullScale = 2147483648.0;

double toDbfs(double amplitude) {
  if (amplitude <= 0.0) return -std::numeric_limits<double>::infinity();
  return 20.0 * std::log10(amplitude / kFullScale);
}

// A sample at either rail: the converter (or the file) had nothing larger.
bool isClipped(int32_t sample) {
  return sample == std::numeric_limits<int32_t>::max() ||
         sample == std::numeric_limits<int32_t>::min();
}

} // namespace

void LevelMeter::add(std::span<const int32_t> samples) {
  for (int32_t sample : samples) {
    // Widened to 64 bits before negating, since -INT32_MIN does not fit in int32_t; its magnitude
    // of 2^31 gives a peak of 0.00 dBFS.
    const int64_t magnitude = sample < 0 ? -int64_t{sample} : int64_t{sample};
    if (magnitude > peak_) peak_ = magnitude;
    sumOfSquares_ += double(sample) * double(sample);
    if (isClipped(sample)) ++clipped_;
  }
  samples_ += static_cast<int64_t>(samples.size());
}

void LevelMeter::addInterleaved(std::span<const int32_t> block, int channels, int channel) {
  // Steps by channels from the channel's offset: with 2 channels and channel 1, indices 1, 3, 5
  // and so on are added one sample at a time.
  for (size_t i = static_cast<size_t>(channel); i < block.size();
       i += static_cast<size_t>(channels))
    add(block.subspan(i, 1));
}

double LevelMeter::peakDbfs() const { return toDbfs(double(peak_)); }

double LevelMeter::rmsDbfs() const {
  // An empty meter reports -inf rather than dividing zero by zero.
  if (samples_ == 0) return toDbfs(0.0);
  return toDbfs(std::sqrt(sumOfSquares_ / double(samples_)));
}

std::string formatDb(double db, int width) {
  char text[32];
  if (std::isinf(db))
    std::snprintf(text, sizeof text, "%*s", width, "-inf");
  else
    std::snprintf(text, sizeof text, "%*.2f", width, db);
  return text;
}

std::string levelSummary(const std::vector<LevelMeter> &meters, const std::vector<int> &ports,
                         const char *label) {
  std::string table = "  channel  peak dBFS   RMS dBFS   clipped\n";
  for (size_t i = 0; i < meters.size() && i < ports.size(); ++i) {
    char row[128];
    std::snprintf(row, sizeof row, "  %-3s%3d  %s  %s  %8lld\n", label, ports[i],
                  formatDb(meters[i].peakDbfs(), 10).c_str(),
                  formatDb(meters[i].rmsDbfs(), 9).c_str(),
                  static_cast<long long>(meters[i].clipped()));
    table += row;
  }
  return table;
}

std::vector<double> takePeaks(std::vector<LevelMeter> &meters) {
  std::vector<double> peaks;
  for (LevelMeter &meter : meters) {
    peaks.push_back(meter.peakDbfs());
    meter = LevelMeter();
  }
  return peaks;
}

} // namespace txtool
