// The tool's commands.  Each returns the exit status or throws
// ToolError; all of them leave the card torn down.
#pragma once

#include <optional>
#include <string>

#include "wav_io.h"

namespace txtool {

int runInfo();

struct RecordOptions {
  std::string path;
  std::string ports; // empty: every input channel
  double seconds = 10.0;
  std::optional<double> rate;
  SampleFormat format = SampleFormat::S32;
};
int runRecord(const RecordOptions &options);

struct PlayOptions {
  std::string path;
  std::string ports; // empty: 0..channels-1
};
int runPlay(const PlayOptions &options);

struct ToneOptions {
  std::string path;
  double frequency = 1000.0;
  double seconds = 1.0;
  double rate = 48000.0;
  int channels = 1;
};
int runTone(const ToneOptions &options);

struct LoopbackOptions {
  int outPort = 0;
  int inPort = 0;
};
int runLoopback(const LoopbackOptions &options);

} // namespace txtool
