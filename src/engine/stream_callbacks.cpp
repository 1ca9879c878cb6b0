// The real-time half of the engine.
//
// REAL-TIME CODE: recordCallback and playCallback run on PortAudio's audio
// threads.  They never allocate, lock, wait, print or make a system call;
// every access to state shared with the host is a lock-free atomic.
//
// Each callback first takes a snapshot of the active ports (a "plan"), then
// moves the samples in tiles of frames so that one tile of the interleaved
// block stays in the L1 cache while every port takes its run of frames, and
// finally publishes positions and end-of-buffer marks in port order.
#include "stream_callbacks.h"

#include <algorithm>
#include <cstring>

#include "callback_gate.h"
#include "shared_access.h"

namespace txaudio {
namespace {

constexpr unsigned long kTileFrames = 64;

struct CapturePlan {
  PortRecord *record;
  int32_t *destination; // buffer + position
  uint32_t channel;
  int32_t newPosition;
  unsigned long frames; // samples to store into this port
  bool fills;           // this block fills the buffer
};

struct PlaybackPlan {
  PortRecord *record; // null: the channel is silent and nothing is published
  const int32_t *source;
  uint32_t channel;
  int32_t newPosition;
  unsigned long frames; // samples taken from the buffer; silence after them
  bool ends;            // the block needed more samples than remained
};

// Loads a record that the callback may use.  False for a finished port, a
// port without a buffer, and a record whose position lies outside its buffer
// (only a host writing the exported table directly can produce one).
bool loadActive(PortRecord &record, int32_t *&buffer, int32_t &position, int32_t &length) noexcept {
  if (shared(record.finished).load(std::memory_order_seq_cst)) return false;
  buffer = shared(record.buffer).load(std::memory_order_relaxed);
  position = shared(record.position).load(std::memory_order_relaxed);
  length = shared(record.length).load(std::memory_order_relaxed);
  return buffer != nullptr && position >= 0 && position <= length;
}

} // namespace
} // namespace txaudio

using namespace txaudio;

extern "C" int recordCallback(const void *input, void * /*output*/, unsigned long frameCount,
                              const PaStreamCallbackTimeInfo * /*timeInfo*/,
                              PaStreamCallbackFlags /*statusFlags*/, void *userData) noexcept {
  InsideCallback inside(captureGate());
  auto *table = static_cast<PortTotal *>(userData);
  if (table == nullptr) return paContinue;
  const int32_t channels = shared(table->count).load(std::memory_order_relaxed);
  if (!shared(isCaptureRunning).load(std::memory_order_seq_cst)) return paContinue;

  CapturePlan plans[PortCount];
  uint32_t planned = 0;
  const uint32_t served = servedPorts(channels);
  for (uint32_t channel = 0; channel < served; ++channel) {
    PortRecord &record = table->ports[channel];
    int32_t *buffer;
    int32_t position, length;
    if (!loadActive(record, buffer, position, length)) continue;
    const auto remaining = static_cast<unsigned long>(length - position);
    const unsigned long frames = std::min(remaining, frameCount);
    plans[planned++] = {&record, buffer + position,
                        channel, position + static_cast<int32_t>(frames),
                        frames,  remaining <= frameCount};
  }

  if (input == nullptr) {
    for (uint32_t p = 0; p < planned; ++p)
      std::memset(plans[p].destination, 0, plans[p].frames * sizeof(int32_t));
  } else {
    const auto *block = static_cast<const int32_t *>(input);
    const size_t stride = static_cast<size_t>(channels);
    for (unsigned long first = 0; first < frameCount; first += kTileFrames) {
      const unsigned long last = std::min(frameCount, first + kTileFrames);
      for (uint32_t p = 0; p < planned; ++p) {
        const CapturePlan &plan = plans[p];
        const unsigned long end = std::min(last, plan.frames);
        const int32_t *from = block + plan.channel;
        for (unsigned long j = first; j < end; ++j)
          plan.destination[j] = from[j * stride];
      }
    }
  }

  for (uint32_t p = 0; p < planned; ++p) {
    shared(plans[p].record->position).store(plans[p].newPosition, std::memory_order_release);
    if (plans[p].fills) shared(plans[p].record->finished).store(true, std::memory_order_release);
  }
  return paContinue;
}

extern "C" int playCallback(const void * /*input*/, void *output, unsigned long frameCount,
                            const PaStreamCallbackTimeInfo * /*timeInfo*/,
                            PaStreamCallbackFlags /*statusFlags*/, void *userData) noexcept {
  InsideCallback inside(playbackGate());
  auto *table = static_cast<PortTotal *>(userData);
  if (table == nullptr || output == nullptr) return paContinue;
  const int32_t channels = shared(table->count).load(std::memory_order_relaxed);
  if (channels <= 0) return paContinue;
  auto *block = static_cast<int32_t *>(output);
  const size_t stride = static_cast<size_t>(channels);

  if (!shared(isPlaybackRunning).load(std::memory_order_seq_cst)) {
    std::memset(block, 0, stride * frameCount * sizeof(int32_t));
    return paContinue;
  }

  PlaybackPlan plans[PortCount];
  const uint32_t served = servedPorts(channels);
  for (uint32_t channel = 0; channel < served; ++channel) {
    PortRecord &record = table->ports[channel];
    PlaybackPlan &plan = plans[channel];
    plan = {nullptr, nullptr, channel, 0, 0, false};
    int32_t *buffer;
    int32_t position, length;
    if (!loadActive(record, buffer, position, length)) continue;
    const uint32_t remaining = static_cast<uint32_t>(length) - static_cast<uint32_t>(position);
    plan.record = &record;
    plan.source = buffer + position;
    plan.ends = frameCount > remaining;
    plan.frames = plan.ends ? remaining : frameCount;
    plan.newPosition = position + static_cast<int32_t>(plan.frames);
  }
  // Channels beyond the table (a card with more than PortCount) stay silent.
  if (stride > served) std::memset(block, 0, stride * frameCount * sizeof(int32_t));

  for (unsigned long first = 0; first < frameCount; first += kTileFrames) {
    const unsigned long last = std::min(frameCount, first + kTileFrames);
    for (uint32_t channel = 0; channel < served; ++channel) {
      const PlaybackPlan &plan = plans[channel];
      int32_t *to = block + channel;
      const unsigned long end = std::clamp(plan.frames, first, last);
      for (unsigned long j = first; j < end; ++j)
        to[j * stride] = plan.source[j];
      for (unsigned long j = end; j < last; ++j)
        to[j * stride] = 0;
    }
  }

  for (uint32_t channel = 0; channel < served; ++channel) {
    const PlaybackPlan &plan = plans[channel];
    if (plan.record == nullptr) continue;
    shared(plan.record->position).store(plan.newPosition, std::memory_order_release);
    if (plan.ends) shared(plan.record->finished).store(true, std::memory_order_release);
  }
  return paContinue;
}
