/*
 * Measures one output-to-input round trip. It plays a short test signal followed by silence while
 * capturing the same number of frames. Meanwhile the take loop feeds an AlignmentFinder until it
 * can give the offset between the two streams' starts. The signal is then located in the capture,
 * and its lag less that offset is reported in frames, milliseconds and gain.
 */
#include <nlohmann/json.hpp>

#include <cstdio>
#include <vector>

#include "card_session.h"
#include "commands.h"
#include "console.h"
#include "loopback_analysis.h"
#include "playrec_alignment.h"
#include "port_list.h"
#include "stop_signals.h"
#include "take_loop.h"
#include "take_report.h"
#include "tool_error.h"
#include "txaudio.h"

namespace txtool {
namespace {

// Length of the test signal passed to makeTestSignal, which also sets the reference that
// findSignal searches for.
constexpr int kSignalFrames = 4096;
constexpr double kListenSeconds = 0.5; // the longest round trip measured is this less the signal

} // namespace

// The test signal's lag in the capture, less the offset between the two
// streams' starts (found as playrec finds it), is the card's round trip.
int runLoopback(const LoopbackOptions &options) {
  CardSession session;
  checkPortsOnCard({options.outPort}, session.card().outputs, "output");
  checkPortsOnCard({options.inPort}, session.card().inputs, "input");
  const double rate = session.rate();
  // The capture and playback buffers are both this long, for example 24000 frames at 48000 Hz.
  const auto listenFrames = static_cast<size_t>(rate * kListenSeconds);
  // Silence after the signal keeps playback running as long as capture, so
  // that the two streams can be compared throughout.
  std::vector<int32_t> sent = makeTestSignal(kSignalFrames);
  std::vector<int32_t> played = sent;
  played.resize(listenFrames, 0);
  std::vector<int32_t> captured(listenFrames);

  session.open();
  // Sizes are in bytes, at 4 bytes per int32_t sample, so 24000 frames are registered as 96000
  // bytes.
  if (SetCaptureBuffer(captured.data(), static_cast<int32_t>(captured.size() * 4),
                       options.inPort) != 0 ||
      SetPlayBuffer(played.data(), static_cast<int32_t>(played.size() * 4), options.outPort) != 0)
    throw ToolError("the library refused the loopback buffers");
  TakeHealth health({Direction::Capture, Direction::Playback});
  StartCapture();
  StartPlayback();
  AlignmentFinder aligner(options.inPort, options.outPort);
  bool aligned = false;
  // Progress is counted on the input port. The take ends only after the aligner has answered and
  // capture on that port has stopped. Once aligner.observe() has returned true, the ||
  // short-circuits and it is not called again.
  const TakeResult take = runTake({
      .health = &health,
      .rate = rate,
      .framesDone = [&] { return int64_t{portPosition(inputPortTotal, options.inPort)}; },
      .finished = [&] { return aligned && !IsPortCaptureRunning(options.inPort); },
      .serve = [&] { aligned = aligned || aligner.observe(); },
      .show = nullptr,
  });
  StopPlayback();
  StopCapture();
  health.markEnd();

  nlohmann::json json{{"command", "loopback"},
                      {"outPort", options.outPort},
                      {"inPort", options.inPort},
                      {"rate", static_cast<int>(rate)}};
  TakeVerdict verdict = judgeTake(take, health, options.allowXruns, json);
  // A take that ended early or unhealthily is reported with judgeTake's verdict, and the capture
  // is not analysed.
  if (take.end != TakeEnd::Complete) {
    return endTake(session, json, verdict);
  }
  const auto result = findSignal(sent, captured);
  if (!result) {
    // Replaces the verdict from judgeTake, so a missing signal fails the command even when the
    // take itself was healthy.
    verdict = {kExitFailure,
               "the test signal sent on output port " + std::to_string(options.outPort) +
                   " did not come back on input port " + std::to_string(options.inPort)};
  } else {
    // For example, with the signal found at lag 1200 and a stream offset of 200, the round trip is
    // 1000 frames, which is 20.833 ms at 48000 Hz.
    const int64_t roundTrip = result->lagFrames - aligner.alignment().offset;
    say("Round trip output %d -> input %d: %lld frames = %.3f ms at %d Hz, gain %.2f dB%s\n",
        options.outPort, options.inPort, static_cast<long long>(roundTrip),
        1000.0 * double(roundTrip) / rate, static_cast<int>(rate), result->gainDb,
        result->inverted ? ", polarity inverted" : "");
    json["roundTripFrames"] = roundTrip;
    json["roundTripMs"] = 1000.0 * double(roundTrip) / rate;
    json["gainDb"] = result->gainDb;
    json["inverted"] = result->inverted;
    json["alignment"] = {{"method", aligner.alignment().method},
                         {"offsetFrames", aligner.alignment().offset}};
  }
  return endTake(session, json, verdict);
}

} // namespace txtool
