// Host side of stream health: port clock transitions, stream state, the
// stall watch and the coherent reads.
#include <chrono>
#include <thread>

#include "health_control.h"
#include "shared_access.h"

namespace txaudio {
namespace {

StreamHealth captureHealthInstance;
StreamHealth playbackHealthInstance;

int64_t monotonicNanoseconds() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The host's write window on one port's clock (see stream_health.h).
void writePortClock(PortClockCells &clock, int32_t end, int64_t first, int64_t endFrame,
                    int64_t samples) noexcept {
  const uint32_t sequence = clock.hostSequence.load(std::memory_order_relaxed);
  clock.hostSequence.store(sequence + 1, std::memory_order_relaxed);
  clock.end.store(end, std::memory_order_release);
  clock.firstFrame.store(first, std::memory_order_release);
  clock.endFrame.store(endFrame, std::memory_order_release);
  clock.samples.store(samples, std::memory_order_release);
  clock.hostSequence.store(sequence + 2, std::memory_order_release);
}

// Copies with `read` until no window of `first` or `second` was open around
// the copy.  A window is a few stores long, so a retry is rare and short;
// only a writer descheduled inside one makes the reader yield.  Bounded: a
// writer that never closes its window (an audio thread stopped mid-block)
// costs the reader 100 ms, then it takes the copy as it is: each value whole,
// the set perhaps from two moments.
template <typename Read>
void readCoherently(const std::atomic<uint32_t> &first, const std::atomic<uint32_t> &second,
                    Read read) noexcept {
  int64_t giveUpAt = 0;
  for (int attempt = 0;; ++attempt) {
    const uint32_t before1 = first.load(std::memory_order_acquire);
    const uint32_t before2 = second.load(std::memory_order_acquire);
    read(); // with acquire loads
    const uint32_t after1 = first.load(std::memory_order_relaxed);
    const uint32_t after2 = second.load(std::memory_order_relaxed);
    if (((before1 | before2) & 1u) == 0 && before1 == after1 && before2 == after2) return;
    if (attempt < 64) continue;
    if (giveUpAt == 0) giveUpAt = monotonicNanoseconds() + 100'000'000;
    if (monotonicNanoseconds() > giveUpAt) return;
    std::this_thread::yield();
  }
}

// For a reader that depends on one sequence only.
const std::atomic<uint32_t> kNeverWritten{0};

// How long the frame count has stood still as host queries saw it.  Queries
// from several threads may race on the watch; each stores the time before
// the count (release) and reads the count before the time (acquire), so a
// query that finds its count there finds a time no older than the first
// sighting of that count.
int64_t stillFor(StreamHealth &health, uint64_t frames) noexcept {
  const int64_t now = monotonicNanoseconds();
  if (health.seenFrames.load(std::memory_order_acquire) != frames) {
    health.seenSinceNanoseconds.store(now, std::memory_order_relaxed);
    health.seenFrames.store(frames, std::memory_order_release);
    return 0;
  }
  const int64_t since = health.seenSinceNanoseconds.load(std::memory_order_relaxed);
  return now > since ? now - since : 0;
}

struct StallView {
  int32_t state;
  uint64_t stillNanoseconds;
};

// The state with a stall folded in, and how long the count stood still
// (0 unless the stream is open).
StallView watchStall(StreamHealth &health, uint64_t frames) noexcept {
  const int32_t state = health.state.load(std::memory_order_acquire);
  if (state != TxStreamRunning) return {state, 0};
  const int64_t still = stillFor(health, frames);
  const bool stalled = still > health.stallAfterNanoseconds.load(std::memory_order_relaxed);
  return {stalled ? TxStreamStalled : TxStreamRunning, static_cast<uint64_t>(still)};
}

} // namespace

StreamHealth &captureHealth() noexcept { return captureHealthInstance; }
StreamHealth &playbackHealth() noexcept { return playbackHealthInstance; }

void armPortClockLocked(Direction &dir, int32_t port) noexcept {
  writePortClock(dir.health.ports[port], TxPortActive, -1, -1, 0);
}

void endTransferLocked(Direction &dir, int32_t port, TxPortEnd reason) noexcept {
  PortClockCells &clock = dir.health.ports[port];
  if (clock.end.load(std::memory_order_relaxed) != TxPortActive) return;
  const int64_t first = clock.firstFrame.load(std::memory_order_relaxed);
  const int64_t samples = clock.samples.load(std::memory_order_relaxed);
  writePortClock(clock, reason, first, first < 0 ? -1 : first + samples, samples);
}

void forgetEndedTransfers(Direction &dir) noexcept {
  std::lock_guard lock(dir.hostMutex);
  for (int32_t port = 0; port < PortCount; ++port) {
    // An active port's clock belongs to its callback; the set-up that
    // follows ends that transfer.
    if (!shared(dir.table.ports[port].finished).load(std::memory_order_acquire)) continue;
    PortClockCells &clock = dir.health.ports[port];
    if (clock.end.load(std::memory_order_relaxed) != TxPortActive)
      writePortClock(clock, TxPortIdle, -1, -1, 0);
  }
}

void resetStreamHealth(Direction &dir) noexcept {
  StreamHealth &health = dir.health;
  const uint32_t sequence = health.sequence.load(std::memory_order_relaxed);
  health.sequence.store(sequence + 1, std::memory_order_relaxed);
  health.blocks.store(0, std::memory_order_release);
  health.frames.store(0, std::memory_order_release);
  for (auto &count : health.flagged)
    count.store(0, std::memory_order_release);
  health.sequence.store(sequence + 2, std::memory_order_release);
  health.state.store(TxStreamClosed, std::memory_order_release);
}

void markStreamRunning(Direction &dir, double sampleRate, unsigned long framesPerBlock) noexcept {
  StreamHealth &health = dir.health;
  const double periods = 2.0 * static_cast<double>(framesPerBlock) / sampleRate;
  health.stallAfterNanoseconds.store(static_cast<int64_t>(periods * 1e9) + kStallMarginNanoseconds,
                                     std::memory_order_relaxed);
  health.seenSinceNanoseconds.store(monotonicNanoseconds(), std::memory_order_relaxed);
  health.seenFrames.store(health.frames.load(std::memory_order_relaxed), std::memory_order_release);
  health.state.store(TxStreamRunning, std::memory_order_release);
}

void markStreamClosed(Direction &dir) noexcept {
  int32_t running = TxStreamRunning;
  dir.health.state.compare_exchange_strong(running, TxStreamClosed, std::memory_order_acq_rel);
}

void markStreamLost(Direction &dir) noexcept {
  std::lock_guard lock(dir.hostMutex);
  detachAllLocked(dir, TxPortLost);
  dir.health.state.store(TxStreamLost, std::memory_order_release);
}

TxStreamHealth readStreamHealth(Direction &dir) noexcept {
  StreamHealth &health = dir.health;
  TxStreamHealth out{};
  out.size = sizeof out;
  uint64_t flagged[kFlagKinds];
  readCoherently(health.sequence, kNeverWritten, [&] {
    out.blocks = health.blocks.load(std::memory_order_acquire);
    out.frames = health.frames.load(std::memory_order_acquire);
    for (int kind = 0; kind < kFlagKinds; ++kind)
      flagged[kind] = health.flagged[kind].load(std::memory_order_acquire);
  });
  out.inputOverflows = flagged[0];
  out.inputUnderflows = flagged[1];
  out.outputUnderflows = flagged[2];
  out.outputOverflows = flagged[3];
  out.primingOutputs = flagged[4];
  const StallView stall = watchStall(health, out.frames);
  out.state = stall.state;
  out.stallMicroseconds = stall.stillNanoseconds / 1000;
  return out;
}

TxPortClock readPortClock(Direction &dir, int32_t port) noexcept {
  StreamHealth &health = dir.health;
  PortClockCells &clock = health.ports[port];
  TxPortClock out{};
  out.size = sizeof out;
  readCoherently(health.sequence, clock.hostSequence, [&] {
    out.end = clock.end.load(std::memory_order_acquire);
    out.firstFrame = clock.firstFrame.load(std::memory_order_acquire);
    out.endFrame = clock.endFrame.load(std::memory_order_acquire);
    out.samples = clock.samples.load(std::memory_order_acquire);
  });
  return out;
}

bool isStreamStalled(Direction &dir) noexcept {
  // One counter: a single lock-free load is coherent by itself.
  const uint64_t frames = dir.health.frames.load(std::memory_order_relaxed);
  return watchStall(dir.health, frames).state == TxStreamStalled;
}

} // namespace txaudio
