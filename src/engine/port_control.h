// The engine's host-side operations, for the library's other subsystems.
// Host operations on one direction are serialised by that direction's host
// mutex (never taken by a callback); the *Locked functions expect it held.
#pragma once

#include <cstdint>
#include <mutex>

#include "callback_gate.h"
#include "stream_health.h"
#include "txaudio.h"

namespace txaudio {

struct Direction {
  PortTotal &table;
  bool &running;
  int32_t &channels;
  CallbackGate &gate;
  std::mutex &hostMutex;
  StreamHealth &health;
  bool clearsOnRegistration;
};

Direction &capture() noexcept;
Direction &playback() noexcept;

int32_t registerBufferLocked(Direction &dir, int32_t *buffer, int32_t size, int32_t port) noexcept;

// Clears the running flag and detaches every port (buffer null, finished 1),
// then waits until no callback can still be using a detached buffer.  The
// transfers it ends take `reason` as their end state.
void detachAllLocked(Direction &dir, TxPortEnd reason) noexcept;

} // namespace txaudio
