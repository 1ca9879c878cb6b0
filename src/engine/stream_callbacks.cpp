// The real-time half of the engine.
//
// REAL-TIME CODE: recordCallback and playCallback run on PortAudio's audio
// threads.  They never allocate, lock, wait, print or make a system call;
// every access to state shared with the host is a lock-free atomic.
//
// Each callback first takes a snapshot of the active ports (a "plan", one per
// channel), then moves the samples in tiles of frames so that one tile of the
// interleaved block stays in the L1 cache while every port takes its run of
// frames, and finally publishes positions, frame clocks and end-of-buffer
// marks in port order.  Every call, whatever the ports do, is counted in the
// direction's health with its frames and status flags (stream_health.h).
//
// Within a tile, four neighbouring channels move together where the stride
// allows it: four frames of the four channels are one 4x4 square of the
// block, loaded as four 16-byte rows, transposed in registers and stored as
// four 16-byte runs, one per port (and the reverse for playback).  That
// divides the loads and stores by four against a sample-by-sample copy, which
// the compiler cannot vectorise itself for a stride of 8 or more.  Every
// buffer still receives exactly the samples, and only the samples, that the
// sample-by-sample copy would store.
#include "stream_callbacks.h"

#include <algorithm>
#include <cstring>

#include "callback_gate.h"
#include "shared_access.h"
#include "stream_health.h"

