/*
 * Holds each direction's gate and the process-wide seal, and carries out the host's bounded wait.
 * The wait reads a gate's sequence once and waits only while it stays odd: first by spinning, then
 * by yielding until a one-second deadline.
 */
#include "callback_gate.h"

#include <chrono>
#include <thread>

namespace txaudio {

namespace {
CallbackGate captureGateInstance;
CallbackGate playbackGateInstance;
std::atomic<bool> sealed{false};
} // namespace

void sealCallbacks() noexcept { sealed.store(true, std::memory_order_seq_cst); }
bool callbacksSealed() noexcept { return sealed.load(std::memory_order_seq_cst); }

CallbackGate &captureGate() noexcept { return captureGateInstance; }
CallbackGate &playbackGate() noexcept { return playbackGateInstance; }

void waitForCallbackToLeave(CallbackGate &gate) noexcept {
  const uint32_t seen = gate.sequence.load(std::memory_order_seq_cst);
  // An even value means no callback is inside. For example, 6 returns at once, while 7 waits until
  // the callback leaves and the value becomes 8.
  if ((seen & 1u) == 0) return;
  // A callback is a few microseconds of copying: spin briefly, then yield.
  for (int spin = 0; spin < 1000; ++spin)
    if (gate.sequence.load(std::memory_order_acquire) != seen) return;
  // Past the deadline the loop returns even if the sequence has not moved.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (gate.sequence.load(std::memory_order_acquire) == seen) {
    if (std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::yield();
  }
}

} // namespace txaudio
