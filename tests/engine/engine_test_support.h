// Shared by the engine's tests: the library's state is process-wide, so each
// test starts from a reset engine with the channel counts a card set-up
// would have written.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/stream_callbacks.h"
#include "txaudio.h"

namespace txaudio::test {

// Finish without PortAudio loaded stops both directions, detaches every port
// and frees library-owned blocks; then the counts are written as card set-up
// writes them.
inline void resetEngine(int32_t inputs, int32_t outputs) {
  Finish();
  inputPortTotal.count = inputs;
  maxInputChannels = inputs;
  outputPortTotal.count = outputs;
  maxOutputChannels = outputs;
  SetSampleRate(44100.0);
}

// One direction's half of the interface, so that the mirrored capture and
// playback operations are tested by one body.
struct DirectionUnderTest {
  std::string name;
  PortTotal *table;
  bool *running;
  int32_t *channels;
  int32_t (*registerBuffer)(int32_t *, int32_t, int32_t);
  void (*start)();
  void (*stop)();
  bool (*isPortRunning)(int32_t);
  bool (*isRunning)();
  bool (*innerIsRunning)();
  bool clearsOnRegistration;
};

inline DirectionUnderTest captureDirection() {
  return {
      "Capture",    &inputPortTotal, &isCaptureRunning,    &maxInputChannels, SetCaptureBuffer,
      StartCapture, StopCapture,     IsPortCaptureRunning, IsCaptureRunning,  InnerIsCaptureRunning,
      true};
}

inline DirectionUnderTest playbackDirection() {
  return {"Playback",
          &outputPortTotal,
          &isPlaybackRunning,
          &maxOutputChannels,
          SetPlayBuffer,
          StartPlayback,
          StopPlayback,
          IsPortPlaybackRunning,
          IsPlaybackRunning,
          InnerIsPlaybackRunning,
          false};
}

// Keeps gtest from dumping the struct's bytes in test names and messages.
inline void PrintTo(const DirectionUnderTest &dir, std::ostream *out) { *out << dir.name; }

inline std::string directionName(const testing::TestParamInfo<DirectionUnderTest> &info) {
  return info.param.name;
}

// Runs the direction's callback once on a block of `frames` frames whose
// samples are all 1 (capture); a playback block is thrown away.
inline void runOneBlock(const DirectionUnderTest &dir, unsigned long frames) {
  std::vector<int32_t> block(static_cast<size_t>(std::max(dir.table->count, 0)) * frames, 1);
  if (dir.table == &inputPortTotal)
    ASSERT_EQ(paContinue, recordCallback(block.data(), nullptr, frames, nullptr, 0, dir.table));
  else
    ASSERT_EQ(paContinue, playCallback(nullptr, block.data(), frames, nullptr, 0, dir.table));
}

} // namespace txaudio::test
