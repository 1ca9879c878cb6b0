// The host side of a take while it runs: every few milliseconds it serves
// the ports (moves samples between their buffers and the file), updates the
// live display and watches for the three ways a take ends early: a stop
// signal, the card no longer delivering audio, or a failure while serving.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "stream_health.h"
#include "txaudio.h"

namespace txtool {

// How far the callbacks have got in a port: samples before it are final.
int32_t portPosition(const PortTotal &table, int port);
// The smallest position among ports.
int64_t slowestPosition(const PortTotal &table, const std::vector<int> &ports);

enum class TakeEnd { Complete, Signal, CardStopped };

struct TakeResult {
  TakeEnd end = TakeEnd::Complete;
  int signal = 0;            // with TakeEnd::Signal
  double stoppedAfter = 0.0; // with TakeEnd::CardStopped: seconds the card delivered
};

struct TakeWatch {
  // The directions the take runs in, each watched for a stalled card, and
  // their counters since the start.
  const TakeHealth *health = nullptr;
  double rate = 48000.0;
  // Frames moved so far (the slowest port); its standing still for too long
  // also means the card stopped delivering.
  std::function<int64_t()> framesDone;
  // True once every port has finished.
  std::function<bool()> finished;
  // Moves samples between the buffers and the file; may throw ToolError.
  std::function<void()> serve;
  // Refreshes the live display, when there is one.
  std::function<void(const std::string &healthText)> show;
};

TakeResult runTake(const TakeWatch &watch);

// "in: 1200 blocks, 0 with lost samples" for the live display: the take's
// counters so far; "" when the library reports none.
std::string liveHealthText(const TakeHealth &health);

std::string portListText(const std::vector<int> &ports);

} // namespace txtool
