/*
 * Streams a sound file into one take-long buffer per output port for the library to play. arm
 * fills about two seconds and registers the buffers. serve is then called again and again by the
 * host: it reads how far the slowest port has played, meters and releases everything behind that
 * point, and refills up to two seconds ahead. filled_ counts frames copied from the file and
 * metered_ counts frames metered. endKnown_ turns true when the reader returns nothing or the
 * buffer is full, after which filled_ is the file's length.
 */
#include "playback_take.h"

#include <algorithm>
#include <string>

#include "take_loop.h"
#include "tool_error.h"
#include "txaudio.h"

namespace txtool {
namespace {

// Samples put in place ahead of the callbacks: far more than the host's
// serving period, so a held-up host does not starve the card.
constexpr double kAheadSeconds = 2.0;
constexpr int64_t kChunkFrames = 16384;

int64_t bufferFrames(const SoundFileReader &reader) {
  // A reader without a known length gets the largest buffer, kMaxPortSamples, and finds its end by
  // reading.
  const int64_t frames = reader.frames().value_or(kMaxPortSamples);
  if (frames > kMaxPortSamples)
    throw ToolError("'" + reader.path() + "' has " + std::to_string(frames) +
                    " frames; one take holds at most " + std::to_string(kMaxPortSamples) +
                    " per port");
  return frames;
}

} // namespace

PlaybackTake::PlaybackTake(SoundFileReader &reader, std::vector<int> ports)
    : reader_(reader), ports_(std::move(ports)), meters_(ports_.size()), recent_(ports_.size()) {
  const int64_t frames = bufferFrames(reader);
  buffers_.reserve(ports_.size());
  for (size_t i = 0; i < ports_.size(); ++i)
    buffers_.emplace_back(frames);
}

void PlaybackTake::fillTo(int64_t frame) {
  const size_t channels = ports_.size();
  frame = std::min(frame, buffers_[0].samples());
  while (!endKnown_ && filled_ < frame) {
    const int64_t want = std::min(kChunkFrames, frame - filled_);
    interleaved_.resize(static_cast<size_t>(want) * channels);
    const int64_t got = reader_.read(interleaved_.data(), want);
    // De-interleaves: with 2 channels, interleaved sample k*2+1 goes to the second port's buffer
    // at filled_ + k.
    for (size_t i = 0; i < channels; ++i) {
      int32_t *samples = buffers_[i].data() + filled_;
      for (int64_t k = 0; k < got; ++k)
        samples[k] = interleaved_[k * channels + i];
    }
    filled_ += got;
    // A short read is not taken as the end; only a read of zero frames, or a full buffer, marks
    // it.
    if (got == 0 || filled_ >= buffers_[0].samples()) endKnown_ = true;
  }
}

PlaybackTake::~PlaybackTake() {
  if (armed_) StopPlayback();
}

void PlaybackTake::arm() {
  armed_ = true; // even a refused registration may have armed earlier ports
  const auto ahead = static_cast<int64_t>(kAheadSeconds * GetCurrentSampleRate());
  fillTo(ahead);
  for (size_t i = 0; i < ports_.size(); ++i)
    if (SetPlayBuffer(buffers_[i].data(), buffers_[i].sizeInBytes(), ports_[i]) != 0)
      throw ToolError("the library refused a buffer for output port " + std::to_string(ports_[i]));
}

int64_t PlaybackTake::played() const {
  const int64_t position = slowestPosition(outputPortTotal, ports_);
  // Once the end is known, the position can pass the file while the card plays silence, so it is
  // capped at the file's length.
  return endKnown_ ? std::min(position, filled_) : position;
}

bool PlaybackTake::finished() const {
  if (endKnown_ && slowestPosition(outputPortTotal, ports_) >= filled_) return true;
  for (int port : ports_)
    if (IsPortPlaybackRunning(port)) return false;
  return true;
}

void PlaybackTake::meterTo(int64_t frame) {
  frame = std::min(frame, filled_);
  if (frame <= metered_) return;
  for (size_t i = 0; i < ports_.size(); ++i) {
    meters_[i].add(buffers_[i].view(metered_, frame));
    recent_[i].add(buffers_[i].view(metered_, frame));
  }
  metered_ = frame;
}

void PlaybackTake::serve() {
  const int64_t position = slowestPosition(outputPortTotal, ports_);
  if (!endKnown_ && position > filled_) starved_ = std::max(starved_, position - filled_);
  meterTo(position);
  for (TakeBuffer &buffer : buffers_)
    buffer.releaseBelow(metered_);
  const auto ahead = static_cast<int64_t>(kAheadSeconds * GetCurrentSampleRate());
  fillTo(position + ahead);
}

std::vector<double> PlaybackTake::takeRecentPeaks() { return takePeaks(recent_); }

} // namespace txtool
