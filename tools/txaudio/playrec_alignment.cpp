#include "playrec_alignment.h"

#include <chrono>
#include <thread>

#include "stream_health.h"

namespace txtool {
namespace {

// Readings taken before deciding: the most frequent value wins over the
// few that fell between the two streams' blocks of one period.
constexpr int kReadingsNeeded = 40;

int64_t mostFrequent(const std::map<int64_t, int> &votes) {
  int64_t best = 0;
  int bestCount = 0;
  for (const auto &[value, count] : votes)
    if (count > bestCount) best = value, bestCount = count;
  return best;
}

} // namespace

AlignmentFinder::AlignmentFinder(int capturePort, int playbackPort)
    : capturePort_(capturePort), playbackPort_(playbackPort) {}

bool AlignmentFinder::observe() {
  if (known_) return true;
  for (int i = 0; i < 4; ++i) {
    if (const auto lead = captureLeadFrames()) ++votes_[*lead], ++readings_;
    std::this_thread::sleep_for(std::chrono::microseconds(700));
  }
  if (readings_ < kReadingsNeeded) return false;
  const auto captureFirst = portFirstFrame(Direction::Capture, capturePort_);
  const auto playbackFirst = portFirstFrame(Direction::Playback, playbackPort_);
  if (!captureFirst || !playbackFirst) return false;
  const int64_t lead = mostFrequent(votes_);
  alignment_ = {*playbackFirst + lead - *captureFirst, "frame clock", *captureFirst, *playbackFirst,
                lead};
  known_ = true;
  return true;
}

} // namespace txtool
