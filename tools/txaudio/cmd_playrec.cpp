#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <vector>

#include "capture_take.h"
#include "card_session.h"
#include "commands.h"
#include "console.h"
#include "playback_take.h"
#include "playrec_alignment.h"
#include "port_list.h"
#include "progress.h"
#include "stop_signals.h"
#include "take_loop.h"
#include "take_report.h"
#include "tool_error.h"
#include "txaudio.h"

namespace txtool {

namespace {

// Capture runs this much longer than the response, for the offset between
// the streams' starts (a few blocks).
constexpr double kAlignmentSlackSeconds = 1.0;

} // namespace

// Plays the stimulus and records the response in one take; the response
// file's frame 0 is the capture frame of the moment the stimulus's frame 0
// went out, so whatever the card and the cabling add shows in the file as
// the delay it is.
int runPlayrec(const PlayrecOptions &options) {
  std::vector<int> inPorts;
  if (!options.inPorts.empty()) inPorts = parsePortList(options.inPorts);
  if (!(options.tailSeconds >= 0.0))
    throw ToolError("--tail must be 0 or more seconds", kExitUsage);
  const FileType type = chooseFileType(options.response, options.file.type);
  const SampleFormat format = options.file.format.value_or(defaultSampleFormat(type));
  checkTypeHolds(type, format);
  checkWritable(options.response);
  SoundFileReader reader(options.stimulus);
  if (!reader.frames())
    throw ToolError("the stimulus must say its length: " + options.stimulus +
                        " is a stream (write it to a file first)",
                    kExitUsage);
  checkPlaybackChannels(options.stimulus, options.outPorts, reader.channels());
  checkLibraryRate(reader.rate(), kExitFailure);
  CardSession session(reader.rate());
  const std::vector<int> outPorts =
      playbackPorts(options.stimulus, options.outPorts, reader.channels(), session.card().outputs);
  if (inPorts.empty()) inPorts = firstPorts(std::min(reader.channels(), session.card().inputs));
  checkPortsOnCard(inPorts, session.card().inputs, "input");
  const double rate = reader.rate();
  const int64_t responseFrames =
      *reader.frames() + static_cast<int64_t>(std::floor(options.tailSeconds * rate));
  const int64_t captureFrames =
      responseFrames + static_cast<int64_t>(kAlignmentSlackSeconds * rate);
  if (captureFrames > kMaxPortSamples)
    throw ToolError("the stimulus and tail are longer than one take holds", kExitUsage);
  SoundFileWriter writer(options.response, type, format, static_cast<int>(inPorts.size()),
                         reader.rate(), responseFrames);
  CaptureTake capture(inPorts, captureFrames);
  PlaybackTake playback(reader, outPorts);
  AlignmentFinder aligner(inPorts[0], outPorts[0]);

  session.open();
  checkPortsOnCard(inPorts, static_cast<int>(GetInputChannelCount()), "input");
  checkPortsOnCard(outPorts, static_cast<int>(GetOutputChannelCount()), "output");
  capture.arm();
  playback.arm();
  TakeHealth health({Direction::Capture, Direction::Playback});
  StartCapture();
  StartPlayback();
  bool aligned = false;
  Progress progress(double(responseFrames) / rate, "in", inPorts);
  const TakeResult result = runTake({
      .health = &health,
      .rate = rate,
      .framesDone = [&] { return capture.captured(); },
      .finished = [&] { return capture.fileComplete(); },
      .serve =
          [&] {
            playback.serve();
            if (!aligned && aligner.observe()) {
              const int64_t offset = aligner.alignment().offset;
              if (offset < 0 || offset > captureFrames - responseFrames)
                throw ToolError("the streams started " + std::to_string(offset) +
                                " frames apart; cannot line them up");
              capture.writeFrom(offset, responseFrames, writer);
              aligned = true;
            }
            capture.serve();
          },
      .show =
          [&](const std::string &healthText) {
            progress.update(double(capture.framesWritten()) / rate, capture.takeRecentPeaks(),
                            healthText);
          },
  });
  StopPlayback();
  StopCapture();
  health.markEnd();
  capture.serve();
  progress.close();
  writer.finish();

  const int64_t recorded = capture.framesWritten();
  const Alignment &alignment = aligner.alignment();
  say("%s %.3f s of %s on output ports %s; recorded %.3f s (%lld frames at %d Hz) from input "
      "ports %s to %s, aligned by the %s (offset %lld frames)\n",
      result.end == TakeEnd::Complete ? "Played" : "Stopped after",
      double(playback.played()) / rate, options.stimulus.c_str(), portListText(outPorts).c_str(),
      recorded / rate, static_cast<long long>(recorded), reader.rate(),
      portListText(inPorts).c_str(), options.response.c_str(), alignment.method.c_str(),
      static_cast<long long>(alignment.offset));
  if (chatty()) std::fputs(levelSummary(capture.meters(), inPorts, "in").c_str(), textStream());
  nlohmann::json alignmentJson{{"method", aligned ? alignment.method : "none"},
                               {"offsetFrames", alignment.offset}};
  if (aligned) {
    alignmentJson["captureFirstFrame"] = alignment.captureFirstFrame;
    alignmentJson["playbackFirstFrame"] = alignment.playbackFirstFrame;
    alignmentJson["captureLeadFrames"] = alignment.captureLead;
  }
  nlohmann::json json{{"command", "playrec"},
                      {"stimulus", options.stimulus},
                      {"response", options.response},
                      {"rate", reader.rate()},
                      {"outPorts", outPorts},
                      {"inPorts", inPorts},
                      {"stimulusFrames", *reader.frames()},
                      {"playedFrames", playback.played()},
                      {"frames", recorded},
                      {"seconds", recorded / rate},
                      {"alignment", alignmentJson},
                      {"channels", levelsJson(capture.meters(), inPorts)}};
  const TakeVerdict verdict = judgeTake(result, health, options.allowXruns, json);
  session.close();
  return endTake(json, verdict);
}

} // namespace txtool