namespace txaudio {
namespace {

constexpr unsigned long kTileFrames = 64;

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

// Four samples in one 16-byte register (SSE2 on x86-64, NEON on ARM64).
// Loads and stores go through memcpy: neither buffers nor blocks are aligned.
using Lanes = int32_t __attribute__((vector_size(16)));

Lanes load4(const int32_t *from) noexcept {
  Lanes v;
  std::memcpy(&v, from, sizeof v);
  return v;
}

void store4(int32_t *to, Lanes v) noexcept { std::memcpy(to, &v, sizeof v); }

// Rows a, b, c, d become columns: a = {a0, b0, c0, d0}, b = {a1, b1, c1, d1}...
void transpose4(Lanes &a, Lanes &b, Lanes &c, Lanes &d) noexcept {
  const Lanes ab01 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const Lanes ab23 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const Lanes cd01 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const Lanes cd23 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(ab01, cd01, 0, 1, 4, 5);
  b = __builtin_shufflevector(ab01, cd01, 2, 3, 6, 7);
  c = __builtin_shufflevector(ab23, cd23, 0, 1, 4, 5);
  d = __builtin_shufflevector(ab23, cd23, 2, 3, 6, 7);
}

// Stores channel `channel` of frames [first, end) into the port's buffer.
void scatterRun(const CapturePlan &plan, uint32_t channel, const int32_t *block, size_t stride,
                unsigned long first, unsigned long end) noexcept {
  if (first >= end) return;
  if (stride == 1) {
    std::memcpy(plan.destination + first, block + first, (end - first) * sizeof(int32_t));
    return;
  }
  for (unsigned long j = first; j < end; ++j)
    plan.destination[j] = block[j * stride + channel];
}

// Frames [first, last) of the block into every port of the served channels.
void scatterTile(const CapturePlan *plans, uint32_t served, const int32_t *block, size_t stride,
                 unsigned long first, unsigned long last) noexcept {
  uint32_t channel = 0;
  if (stride % 4 == 0) {
    for (; channel + 4 <= served; channel += 4) {
      const CapturePlan *group = plans + channel;
      unsigned long together = last; // frames that all four ports take
      for (int i = 0; i < 4; ++i)
        together = std::min(together, group[i].frames);
      // The next tile's destination lines, as on playback below.
      for (int i = 0; i < 4; ++i)
        if (last + kTileFrames <= group[i].frames)
          for (unsigned long k = 0; k < kTileFrames; k += 16)
            __builtin_prefetch(group[i].destination + last + k, 1);
      unsigned long j = first;
      for (; j + 4 <= together; j += 4) {
        const int32_t *square = block + j * stride + channel;
        Lanes a = load4(square), b = load4(square + stride), c = load4(square + 2 * stride),
              d = load4(square + 3 * stride);
        transpose4(a, b, c, d);
        store4(group[0].destination + j, a);
        store4(group[1].destination + j, b);
        store4(group[2].destination + j, c);
        store4(group[3].destination + j, d);
      }
      for (uint32_t i = 0; i < 4; ++i)
        scatterRun(group[i], channel + i, block, stride, j, std::min(last, group[i].frames));
    }
  }
  for (; channel < served; ++channel)
    scatterRun(plans[channel], channel, block, stride, first,
               std::min(last, plans[channel].frames));
}

// Frames j..j+3 of a playback port: its samples while it has them, zeros
// after.  Never reads past the port's samples.
[[gnu::always_inline]] inline Lanes fourFrames(const PlaybackPlan &plan, unsigned long j) noexcept {
  if (j + 4 <= plan.frames) return load4(plan.source + j);
  Lanes v = {0, 0, 0, 0};
  for (unsigned long k = 0; k < 4 && j + k < plan.frames; ++k)
    v[k] = plan.source[j + k];
  return v;
}

// Four ports' runs of four frames, one per argument, into the 4x4 square of
// the block whose first row starts at `square`.
[[gnu::always_inline]] inline void putSquare(int32_t *square, size_t stride, Lanes a, Lanes b,
                                             Lanes c, Lanes d) noexcept {
  transpose4(a, b, c, d);
  store4(square, a);
  store4(square + stride, b);
  store4(square + 2 * stride, c);
  store4(square + 3 * stride, d);
}

// Writes frames [first, last) of channel `channel`.
void gatherRun(const PlaybackPlan &plan, uint32_t channel, int32_t *block, size_t stride,
               unsigned long first, unsigned long last) noexcept {
  const unsigned long end = std::clamp(plan.frames, first, last);
  for (unsigned long j = first; j < end; ++j)
    block[j * stride + channel] = plan.source[j];
  for (unsigned long j = end; j < last; ++j)
    block[j * stride + channel] = 0;
}

// Frames [first, last) of every served channel of the output block.
void gatherTile(const PlaybackPlan *plans, uint32_t served, int32_t *block, size_t stride,
                unsigned long first, unsigned long last) noexcept {
  uint32_t channel = 0;
  if (stride % 4 == 0) {
    for (; channel + 4 <= served; channel += 4) {
      const PlaybackPlan *group = plans + channel;
      // The next tile's source lines: 32 ports are more streams than the
      // hardware prefetcher follows.
      for (int i = 0; i < 4; ++i)
        if (last + kTileFrames <= group[i].frames)
          for (unsigned long k = 0; k < kTileFrames; k += 16)
            __builtin_prefetch(group[i].source + last + k, 0);
      unsigned long together = last; // frames for which all four ports have samples
      for (int i = 0; i < 4; ++i)
        together = std::min(together, group[i].frames);
      int32_t *corner = block + channel;
      unsigned long j = first;
      for (; j + 4 <= together; j += 4)
        putSquare(corner + j * stride, stride, load4(group[0].source + j),
                  load4(group[1].source + j), load4(group[2].source + j),
                  load4(group[3].source + j));
      for (; j + 4 <= last; j += 4)
        putSquare(corner + j * stride, stride, fourFrames(group[0], j), fourFrames(group[1], j),
                  fourFrames(group[2], j), fourFrames(group[3], j));
      for (uint32_t i = 0; i < 4; ++i)
        gatherRun(group[i], channel + i, block, stride, j, last);
    }
  }
  for (; channel < served; ++channel)
    gatherRun(plans[channel], channel, block, stride, first, last);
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
    for (unsigned long first = 0; first < frameCount; first += kTileFrames)
      scatterTile(plans, served, block, stride, first, std::min(frameCount, first + kTileFrames));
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
    for (unsigned long first = 0; first < frameCount; first += kTileFrames)
      gatherTile(plans, served, block, stride, first, std::min(frameCount, first + kTileFrames));
  }

  publishInPortOrder(plans, served, health);
  return paContinue;
}
