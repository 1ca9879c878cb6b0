// Playing from disk while the take runs: one take-long buffer per output
// port, filled from the file a stretch ahead of the callbacks' published
// positions; what has been played is metered and its memory handed back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "level_meter.h"
#include "sound_file.h"
#include "take_buffer.h"

namespace txtool {

// Before the card is touched: the list given has one port per channel, or
// the library has enough ports for them all.  Throws ToolError (usage).
void checkPlaybackChannels(const std::string &path, const std::string &list, int channels);

// The output ports for a file's channels: the list given (one port per
// channel), or else 0..channels-1.  Throws ToolError (usage) naming what
// does not fit.
std::vector<int> playbackPorts(const std::string &path, const std::string &list, int channels,
                               int cardOutputs);

// Waits while the last blocks, handed to the card when the ports finished,
// are still on their way through its buffers.
void waitForTheCardToPlayOut(double rate);

class PlaybackTake {
public:
  // One port per file channel.  A file that does not say its length (a
  // pipe) gets the longest buffer the library takes and ends where the
  // file does.
  PlaybackTake(SoundFileReader &reader, std::vector<int> ports);

  // Stops the direction if the buffers were registered: no callback may
  // touch them once they are unmapped.
  ~PlaybackTake();
  PlaybackTake(const PlaybackTake &) = delete;
  PlaybackTake &operator=(const PlaybackTake &) = delete;

  // Fills the first stretch and registers the buffers (the card must be
  // open).  Throws ToolError when the library refuses.
  void arm();
  // Fills ahead of the callbacks, meters and hands back what they played.
  void serve();

  int64_t played() const; // frames every port has played (at most the file's)
  bool finished() const;  // every sample of the file played
  // Frames the callbacks reached before the file's samples were there
  // (played as silence).
  int64_t starved() const { return starved_; }
  std::vector<double> takeRecentPeaks();
  const std::vector<LevelMeter> &meters() const { return meters_; }
  // The file's length once known; the buffer length before.
  int64_t frames() const { return endKnown_ ? filled_ : buffers_[0].samples(); }

private:
  void fillTo(int64_t frame);
  void meterTo(int64_t frame);

  SoundFileReader &reader_;
  std::vector<int> ports_;
  std::vector<TakeBuffer> buffers_;
  bool armed_ = false;
  int64_t filled_ = 0;
  bool endKnown_ = false;
  int64_t metered_ = 0;
  int64_t starved_ = 0;
  std::vector<LevelMeter> meters_;
  std::vector<LevelMeter> recent_;
  std::vector<int32_t> interleaved_;
};

} // namespace txtool
