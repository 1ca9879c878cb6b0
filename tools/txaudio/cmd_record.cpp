/*
 * Records from input ports to a sound file for a fixed number of frames. Options, file type and
 * path are checked first. Then the session fixes the rate and the frame count, and the writer and
 * capture buffers are created. The take loop runs until the file is complete or the take stops,
 * and the result is reported as text, levels and JSON with a verdict.
 */
#include <nlohmann/json.hpp>

#include <cstdio>
#include <vector>

#include "capture_take.h"
#include "card_session.h"
#include "commands.h"
#include "console.h"
#include "port_list.h"
#include "progress.h"
#include "stop_signals.h"
#include "take_loop.h"
#include "take_report.h"
#include "tool_error.h"
#include "txaudio.h"

namespace txtool {

// One take-long buffer per port, all registered before capture starts, so
// every channel begins on the same frame and runs without a gap to the end;
// the file is written while the take runs.
int runRecord(const RecordOptions &options) {
  std::vector<int> ports;
  if (!options.ports.empty()) ports = parsePortList(options.ports);
  checkDuration(options.duration);
  const FileType type = chooseFileType(options.path, options.file.type);
  const SampleFormat format = options.file.format.value_or(defaultSampleFormat(type));
  checkTypeHolds(type, format);
  checkWritable(options.path);

  CardSession session(options.rate);
  // With no --ports, every input the card lists is recorded.
  if (ports.empty()) ports = firstPorts(session.card().inputs);
  checkPortsOnCard(ports, session.card().inputs, "input");
  const double rate = session.rate();
  // With neither --seconds nor --frames, framesAt uses 10 seconds, for example 480000 frames at
  // 48000 Hz.
  const int64_t frames = options.duration.framesAt(rate);
  // Created now: a path that cannot be written fails before anything is recorded.
  SoundFileWriter writer(options.path, type, format, static_cast<int>(ports.size()),
                         static_cast<int>(rate), frames);
  CaptureTake take(ports, frames);

  session.open();
  // Checked again against the opened stream's input count.
  checkPortsOnCard(ports, static_cast<int>(GetInputChannelCount()), "input");
  take.arm();
  // The file takes the capture from frame 0 for the whole take, so there is no alignment step:
  // each serve writes whatever has newly arrived.
  take.writeFrom(0, frames, writer);
  TakeHealth health({Direction::Capture});
  StartCapture();
  Progress progress(double(frames) / rate, "in", ports);
  // The take is finished once the file has all its frames. An earlier stop by signal or by the
  // card ends the loop too.
  const TakeResult result = runTake({
      .health = &health,
      .rate = rate,
      .framesDone = [&] { return take.captured(); },
      .finished = [&] { return take.fileComplete(); },
      .serve = [&] { take.serve(); },
      .show =
          [&](const std::string &healthText) {
            progress.update(double(take.captured()) / rate, take.takeRecentPeaks(), healthText);
          },
  });
  StopCapture(); // from here no callback writes to the buffers; positions stay
  health.markEnd();
  // Writes the frames captured after the loop's last serve. Capture has already stopped, so the
  // positions are final.
  take.serve();
  progress.close();
  writer.finish();

  // The frames actually written. This can be fewer than framesRequested when the take ended early,
  // and both numbers go into the JSON.
  const int64_t recorded = take.framesWritten();
  const char *how = result.end == TakeEnd::Complete ? "Recorded"
                    : result.end == TakeEnd::Signal ? "Stopped: kept"
                                                    : "Card stopped: kept";
  say("%s %.3f s (%lld frames at %d Hz) from input ports %s to %s\n", how, recorded / rate,
      static_cast<long long>(recorded), static_cast<int>(rate), portListText(ports).c_str(),
      options.path == "-" ? "standard output" : options.path.c_str());
  if (chatty()) std::fputs(levelSummary(take.meters(), ports, "in").c_str(), textStream());
  nlohmann::json json{{"command", "record"},
                      {"file", options.path},
                      {"rate", static_cast<int>(rate)},
                      {"ports", ports},
                      {"framesRequested", frames},
                      {"frames", recorded},
                      {"seconds", recorded / rate},
                      {"channels", levelsJson(take.meters(), ports)}};
  const TakeVerdict verdict = judgeTake(result, health, options.allowXruns, json);
  return endTake(session, json, verdict);
}

} // namespace txtool
