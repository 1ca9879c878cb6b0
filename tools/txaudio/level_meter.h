// Signal levels of one channel of 32-bit samples: peak, RMS and clipped
// samples, in dBFS where full scale is 2^31.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace txtool {

class LevelMeter {
public:
  void add(std::span<const int32_t> samples);
  // Samples of one channel spread through an interleaved block.
  void addInterleaved(std::span<const int32_t> block, int channels, int channel);

  double peakDbfs() const; // -inf for silence
  double rmsDbfs() const;
  int64_t clipped() const { return clipped_; }
  int64_t samples() const { return samples_; }

private:
  int64_t peak_ = 0; // absolute value; INT32_MIN's is 2^31
  double sumOfSquares_ = 0.0;
  int64_t clipped_ = 0;
  int64_t samples_ = 0;
};

// Each meter's peak since the last call, for a live display; the meters
// start again from silence.
std::vector<double> takePeaks(std::vector<LevelMeter> &meters);

// "-6.02" or "-inf", right-aligned in width.
std::string formatDb(double db, int width);

// The closing table: one row per port, named "<label> <port>".
std::string levelSummary(const std::vector<LevelMeter> &meters, const std::vector<int> &ports,
                         const char *label);

} // namespace txtool
