// The record the virtual card keeps of what reaches its playback ports: a
// file that the card maps and updates from its process callback and that
// tests map and read while the card runs.
//
// Only the card writes; a reader sees each counter as it was at some recent
// period.  The card publishes `periods` last (release), so a reader that
// loads `periods` first (acquire) and waits for it to move past a period sees
// everything the card stored up to that period.
#pragma once

#include <atomic>
#include <cstdint>

namespace virtual_card {

constexpr uint32_t kLogMagic = 0x56434c47; // "VCLG"
constexpr uint32_t kMaxPorts = 32;
// Samples of each port kept verbatim, from the first one that is not silence.
constexpr uint32_t kKeptSamples = 1u << 18;

// JACK carries floats; the card turns each one into the 32-bit sample that
// produced it, value = float * 2^31, which is exact for every sample of at
// most 24 significant bits.
constexpr double kFloatScale = 2147483648.0;

// FNV-1a over the bytes of each sample that is not silence, in order.
constexpr uint64_t kHashSeed = 0xcbf29ce484222325ull;
constexpr uint64_t hashSample(uint64_t hash, int32_t sample) {
  auto bits = static_cast<uint32_t>(sample);
  for (int byte = 0; byte < 4; ++byte) {
    hash ^= (bits >> (8 * byte)) & 0xffu;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

struct PortLog {
  std::atomic<uint64_t> sounding; // samples that were not silence
  std::atomic<uint64_t> runs;     // silence-to-sound transitions
  std::atomic<uint64_t> hash;     // hashSample over every sounding sample
  std::atomic<uint64_t> inexact;  // floats that were not a whole 32-bit sample
  int32_t kept[kKeptSamples];     // the first kKeptSamples sounding samples
};

struct PlaybackLog {
  uint32_t magic;
  uint32_t sampleRate;
  uint32_t capturePorts;
  uint32_t playbackPorts;
  std::atomic<uint64_t> periods; // process cycles run
  std::atomic<uint64_t> frames;  // frames run
  std::atomic<uint64_t> xruns;   // xruns the server reported
  PortLog ports[kMaxPorts];
};

static_assert(std::atomic<uint64_t>::is_always_lock_free);

// The captured signal of signal mode: channel-tagged ramps whose samples have
// at most 22 significant bits (bits 8..29), so PortAudio's conversions between
// 32-bit samples and JACK's floats keep them whole.  The ramp wraps every
// 65536 frames.
constexpr int32_t signalSample(uint32_t channel, uint64_t frame) {
  return static_cast<int32_t>((((channel + 1) << 16) | (frame & 0xffffu)) << 8);
}

} // namespace virtual_card
