// Shared by the benchmarks: ports armed as a host arms them, each on its own
// buffer allocated separately.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/stream_callbacks.h"
#include "txaudio.h"

namespace txaudio::bench {

// The block size card set-up asks PortAudio for.
constexpr unsigned long kFrames = 512;

// The engine's state is process-wide: each case starts from a reset engine
// with the channel counts a card set-up would have written.
inline void resetEngine(int32_t channels) {
  Finish();
  inputPortTotal.count = maxInputChannels = channels;
  outputPortTotal.count = maxOutputChannels = channels;
}

// `channels` ports of one direction, all armed, each with its own buffer of
// `samples` samples from its own malloc.  Large allocations come from mmap,
// so every buffer starts at the same offset within a page, as a host's
// buffers usually do: a loop that visits every port per frame would make
// them collide in the cache.
class ArmedPorts {
public:
  ArmedPorts(int32_t (*registerBuffer)(int32_t *, int32_t, int32_t), PortTotal &table,
             int32_t channels, int32_t samples)
      : table_(table), samples_(samples) {
    for (int32_t port = 0; port < channels; ++port) {
      auto *buffer = static_cast<int32_t *>(std::malloc(static_cast<size_t>(samples) * 4));
      // Touch every page now, so that no page fault lands in a timed block.
      for (int32_t i = 0; i < samples; ++i)
        buffer[i] = port * 0x1000 + i;
      buffers_.push_back(buffer);
      registerBuffer(buffer, samples * 4, port);
    }
  }
  ~ArmedPorts() {
    Finish(); // detaches every port before the buffers go
    for (int32_t *buffer : buffers_)
      std::free(buffer);
  }
  ArmedPorts(const ArmedPorts &) = delete;
  ArmedPorts &operator=(const ArmedPorts &) = delete;

  // Every port moves in step; before one would reach its end, all go back
  // to the start, as if re-registered (without registration's clearing).
  // Cheap, and rare enough (once per ~900 blocks) to stay in the timed loop.
  void rewindBeforeEnd() {
    if (buffers_.empty() || table_.ports[0].position + static_cast<int32_t>(kFrames) <= samples_)
      return;
    for (size_t port = 0; port < buffers_.size(); ++port)
      table_.ports[port].position = 0;
  }

private:
  PortTotal &table_;
  int32_t samples_;
  std::vector<int32_t *> buffers_;
};

} // namespace txaudio::bench
