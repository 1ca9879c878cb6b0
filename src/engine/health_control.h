// The host's side of stream health: the transitions that set-up, tear-down
// and transport control make, and the coherent reads behind the exported
// queries.  See stream_health.h for who writes what.
#pragma once

#include <cstdint>

#include "port_control.h"
#include "txaudio.h"

namespace txaudio {

// Beyond this, a running stream whose frame count has not moved is stalled:
// two block periods plus a margin for a loaded machine's scheduling.
constexpr int64_t kStallMarginNanoseconds = 200'000'000;

// ---- Port clocks (host mutex held) -----------------------------------------

// A registration armed the port: a new transfer, nothing moved yet.  Call
// while the port is still finished, before arming it.
void armPortClockLocked(Direction &dir, int32_t port) noexcept;
// Ends the port's transfer with `reason` if it is still active by its clock.
// Call only once no callback can touch the port (it is finished and any
// callback that saw it active has left).
void endTransferLocked(Direction &dir, int32_t port, TxPortEnd reason) noexcept;

// ---- Stream state (set-up and tear-down) -----------------------------------

// Start of a Prepare: every port whose transfer is not active reads idle.
// Takes the direction's host mutex.
void forgetEndedTransfers(Direction &dir) noexcept;
// Counters back to 0 and the stream closed.  Only while no callback of the
// direction runs (before its stream opens, after PortAudio terminated).
void resetStreamHealth(Direction &dir) noexcept;
// The direction's stream started at `sampleRate` with blocks of
// `framesPerBlock`: running, and the stall watch's baseline is now.
void markStreamRunning(Direction &dir, double sampleRate, unsigned long framesPerBlock) noexcept;
// The stream is gone (Finish, or the earlier session that Prepare ends).  A
// lost stream stays lost until the next Prepare.
void markStreamClosed(Direction &dir) noexcept;
// The stream stopped delivering and teardown gave up on it: the direction is
// stopped and every port detached as StopCapture/StopPlayback do, each
// active transfer ends as TxPortLost, and the stream reads lost.  Takes the
// direction's host mutex; host thread.
void markStreamLost(Direction &dir) noexcept;

// ---- Reads (any host thread, never from a callback) ------------------------

TxStreamHealth readStreamHealth(Direction &dir) noexcept;
TxPortClock readPortClock(Direction &dir, int32_t port) noexcept;
bool isStreamStalled(Direction &dir) noexcept;

} // namespace txaudio
