#include "capture_take.h"

#include <algorithm>

#include "take_loop.h"
#include "txaudio.h"

namespace txtool {
namespace {

// Memory backed ahead of the callbacks: far more than the host's serving
// period, so the callback never takes a page fault even when the host is
// held up for a while.
constexpr double kAheadSeconds = 1.0;
constexpr int64_t kChunkFrames = 16384;

} // namespace

CaptureTake::CaptureTake(std::vector<int> ports, int64_t frames)
    : ports_(std::move(ports)), meters_(ports_.size()), recent_(ports_.size()) {
  buffers_.reserve(ports_.size());
  for (size_t i = 0; i < ports_.size(); ++i)
    buffers_.emplace_back(frames);
}

CaptureTake::~CaptureTake() {
  if (armed_) StopCapture();
}

void CaptureTake::arm() {
  armed_ = true; // even a refused registration may have armed earlier ports
  registerCaptureBuffers(buffers_, ports_);
  const auto ahead = static_cast<int64_t>(kAheadSeconds * GetCurrentSampleRate());
  for (TakeBuffer &buffer : buffers_)
    buffer.backAhead(0, ahead);
}

void CaptureTake::writeFrom(int64_t first, int64_t count, SoundFileWriter &writer) {
  first_ = first;
  count_ = count;
  writer_ = &writer;
}

int64_t CaptureTake::captured() const { return slowestPosition(inputPortTotal, ports_); }

void CaptureTake::serve() {
  const int64_t done = captured();
  const auto ahead = static_cast<int64_t>(kAheadSeconds * GetCurrentSampleRate());
  for (TakeBuffer &buffer : buffers_)
    buffer.backAhead(done, done + ahead);
  if (writer_ == nullptr) return;
  const size_t channels = ports_.size();
  const int64_t end = std::min(done, first_ + count_);
  while (first_ + written_ < end) {
    const int64_t from = first_ + written_;
    const int64_t frames = std::min(kChunkFrames, end - from);
    interleaved_.resize(static_cast<size_t>(frames) * channels);
    for (size_t i = 0; i < channels; ++i) {
      const auto samples = buffers_[i].view(from, from + frames);
      meters_[i].add(samples);
      recent_[i].add(samples);
      for (int64_t frame = 0; frame < frames; ++frame)
        interleaved_[frame * channels + i] = samples[frame];
    }
    writer_->write(interleaved_.data(), frames);
    written_ += frames;
    for (TakeBuffer &buffer : buffers_)
      buffer.releaseBelow(first_ + written_);
  }
}

std::vector<double> CaptureTake::takeRecentPeaks() { return takePeaks(recent_); }

} // namespace txtool
