// Where, in a take that plays and records at once, the capture buffers
// hold the moment the playback buffers' first sample went out.  The two
// directions are separate streams that start at their next blocks, so that
// moment is found from the streams' own counters, not assumed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace txtool {

struct Alignment {
  int64_t offset = 0; // capture sample index that lines up with playback sample 0
  std::string method; // "frame clock" or "start order"
  // With the frame clock: the ports' first frames and the clocks' lead.
  std::optional<int64_t> captureFirstFrame, playbackFirstFrame, captureLead;
};

// Collects readings while both directions run and decides once there are
// enough.  Host thread.
class AlignmentFinder {
public:
  AlignmentFinder(int capturePort, int playbackPort);
  // Takes a few readings; true once the alignment is known.
  bool observe();
  const Alignment &alignment() const { return alignment_; }

private:
  int capturePort_, playbackPort_;
  std::map<int64_t, int> votes_;
  int readings_ = 0;
  Alignment alignment_;
  bool known_ = false;
};

} // namespace txtool
