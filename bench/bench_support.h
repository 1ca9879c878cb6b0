// Shared by the benchmarks: ports armed as a host arms them, each on its own
// buffer allocated separately, or on blocks the library allocates.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

enum class Buffers {
  // Each port's buffer from its own malloc.  Large allocations come from
  // mmap, so every buffer starts at the same offset within a page, as a
  // host's buffers usually do: a loop that visits every port per frame makes
  // them collide in the cache.
  HostMallocs,
  // The same layout (each buffer 16 bytes past a page boundary, as mmap'd
  // mallocs are) carved from one region that is mapped and touched once per
  // process, so that cases with 96 MiB of buffers do not each pay ~25000 page
  // faults before they start.
  PageArena,
  // Capture only: blocks from SetCaptureBufferInDll at 192000 Hz, as long as
  // `samples` asks for within its 0.1 to 100 seconds.
  LibraryBlocks,
};

// `channels` ports of one direction, all armed, each with its own buffer of
// `samples` samples (see `samples()` for library blocks).
inline int32_t *pageArena(size_t bytes) {
  static const size_t capacity = size_t{100} << 20;
  static char *arena = [] {
    auto *region = static_cast<char *>(std::aligned_alloc(4096, capacity));
    std::memset(region, 1, capacity);
    return region;
  }();
  return bytes <= capacity ? reinterpret_cast<int32_t *>(arena) : nullptr;
}

class ArmedPorts {
public:
  ArmedPorts(int32_t (*registerBuffer)(int32_t *, int32_t, int32_t), PortTotal &table,
             int32_t channels, int32_t samples, Buffers kind = Buffers::HostMallocs)
      : table_(table), samples_(samples), mallocs_(kind == Buffers::HostMallocs) {
    if (kind == Buffers::LibraryBlocks) SetSampleRate(192000.0);
    // Whole pages per port, plus the 16 bytes of a malloc header.
    const size_t stride = (static_cast<size_t>(samples) * 4 + 16 + 4095) / 4096 * 4096;
    int32_t *arena =
        kind == Buffers::PageArena ? pageArena(stride * static_cast<size_t>(channels)) : nullptr;
    for (int32_t port = 0; port < channels; ++port) {
      int32_t *buffer = nullptr;
      if (kind == Buffers::LibraryBlocks) {
        const float seconds = std::clamp(static_cast<float>(samples) / 192000.0f, 0.1f, 100.0f);
        SetCaptureBufferInDll(port, &buffer, &samples_, seconds);
      } else if (kind == Buffers::PageArena) {
        buffer = arena + (static_cast<size_t>(port) * stride + 16) / 4;
        registerBuffer(buffer, samples * 4, port);
        buffers_.push_back(buffer);
        continue; // touched once for the whole run
      } else {
        buffer = static_cast<int32_t *>(std::malloc(static_cast<size_t>(samples) * 4));
        registerBuffer(buffer, samples * 4, port);
      }
      // Touch every page now, so that no page fault lands in a timed block.
      for (int32_t i = 0; i < samples_; ++i)
        buffer[i] = port * 0x1000 + i;
      buffers_.push_back(buffer);
    }
  }
  ~ArmedPorts() {
    Finish(); // detaches every port before the buffers go, and frees library blocks
    if (mallocs_)
      for (int32_t *buffer : buffers_)
        std::free(buffer);
  }
  ArmedPorts(const ArmedPorts &) = delete;
  ArmedPorts &operator=(const ArmedPorts &) = delete;

  // Every port moves in step; before one would reach its end, all go back
  // to the start, as if re-registered (without registration's clearing).
  // A capture block that fills a buffer exactly would end the port, so the
  // walk turns one block early.  Cheap enough to stay in the timed loop.
  void rewindBeforeEnd() {
    if (buffers_.empty() || table_.ports[0].position + static_cast<int32_t>(kFrames) < samples_)
      return;
    for (size_t port = 0; port < buffers_.size(); ++port)
      table_.ports[port].position = 0;
  }

  int32_t *buffer(size_t port) const { return buffers_[port]; }
  int32_t samples() const { return samples_; }

private:
  PortTotal &table_;
  int32_t samples_;
  bool mallocs_; // buffers this object frees
  std::vector<int32_t *> buffers_;
};

} // namespace txaudio::bench
