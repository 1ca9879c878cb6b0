// The tool's one user of the library's health extension.
#include "stream_health.h"

#include "txaudio.h"

namespace txtool {
namespace {

int32_t directionCode(Direction direction) {
  return direction == Direction::Capture ? TxCapture : TxPlayback;
}

// Clears the struct and sets its size field before each query; returns false when GetStreamHealth
// returns nonzero.
bool snapshot(Direction direction, TxStreamHealth &health) {
  health = {};
  health.size = sizeof health;
  return GetStreamHealth(directionCode(direction), &health) == 0;
}

} // namespace

// A refused query yields default counts with known false, which since() then passes through
// unchanged.
HealthCounts readHealth(Direction direction) {
  TxStreamHealth health;
  if (!snapshot(direction, health)) return {};
  HealthCounts counts;
  counts.known = true;
  counts.blocks = health.blocks;
  counts.frames = health.frames;
  counts.inputOverflows = health.inputOverflows;
  counts.inputUnderflows = health.inputUnderflows;
  counts.outputUnderflows = health.outputUnderflows;
  counts.outputOverflows = health.outputOverflows;
  counts.primingOutputs = health.primingOutputs;
  return counts;
}

bool streamStopped(Direction direction) {
  constexpr uint64_t kPatienceMicroseconds = 1000000;
  TxStreamHealth health;
  if (!snapshot(direction, health)) return false;
  // A lost stream counts at once; a stalled one counts only once its stall reaches 1000000
  // microseconds.
  return health.state == TxStreamLost ||
         (health.state == TxStreamStalled && health.stallMicroseconds >= kPatienceMicroseconds);
}

std::optional<int64_t> portFirstFrame(Direction direction, int port) {
  TxPortClock clock{};
  clock.size = sizeof clock;
  // A negative firstFrame is treated like a failed call and reported as nullopt.
  if (GetPortClock(directionCode(direction), port, &clock) != 0 || clock.firstFrame < 0)
    return std::nullopt;
  return clock.firstFrame;
}

std::optional<int64_t> captureLeadFrames() {
  // The two clocks move in separate callbacks: a capture snapshot on each
  // side of the playback one that agree mean no capture block fell between.
  for (int attempt = 0; attempt < 100; ++attempt) {
    TxStreamHealth before, played, after;
    if (!snapshot(Direction::Capture, before) || !snapshot(Direction::Playback, played) ||
        !snapshot(Direction::Capture, after))
      return std::nullopt;
    // Example: capture reads 9600 frames both before and after a playback snapshot of 8192, giving
    // 1408. If the capture count moved on all 100 attempts, the result is nullopt.
    if (before.frames == after.frames && played.frames > 0)
      return static_cast<int64_t>(after.frames) - static_cast<int64_t>(played.frames);
  }
  return std::nullopt;
}

// When TXAUDIO_TOOL_LOAD_ERROR is not defined at build time, this always returns "".
std::string lastLoadError() {
#ifdef TXAUDIO_TOOL_LOAD_ERROR
  const char *text = GetLastLoadError();
  return text != nullptr ? text : "";
#else
  return "";
#endif
}

} // namespace txtool
