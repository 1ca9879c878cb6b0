// What record and play share: buffers sized for the library, the polling
// loop with its live display, and how far each port got.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "txaudio.h"

namespace txtool {

// The library's limits on one buffer: 0.1..100 s and a byte size that fits
// its 32-bit argument.
void checkDuration(double seconds);
int32_t bufferBytes(int64_t frames);

// How far the callbacks have got in a port: samples before it are final.
int32_t portPosition(PortTotal &table, int port);

// Polls until no listed port of table is active or Ctrl-C; feeds the live
// display (a terminal only) from the samples passed so far.  Returns false
// when interrupted.
bool waitForPorts(PortTotal &table, bool (*isRunning)(int32_t), const std::vector<int> &ports,
                  const std::vector<std::vector<int32_t>> &buffers, double rate,
                  double totalSeconds, const char *label);

std::string portListText(const std::vector<int> &ports);

} // namespace txtool
