// Finding a known test signal in a capture: the lag at which they line up
// best, and the gain the path applied.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace txtool {

// Broadband noise at half of full scale: it correlates with itself at one
// lag only, so the alignment is exact to the frame.
std::vector<int32_t> makeTestSignal(int frames);

struct LoopbackResult {
  int64_t lagFrames = 0;
  double gainDb = 0.0;   // amplitude of the returned signal relative to the sent one
  bool inverted = false; // it came back with its polarity flipped
};

// Nothing when the capture does not carry the signal at any lag.
std::optional<LoopbackResult> findSignal(const std::vector<int32_t> &sent,
                                         const std::vector<int32_t> &captured);

} // namespace txtool
