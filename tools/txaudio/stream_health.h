// What the library's health extension tells the tool about a take: the
// status flags PortAudio raised, whether a stream stopped delivering, and
// the frame clocks that line capture up with playback.  Every use of the
// library's health extension is in stream_health.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace txtool {

enum class Direction { Capture = 0, Playback = 1 };

struct HealthCounts {
  bool known = false; // false: the library refused the query
  uint64_t blocks = 0;
  uint64_t frames = 0;
  uint64_t inputOverflows = 0;
  uint64_t inputUnderflows = 0;
  uint64_t outputUnderflows = 0;
  uint64_t outputOverflows = 0;
  uint64_t primingOutputs = 0;

  // The counts from start to this snapshot.
  HealthCounts since(const HealthCounts &start) const {
    if (!known || !start.known) return *this;
    HealthCounts delta = *this;
    delta.blocks -= start.blocks;
    delta.frames -= start.frames;
    delta.inputOverflows -= start.inputOverflows;
    delta.inputUnderflows -= start.inputUnderflows;
    delta.outputUnderflows -= start.outputUnderflows;
    delta.outputOverflows -= start.outputOverflows;
    delta.primingOutputs -= start.primingOutputs;
    return delta;
  }

  // Flags that mean samples were lost in the direction's own stream:
  // overflows and underflows (PortAudio may raise the other direction's
  // flags on a one-way stream too; they describe the same blocks).
  uint64_t lostBlocks(Direction direction) const {
    return direction == Direction::Capture ? inputOverflows + inputUnderflows
                                           : outputUnderflows + outputOverflows;
  }
};

// The counters over one take: the stream runs from Prepare, so what it
// counted before the take started (and after it stopped) is not the take's.
class TakeHealth {
public:
  // Snapshots every direction: construct just before the start calls.
  explicit TakeHealth(std::vector<Direction> directions);
  // Snapshots again: call just after the stop calls.
  void markEnd();
  const std::vector<Direction> &directions() const { return directions_; }
  // The take's counts for directions()[i]: to the end once marked, else to now.
  HealthCounts during(size_t i) const;

private:
  std::vector<Direction> directions_;
  std::vector<HealthCounts> start_, end_;
};

HealthCounts readHealth(Direction direction);
// The stream was lost, or its callbacks have not come for a second: a
// card that merely hiccups (a loaded machine can hold a sound server back
// for a few hundred milliseconds) is not taken for one that stopped.
bool streamStopped(Direction direction);
// Direction frame index of the first sample the port's current transfer
// moved; nullopt before one moved or without the extension.
std::optional<int64_t> portFirstFrame(Direction direction, int port);
// Capture frames minus playback frames, read in one pair of snapshots that
// no block fell between; nullopt without the extension.
std::optional<int64_t> captureLeadFrames();
// Why the last LoadLibrary failed, or "".
std::string lastLoadError();

// "capture: 1204 blocks, 616448 frames, 0 input overflows, 0 input underflows"
std::string healthLine(Direction direction, const HealthCounts &counts);
// "input overflow"/"output underflow"... counts named for a lost-samples message.
std::string lostSamplesText(Direction direction, const HealthCounts &counts);

} // namespace txtool
