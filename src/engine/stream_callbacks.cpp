// The real-time half of the engine.
//
// REAL-TIME CODE: recordCallback and playCallback run on PortAudio's audio
// threads.  They never allocate, lock, wait, print or make a system call;
// every access to state shared with the host is a lock-free atomic.
//
// Each callback first takes a snapshot of the active ports (a "plan", one per
// channel), then moves the samples in tiles of frames so that one tile of the
// interleaved block stays in the L1 cache while every port takes its run of
// frames (copy_kernels.h), and finally publishes positions, frame clocks
// and end-of-buffer marks in port order.  Every call, whatever the ports do,
// is counted in the direction's health with its frames and status flags
// (stream_health.h).
#include "stream_callbacks.h"

#include <algorithm>
#include <cstring>

#include "callback_gate.h"
#include "copy_kernels.h"
#include "shared_access.h"
#include "stream_health.h"

namespace txaudio {
namespace {

// One channel's share of a capture block; `record` is null for a channel
// whose port takes nothing, and then `frames` is 0.
struct CapturePlan {
  PortRecord *record;
  int32_t *destination; // buffer + position
  int32_t newPosition;
  unsigned long frames; // samples to store into this port
  bool finishes;        // this block fills the buffer
};

struct PlaybackPlan {
  PortRecord *record; // null: the channel is silent and nothing is published
  const int32_t *source;
  int32_t newPosition;
  unsigned long frames; // samples taken from the buffer; silence after them
  bool finishes;        // the block needed more samples than remained
};

// Publishes each planned port's new position, after the samples it moved,
// then its frame clock, then its end-of-buffer mark (which hands the clock
// back to the host), port by port in index order.
template <typename Plan>
void publishInPortOrder(const Plan *plans, uint32_t served, BlockHealthWriter &health) noexcept {
  for (uint32_t channel = 0; channel < served; ++channel) {
    const Plan &plan = plans[channel];
    if (plan.record == nullptr) continue;
    shared(plan.record->position).store(plan.newPosition, std::memory_order_release);
    health.portMoved(static_cast<int32_t>(channel), plan.frames, plan.finishes);
    if (plan.finishes) shared(plan.record->finished).store(true, std::memory_order_release);
  }
}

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
                              PaStreamCallbackFlags statusFlags, void *userData) noexcept {
  InsideCallback inside(captureGate());
  if (callbacksSealed()) return paAbort;
  BlockHealthWriter health(captureHealth(), frameCount, statusFlags);
  auto *table = static_cast<PortTotal *>(userData);
  if (table == nullptr) return paContinue;
  const int32_t channels = shared(table->count).load(std::memory_order_relaxed);
  if (!shared(isCaptureRunning).load(std::memory_order_seq_cst)) return paContinue;

  CapturePlan plans[PortCount];
  bool anyPlanned = false;
  const uint32_t served = servedPorts(channels);
  for (uint32_t channel = 0; channel < served; ++channel) {
    PortRecord &record = table->ports[channel];
    CapturePlan &plan = plans[channel];
    plan = {nullptr, nullptr, 0, 0, false};
    int32_t *buffer;
    int32_t position, length;
    if (!loadActive(record, buffer, position, length)) continue;
    const auto remaining = static_cast<unsigned long>(length - position);
    const unsigned long frames = std::min(remaining, frameCount);
    plan = {&record, buffer + position, position + static_cast<int32_t>(frames), frames,
            remaining <= frameCount};
    anyPlanned = true;
  }
  if (!anyPlanned) return paContinue;

  if (input == nullptr) {
    for (uint32_t channel = 0; channel < served; ++channel)
      if (plans[channel].frames > 0)
        std::memset(plans[channel].destination, 0, plans[channel].frames * sizeof(int32_t));
  } else {
    const auto *block = static_cast<const int32_t *>(input);
    const size_t stride = static_cast<size_t>(channels);
    kernels::scatterBlock(plans, served, block, stride, frameCount);
  }

  publishInPortOrder(plans, served, health);
  return paContinue;
}

extern "C" int playCallback(const void * /*input*/, void *output, unsigned long frameCount,
                            const PaStreamCallbackTimeInfo * /*timeInfo*/,
                            PaStreamCallbackFlags statusFlags, void *userData) noexcept {
  InsideCallback inside(playbackGate());
  BlockHealthWriter health(playbackHealth(), frameCount, statusFlags);
  auto *table = static_cast<PortTotal *>(userData);
  if (table == nullptr || output == nullptr) return paContinue;
  const int32_t channels = shared(table->count).load(std::memory_order_relaxed);
  if (channels <= 0) return paContinue;
  auto *block = static_cast<int32_t *>(output);
  const size_t stride = static_cast<size_t>(channels);
  if (callbacksSealed()) {
    std::memset(block, 0, stride * frameCount * sizeof(int32_t));
    return paAbort;
  }

  if (!shared(isPlaybackRunning).load(std::memory_order_seq_cst)) {
    std::memset(block, 0, stride * frameCount * sizeof(int32_t));
    return paContinue;
  }

  PlaybackPlan plans[PortCount];
  bool anySamples = false;
  const uint32_t served = servedPorts(channels);
  for (uint32_t channel = 0; channel < served; ++channel) {
    PortRecord &record = table->ports[channel];
    PlaybackPlan &plan = plans[channel];
    plan = {nullptr, nullptr, 0, 0, false};
    int32_t *buffer;
    int32_t position, length;
    if (!loadActive(record, buffer, position, length)) continue;
    const uint32_t remaining = static_cast<uint32_t>(length) - static_cast<uint32_t>(position);
    plan.record = &record;
    plan.source = buffer + position;
    plan.finishes = frameCount > remaining;
    plan.frames = plan.finishes ? remaining : frameCount;
    plan.newPosition = position + static_cast<int32_t>(plan.frames);
    anySamples = anySamples || plan.frames > 0;
  }

  // A block that carries no sample is silence on every channel; so are the
  // channels beyond the table (a card with more than PortCount).
  if (!anySamples || stride > served) std::memset(block, 0, stride * frameCount * sizeof(int32_t));
  if (anySamples) {
    kernels::gatherBlock(plans, served, block, stride, frameCount);
  }

  publishInPortOrder(plans, served, health);
  return paContinue;
}
