// The tool's commands.  Each returns the exit status or throws ToolError;
// all of them leave the card torn down.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sound_file.h"

namespace txtool {

// --seconds or --frames; the frame count follows from the rate.
struct Duration {
  std::optional<double> seconds;
  std::optional<int64_t> frames;
  // Throws ToolError (usage) for a length the library cannot take at rate.
  int64_t framesAt(double rate) const;
};
// Throws ToolError (usage) for a duration that no rate makes valid.
void checkDuration(const Duration &duration);

// What a file to write is: container and sample encoding.
struct OutputFileOptions {
  std::string type;                   // --type; "" for the path's extension
  std::optional<SampleFormat> format; // --format; nullopt for the type's default
};

int runInfo();
int runDevices();

struct RecordOptions {
  std::string path;
  std::string ports; // empty: every input channel
  Duration duration;
  std::optional<double> rate;
  OutputFileOptions file;
  bool allowXruns = false;
};
int runRecord(const RecordOptions &options);

struct PlayOptions {
  std::string path;
  std::string ports; // empty: 0..channels-1
  bool allowXruns = false;
};
int runPlay(const PlayOptions &options);

struct PlayrecOptions {
  std::string stimulus;
  std::string response;
  std::string outPorts; // empty: 0..stimulus channels-1
  std::string inPorts;  // empty: as many inputs as the stimulus has channels
  double tailSeconds = 0.5;
  std::string reference; // "OUT:IN" loopback pair carrying a marker; empty: frame clocks only
  OutputFileOptions file;
  bool allowXruns = false;
};
int runPlayrec(const PlayrecOptions &options);

struct ToneOptions {
  std::string path;
  double frequency = 1000.0;
  Duration duration;
  double rate = 48000.0;
  int channels = 1;
  OutputFileOptions file;
};
int runTone(const ToneOptions &options);

struct LoopbackOptions {
  int outPort = 0;
  int inPort = 0;
  bool allowXruns = false;
};
int runLoopback(const LoopbackOptions &options);

} // namespace txtool
