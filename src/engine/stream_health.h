// Each direction's health: blocks, frames and PortAudio's status flags
// counted by the stream callback, each port's frame clock and end state, the
// stream's state as the host set it up, and what the stall watch last saw.
//
// Writers.  The callback is the only writer of its direction's counters and
// of the clock of every port it serves while that port is active; it opens
// one write window per block (`sequence` odd while it writes).  The host
// writes a port's clock only while no callback may touch that port (the port
// is finished and the callback that finished it has published, or the host
// took it out of service and waited for the callback to leave), under the
// direction's host mutex, inside a window of the port's own `hostSequence`.
//
// Readers copy the fields and retry while a sequence they depend on is odd
// or moved during the copy (a seqlock).  Every field is a 64- or 32-bit
// atomic that is lock-free on both targets, so no single value is ever torn;
// the sequences make the copy coherent as a whole.  Orderings, without
// fences (which ThreadSanitizer cannot check): the writer stores the odd
// sequence, then each field with release, then the even sequence with
// release; the reader loads the sequence with acquire, each field with
// acquire, then the sequence again.  A reader that loaded any field of a
// window therefore loads a sequence at least as new as that window's odd
// one, and retries.  Release stores and acquire loads are plain moves on
// x86-64 and stlr/ldar on ARM64: a few per block.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <cstdint>
#include <iterator>

#include "txaudio.h"

namespace txaudio {

static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);
static_assert(std::atomic<int32_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// PortAudio's status flags, in the order of TxStreamHealth's counters.
constexpr PaStreamCallbackFlags kCountedFlags[] = {
    paInputOverflow, paInputUnderflow, paOutputUnderflow, paOutputOverflow, paPrimingOutput};
constexpr int kFlagKinds = static_cast<int>(std::size(kCountedFlags));

struct PortClockCells {
  std::atomic<uint32_t> hostSequence{0};
  std::atomic<int32_t> end{TxPortIdle};
  std::atomic<int64_t> firstFrame{-1};
  std::atomic<int64_t> endFrame{-1};
  std::atomic<int64_t> samples{0};
};

struct StreamHealth {
  // Written by the callback (and by Prepare while no callback runs).
  std::atomic<uint32_t> sequence{0};
  std::atomic<uint64_t> blocks{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> flagged[kFlagKinds]{};
  PortClockCells ports[PortCount];

  // Written by the host's set-up and tear-down.
  std::atomic<int32_t> state{TxStreamClosed};
  std::atomic<int64_t> stallAfterNanoseconds{0};

  // The stall watch: the frame count a host query last saw, and the
  // monotonic time at which a query first saw it.
  std::atomic<uint64_t> seenFrames{0};
  std::atomic<int64_t> seenSinceNanoseconds{0};
};

StreamHealth &captureHealth() noexcept;
StreamHealth &playbackHealth() noexcept;

// REAL-TIME CODE: the callback's side.  Made at a callback's entry; counts
// the block when it goes out of scope.  Never allocates, locks, waits or
// makes a system call: a handful of atomic stores in one write window.
class BlockHealthWriter {
public:
  BlockHealthWriter(StreamHealth &health, unsigned long frameCount,
                    PaStreamCallbackFlags statusFlags) noexcept
      : health_(health), startFrame_(health.frames.load(std::memory_order_relaxed)),
        frameCount_(frameCount), statusFlags_(statusFlags) {}

  ~BlockHealthWriter() {
    open();
    health_.blocks.store(health_.blocks.load(std::memory_order_relaxed) + 1,
                         std::memory_order_release);
    health_.frames.store(startFrame_ + frameCount_, std::memory_order_release);
    for (int kind = 0; kind < kFlagKinds; ++kind)
      if (statusFlags_ & kCountedFlags[kind])
        health_.flagged[kind].store(health_.flagged[kind].load(std::memory_order_relaxed) + 1,
                                    std::memory_order_release);
    health_.sequence.store(sequence_ + 1, std::memory_order_release);
  }

  // The port moved `frames` samples in this block (0 is allowed), starting at
  // the block's first frame; `finishes`: its transfer completed with them.
  // Called for an active port only, before the port's finished mark is
  // published.
  void portMoved(int32_t port, unsigned long frames, bool finishes) noexcept {
    open();
    PortClockCells &clock = health_.ports[port];
    int64_t first = -1;
    int64_t samples = 0;
    if (clock.end.load(std::memory_order_relaxed) == TxPortActive) {
      first = clock.firstFrame.load(std::memory_order_relaxed);
      samples = clock.samples.load(std::memory_order_relaxed);
    } else {
      // Armed without the library's registration (a host writing the table
      // directly after an earlier transfer ended): a new transfer.
      clock.end.store(TxPortActive, std::memory_order_release);
      clock.firstFrame.store(-1, std::memory_order_release);
      clock.endFrame.store(-1, std::memory_order_release);
      clock.samples.store(0, std::memory_order_release);
    }
    if (frames > 0) {
      if (first < 0) {
        first = static_cast<int64_t>(startFrame_);
        clock.firstFrame.store(first, std::memory_order_release);
      }
      samples += static_cast<int64_t>(frames);
      clock.samples.store(samples, std::memory_order_release);
    }
    if (finishes) {
      clock.endFrame.store(first < 0 ? -1 : first + samples, std::memory_order_release);
      clock.end.store(TxPortCompleted, std::memory_order_release);
    }
  }

  BlockHealthWriter(const BlockHealthWriter &) = delete;
  BlockHealthWriter &operator=(const BlockHealthWriter &) = delete;

private:
  void open() noexcept {
    if (opened_) return;
    opened_ = true;
    sequence_ = health_.sequence.load(std::memory_order_relaxed) + 1;
    health_.sequence.store(sequence_, std::memory_order_relaxed);
  }

  StreamHealth &health_;
  const uint64_t startFrame_;
  const unsigned long frameCount_;
  const PaStreamCallbackFlags statusFlags_;
  uint32_t sequence_ = 0; // odd while open
  bool opened_ = false;
};

} // namespace txaudio
