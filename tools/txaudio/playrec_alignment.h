// Where, in a take that plays and records at once, the capture buffers
// hold the moment the playback buffers' first sample went out.  The two
// directions are separate streams that start at their next blocks, so that
// moment is found from the streams' own counters, not assumed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace txtool {

// Playback sample 0 of the port went out at playback frame
// playbackFirstFrame; the capture clock runs captureLead frames ahead of the
// playback clock; the capture port's sample 0 came in at capture frame
// captureFirstFrame.  So capture sample playbackFirstFrame + captureLead -
// captureFirstFrame came in as playback sample 0 went out.
struct Alignment {
  int64_t offset = 0; // capture sample index that lines up with playback sample 0
  std::string method; // how it was found: "frame clock"
  int64_t captureFirstFrame = 0, playbackFirstFrame = 0, captureLead = 0;
};

// Reads the library's frame clocks while both directions run and decides
// once both ports have moved a sample and the clocks' lead has been read
// often enough.  Host thread.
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
