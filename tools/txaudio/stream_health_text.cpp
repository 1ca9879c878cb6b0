/*
 * Gives the health counters over one take and formats them as text. TakeHealth snapshots every
 * direction when constructed and again in markEnd(). during() subtracts the start snapshot from
 * the end snapshot, or from a fresh read while the take still runs. healthLine and lostSamplesText
 * turn counts into the lines shown for each direction.
 */
#include <string>

#include "stream_health.h"

namespace txtool {

TakeHealth::TakeHealth(std::vector<Direction> directions) : directions_(std::move(directions)) {
  for (Direction direction : directions_)
    start_.push_back(readHealth(direction));
}

void TakeHealth::markEnd() {
  // Clearing first makes a repeated markEnd() replace the end snapshot rather than append to it.
  end_.clear();
  for (Direction direction : directions_)
    end_.push_back(readHealth(direction));
}

// i indexes directions_, start_ and end_ alike. Example: 100 blocks at the start and 350 now gives
// 250.
HealthCounts TakeHealth::during(size_t i) const {
  const HealthCounts now = end_.empty() ? readHealth(directions_[i]) : end_[i];
  return now.since(start_[i]);
}

std::string healthLine(Direction direction, const HealthCounts &counts) {
  std::string line = direction == Direction::Capture ? "capture: " : "playback: ";
  line += std::to_string(counts.blocks) + " blocks, " + std::to_string(counts.frames) + " frames, ";
  if (direction == Direction::Capture)
    return line + std::to_string(counts.inputOverflows) + " input overflows, " +
           std::to_string(counts.inputUnderflows) + " input underflows";
  return line + std::to_string(counts.outputUnderflows) + " output underflows, " +
         std::to_string(counts.outputOverflows) + " output overflows, " +
         std::to_string(counts.primingOutputs) + " priming outputs";
}

std::string lostSamplesText(Direction direction, const HealthCounts &counts) {
  std::string text;
  // Only nonzero counts are added, with an "s" unless the count is 1. For example, 1 and 3 give "1
  // input overflow, 3 input underflows"; all zero gives "".
  auto add = [&](uint64_t count, const char *what) {
    if (count == 0) return;
    text +=
        (text.empty() ? "" : ", ") + std::to_string(count) + " " + what + (count == 1 ? "" : "s");
  };
  if (direction == Direction::Capture) {
    add(counts.inputOverflows, "input overflow");
    add(counts.inputUnderflows, "input underflow");
  } else {
    add(counts.outputUnderflows, "output underflow");
    add(counts.outputOverflows, "output overflow");
  }
  return text;
}

} // namespace txtool
