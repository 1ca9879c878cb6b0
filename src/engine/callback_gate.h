// Lets a host thread wait until a callback that may still be using a port
// it just detached has returned.
//
// Each direction's callback bumps `sequence` on entry (odd: inside) and on
// return (even).  PortAudio never runs one stream's callback twice at once.
// The host first makes its change visible with a seq_cst store, then reads
// the sequence with seq_cst: either the callback's entry comes later in the
// single total order, and then that callback's seq_cst loads see the change,
// or the host sees an odd value and waits for it to move on.
#pragma once

#include <atomic>
#include <cstdint>

namespace txaudio {

struct CallbackGate {
  std::atomic<uint32_t> sequence{0};
};

// Scope guard used at the top of a callback.  Wait-free; no system call.
class InsideCallback {
public:
  explicit InsideCallback(CallbackGate &gate) noexcept : gate_(gate) {
    gate_.sequence.fetch_add(1, std::memory_order_seq_cst);
  }
  ~InsideCallback() { gate_.sequence.fetch_add(1, std::memory_order_release); }
  InsideCallback(const InsideCallback &) = delete;
  InsideCallback &operator=(const InsideCallback &) = delete;

private:
  CallbackGate &gate_;
};

// Host side: returns once no callback that entered before this call is still
// inside.  Bounded: gives up after about a second, which only a callback
// thread descheduled for that long would reach.
void waitForCallbackToLeave(CallbackGate &gate) noexcept;

// After PortAudio has been given up with its streams still open (see
// backend/bounded_terminate.h), no callback may touch a port again, whatever
// the host registers later: a sealed callback returns before reading the
// tables.  Sealing is for the rest of the process.  The host seals with a
// seq_cst store before it waits at the gates, so a callback that enters after
// the wait sees the seal.
void sealCallbacks() noexcept;
// Wait-free; no system call.
bool callbacksSealed() noexcept;

CallbackGate &captureGate() noexcept;
CallbackGate &playbackGate() noexcept;

} // namespace txaudio
