// Hand-written callbacks, written the way the task reads: for every frame,
// for every channel, move one sample if the channel's port has room or
// samples left.  Compiled with the same flags as the library.
#include "peer_callbacks.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "txaudio.h"

namespace txaudio::bench {
namespace {

// Wraps a plain table field in std::atomic_ref, so the peer's loads and stores on the library's
// records are atomic without the fields being declared atomic.
template <typename T> std::atomic_ref<T> shared(T &field) { return std::atomic_ref<T>(field); }

// A port this block serves, read as the library reads it: `finished` with
// acquire first, then the fields it publishes.
struct Port {
  int32_t *buffer = nullptr;
  int32_t position = 0;
  int32_t length = 0;
  bool active = false;
};

// A finished port comes back as the default Port, inactive with a null buffer, so neither
// callback's loops touch it.
Port load(PortRecord &record) {
  Port port;
  if (shared(record.finished).load(std::memory_order_acquire)) return port;
  port.buffer = shared(record.buffer).load(std::memory_order_relaxed);
  port.position = shared(record.position).load(std::memory_order_relaxed);
  port.length = shared(record.length).load(std::memory_order_relaxed);
  // A port whose position lies outside 0..length, or that has no buffer, is treated as inactive
  // rather than trusted.
  port.active = port.buffer != nullptr && port.position >= 0 && port.position <= port.length;
  return port;
}

} // namespace

int peerRecordCallback(const void *input, void *, unsigned long frameCount,
                       const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags,
                       void *userData) noexcept {
  auto *table = static_cast<PortTotal *>(userData);
  // With capture stopped the block is dropped before any port record is read.
  if (!shared(isCaptureRunning).load(std::memory_order_acquire)) return paContinue;
  const int32_t channels = table->count;
  // The local arrays hold PortCount entries; channels beyond them still advance the interleaved
  // index through `channels` but are never copied.
  const int32_t served = std::min<int32_t>(channels, PortCount);
  Port ports[PortCount];
  int32_t start[PortCount];
  for (int32_t i = 0; i < served; ++i) {
    ports[i] = load(table->ports[i]);
    start[i] = ports[i].position;
  }
  const auto *in = static_cast<const int32_t *>(input);
  for (unsigned long j = 0; j < frameCount; ++j)
    for (int32_t i = 0; i < served; ++i) {
      Port &port = ports[i];
      if (port.active && port.position < port.length)
        port.buffer[port.position++] = in == nullptr ? 0 : in[j * channels + i];
    }
  for (int32_t i = 0; i < served; ++i) {
    if (!ports[i].active) continue;
    // The new position is published before the finished flag below.
    shared(table->ports[i].position).store(ports[i].position, std::memory_order_release);
    const auto room = static_cast<unsigned long>(ports[i].length - start[i]);
    // A port ends when this block reached its length: with length 2048, start 1536 and 512 frames,
    // room is 512, so a buffer filled exactly is finished.
    if (room <= frameCount) shared(table->ports[i].finished).store(true, std::memory_order_release);
  }
  return paContinue;
}

int peerPlayCallback(const void *, void *output, unsigned long frameCount,
                     const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags,
                     void *userData) noexcept {
  auto *table = static_cast<PortTotal *>(userData);
  const int32_t channels = table->count;
  auto *out = static_cast<int32_t *>(output);
  const bool running = shared(isPlaybackRunning).load(std::memory_order_acquire);
  // With playback stopped, served is 0 and every channel of the block gets zeros.
  const int32_t served = running ? std::min<int32_t>(channels, PortCount) : 0;
  Port ports[PortCount];
  int32_t start[PortCount];
  for (int32_t i = 0; i < served; ++i) {
    ports[i] = load(table->ports[i]);
    start[i] = ports[i].position;
  }
  for (unsigned long j = 0; j < frameCount; ++j)
    for (int32_t i = 0; i < channels; ++i) {
      int32_t sample = 0;
      if (i < served) {
        Port &port = ports[i];
        if (port.active && port.position < port.length) sample = port.buffer[port.position++];
      }
      out[j * channels + i] = sample;
    }
  for (int32_t i = 0; i < served; ++i) {
    if (!ports[i].active) continue;
    shared(table->ports[i].position).store(ports[i].position, std::memory_order_release);
    const auto remaining = static_cast<unsigned long>(ports[i].length - start[i]);
    // Unlike capture, only a shortfall ends the port: remaining 512 with 512 frames drains it but
    // leaves it unfinished until the next block finds remaining 0.
    if (frameCount > remaining)
      shared(table->ports[i].finished).store(true, std::memory_order_release);
  }
  return paContinue;
}

} // namespace txaudio::bench
