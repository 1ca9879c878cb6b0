/*
 * Plays a stimulus file and records the response in the same take, writing a file whose frame 0
 * lines up with the stimulus's frame 0. All validation, port choice and file creation happen
 * before the card opens. During the take, each serve step feeds playback and then looks for an
 * offset. The offset comes from the reference pair if one is given, or otherwise from the frame
 * clocks. Once found, the response window in the capture buffer is handed to the writer exactly
 * once. Afterwards the text and JSON report which method aligned the take and, when both answered,
 * how far apart they were.
 */
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "capture_take.h"
#include "card_session.h"
#include "commands.h"
#include "console.h"
#include "playback_take.h"
#include "playrec_alignment.h"
#include "port_list.h"
#include "progress.h"
#include "reference_marker.h"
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

// The frame clock's reading as JSON: the applied offset, each stream's first frame, and the
// capture lead.
nlohmann::json frameClockJson(const Alignment &alignment) {
  return {{"offsetFrames", alignment.offset},
          {"captureFirstFrame", alignment.captureFirstFrame},
          {"playbackFirstFrame", alignment.playbackFirstFrame},
          {"captureLeadFrames", alignment.captureLead}};
}

} // namespace

// Plays the stimulus and records the response in one take; the response
// file's frame 0 is the capture frame of the moment the stimulus's frame 0
// went out, so whatever the card and the cabling add shows in the file as
// the delay it is.
int runPlayrec(const PlayrecOptions &options) {
  std::vector<int> inPorts;
  if (!options.inPorts.empty()) inPorts = parsePortList(options.inPorts);
  // The negated comparison also rejects NaN, which fails every comparison.
  if (!(options.tailSeconds >= 0.0))
    throw ToolError("--tail must be 0 or more seconds", kExitUsage);
  std::optional<ReferencePair> referencePair;
  if (!options.reference.empty()) referencePair = parseReferencePair(options.reference);
  const FileType type = chooseFileType(options.response, options.file.type);
  const SampleFormat format = options.file.format.value_or(defaultSampleFormat(type));
  checkTypeHolds(type, format);
  checkWritable(options.response);
  SoundFileReader reader(options.stimulus);
  // A stream has no frame count, and the response length and capture buffer size are both derived
  // from it.
  if (!reader.frames())
    throw ToolError("the stimulus must say its length: " + options.stimulus +
                        " is a stream (write it to a file first)",
                    kExitUsage);
  checkPlaybackChannels(options.stimulus, options.outPorts, reader.channels());
  checkLibraryRate(reader.rate(), kExitFailure);
  CardSession session(reader.rate());
  const std::vector<int> outPorts =
      playbackPorts(options.stimulus, options.outPorts, reader.channels(), session.card().outputs);
  // By default, capture uses as many inputs as the stimulus has channels, limited by the card. A
  // stereo stimulus on an 8-input card records from ports 0 and 1.
  if (inPorts.empty()) inPorts = firstPorts(std::min(reader.channels(), session.card().inputs));
  checkPortsOnCard(inPorts, session.card().inputs, "input");
  if (referencePair) {
    // The reference ports must stay apart from the ports used for the stimulus and the response,
    // and they must exist on the card.
    checkReferenceApart(*referencePair, outPorts, inPorts);
    checkPortsOnCard({referencePair->out}, session.card().outputs, "output");
    checkPortsOnCard({referencePair->in}, session.card().inputs, "input");
  }
  const double rate = reader.rate();
  // Example at 48000 Hz: a 48000-frame stimulus with a 0.5 s tail gives 72000 response frames, and
  // capture then runs 120000 frames. The extra 48000 frames are room for the offset.
  const int64_t responseFrames =
      *reader.frames() + static_cast<int64_t>(std::floor(options.tailSeconds * rate));
  const int64_t captureFrames =
      responseFrames + static_cast<int64_t>(kAlignmentSlackSeconds * rate);
  // The whole capture, slack included, must fit in one port buffer.
  if (captureFrames > kMaxPortSamples)
    throw ToolError("the stimulus and tail are longer than one take holds", kExitUsage);
  // The writer expects exactly the response length, not the capture length. The slack frames never
  // reach the file.
  SoundFileWriter writer(options.response, type, format, static_cast<int>(inPorts.size()),
                         reader.rate(), responseFrames);
  CaptureTake capture(inPorts, captureFrames);
  PlaybackTake playback(reader, outPorts);
  // Only the first input and first output port are used to read the frame clocks.
  AlignmentFinder aligner(inPorts[0], outPorts[0]);
  std::optional<ReferenceTake> reference;
  if (referencePair)
    reference.emplace(*referencePair, static_cast<int64_t>(kAlignmentSlackSeconds * rate));

  session.open();
  // Both port lists are checked again against the opened stream's channel counts.
  checkPortsOnCard(inPorts, static_cast<int>(GetInputChannelCount()), "input");
  checkPortsOnCard(outPorts, static_cast<int>(GetOutputChannelCount()), "output");
  // Everything is armed before either stream starts, so capture, playback and any reference marker
  // begin with their buffers already in place.
  capture.arm();
  playback.arm();
  if (reference) reference->arm();
  TakeHealth health({Direction::Capture, Direction::Playback});
  StartCapture();
  StartPlayback();
  bool aligned = false, clockKnown = false;
  Progress progress(double(responseFrames) / rate, "in", inPorts);
  // The loop ends when the response file has all its frames. That can only happen after alignment,
  // because nothing is written before writeFrom is called.
  const TakeResult result = runTake({
      .health = &health,
      .rate = rate,
      .framesDone = [&] { return capture.captured(); },
      .finished = [&] { return capture.fileComplete(); },
      .serve =
          [&] {
            // Playback is served first in every pass, so the stimulus keeps flowing while
            // alignment is still being worked out.
            playback.serve();
            // observe() is called only until it reports the clocks known. After that, the
            // alignment it holds stays fixed.
            if (!clockKnown) clockKnown = aligner.observe();
            if (!aligned) {
              std::optional<int64_t> offset;
              // With a reference pair, only its search decides the offset, and the frame clock's
              // reading is kept for the report alone.
              if (reference) {
                if (reference->search()) offset = reference->offset();
              } else if (clockKnown) {
                offset = aligner.alignment().offset;
              }
              if (offset) {
                // The window [offset, offset + responseFrames) must lie inside the capture. With
                // 120000 capture and 72000 response frames, offsets 0 to 48000 fit, and 48001 does
                // not.
                if (*offset < 0 || *offset > captureFrames - responseFrames)
                  throw ToolError("the streams started " + std::to_string(*offset) +
                                  " frames apart; cannot line them up");
                // Registers the window with the writer once. The aligned flag keeps later passes
                // from registering it again, and capture.serve() then writes frames as they
                // arrive.
                capture.writeFrom(*offset, responseFrames, writer);
                aligned = true;
              }
            }
            capture.serve();
          },
      .show =
          [&](const std::string &healthText) {
            // Progress counts frames written to the file, not frames captured, so it stays at zero
            // until the take is aligned.
            progress.update(double(capture.framesWritten()) / rate, capture.takeRecentPeaks(),
                            healthText);
          },
  });
  StopPlayback();
  StopCapture();
  health.markEnd();
  // A final serve after both streams stop writes what was captured during the last pass.
  capture.serve();
  progress.close();
  writer.finish();

  const int64_t recorded = capture.framesWritten();
  const Alignment &alignment = aligner.alignment();
  const std::string method = reference ? "reference" : "frame clock";
  // The reference offset takes precedence whenever a reference pair was given, even if the frame
  // clocks also answered.
  const int64_t offset = reference ? reference->offset() : alignment.offset;
  // A take stopped early may end before either way of aligning had an answer.
  const std::string alignedText =
      aligned ? "aligned by the " + method + " (offset " + std::to_string(offset) + " frames)"
              : "not aligned (the take ended before the " + method + " gave an offset)";
  say("%s %.3f s of %s on output ports %s; recorded %.3f s (%lld frames at %d Hz) from input "
      "ports %s to %s, %s\n",
      result.end == TakeEnd::Complete ? "Played" : "Stopped after",
      double(playback.played()) / rate, options.stimulus.c_str(), portListText(outPorts).c_str(),
      recorded / rate, static_cast<long long>(recorded), reader.rate(),
      portListText(inPorts).c_str(), options.response.c_str(), alignedText.c_str());
  // Shown only when both methods answered. For example, a reference offset of 1250 and a clock
  // offset of 200 mean the pair came back 1050 frames later.
  if (reference && aligned && clockKnown)
    say("The frame clocks put the stimulus's start at capture frame %lld: the reference pair "
        "came back %lld frames after it\n",
        static_cast<long long>(alignment.offset),
        static_cast<long long>(offset - alignment.offset));
  if (chatty()) std::fputs(levelSummary(capture.meters(), inPorts, "in").c_str(), textStream());
  // The offset applied and how it was found; with a reference pair the
  // frame clocks' reading too, and how far the two differ (the round trip
  // through the card and the cable).
  nlohmann::json alignmentJson{{"method", aligned ? method : "none"},
                               {"offsetFrames", aligned ? offset : 0}};
  if (reference) {
    alignmentJson["reference"] = {{"outPort", reference->pair().out},
                                  {"inPort", reference->pair().in}};
    if (aligned) alignmentJson["reference"]["offsetFrames"] = offset;
  }
  if (clockKnown) {
    alignmentJson["frameClock"] = frameClockJson(alignment);
    if (reference && aligned)
      alignmentJson["referenceMinusFrameClockFrames"] = offset - alignment.offset;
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
  return endTake(session, json, verdict);
}

} // namespace txtool
