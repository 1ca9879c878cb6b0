/*
 * Generates a fixed pseudo-random test signal and finds it in a capture by sliding a normalised
 * cross-correlation over every lag, reporting the best lag, the gain and any flipped polarity.
 * Both inputs are scaled to -1..1 floats first. The sent energy is fixed, while the capture
 * window's energy is updated as the lag advances.
 */
#include "loopback_analysis.h"

#include <cmath>

namespace txtool {
namespace {

// Below this normalised correlation the capture is taken to be something
// else (noise, hum, silence) rather than the signal sent.
constexpr double kMinCorrelation = 0.5;

std::vector<float> normalised(const std::vector<int32_t> &samples) {
  std::vector<float> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i)
    out[i] = float(samples[i] / 2147483648.0);
  return out;
}

} // namespace

std::vector<int32_t> makeTestSignal(int frames) {
  std::vector<int32_t> signal(frames);
  uint32_t state = 0x12345678u;
  for (int32_t &sample : signal) {
    state = state * 1664525u + 1013904223u; // the Numerical Recipes LCG: fixed, portable
    // Halving the signed value keeps it within ±2^30, half of full scale; the fixed seed makes
    // every run produce the same signal.
    sample = static_cast<int32_t>(state) / 2;
  }
  return signal;
}

std::optional<LoopbackResult> findSignal(const std::vector<int32_t> &sent,
                                         const std::vector<int32_t> &captured) {
  if (sent.empty() || captured.size() < sent.size()) return std::nullopt;
  const std::vector<float> s = normalised(sent);
  const std::vector<float> x = normalised(captured);
  double sentEnergy = 0.0;
  for (float v : s)
    sentEnergy += double(v) * v;

  const size_t n = s.size();
  // With 100 sent frames and 150 captured, lags 0..50 are tried, 51 in all.
  const size_t lags = x.size() - n + 1;
  double windowEnergy = 0.0; // energy of x[lag, lag + n), slid along
  for (size_t k = 0; k < n; ++k)
    windowEnergy += double(x[k]) * x[k];

  double bestScore = 0.0, bestDot = 0.0;
  size_t bestLag = 0;
  for (size_t lag = 0; lag < lags; ++lag) {
    if (lag > 0) {
      windowEnergy += double(x[lag + n - 1]) * x[lag + n - 1] - double(x[lag - 1]) * x[lag - 1];
    }
    float dot = 0.0f;
    for (size_t k = 0; k < n; ++k)
      dot += s[k] * x[lag + k];
    const double score =
        windowEnergy > 0.0 ? std::fabs(dot) / std::sqrt(sentEnergy * windowEnergy) : 0.0;
    if (score > bestScore) {
      bestScore = score;
      bestDot = dot;
      bestLag = lag;
    }
  }
  if (bestScore < kMinCorrelation) return std::nullopt;
  // Gain is |dot| over the sent energy: a capture at half the amplitude gives 0.5, about -6.02 dB.
  return LoopbackResult{static_cast<int64_t>(bestLag),
                        20.0 * std::log10(std::fabs(bestDot) / sentEnergy), bestDot < 0.0};
}

} // namespace txtool
