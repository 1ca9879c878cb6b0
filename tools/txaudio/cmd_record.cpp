#include <cmath>
#include <cstdio>
#include <vector>

#include "card_session.h"
#include "commands.h"
#include "interrupt.h"
#include "level_meter.h"
#include "port_list.h"
#include "tool_error.h"
#include "transfer.h"
#include "txaudio.h"
#include "wav_io.h"

namespace txtool {

// One buffer per port, all registered before capture starts, so every
// channel begins on the same frame and runs without a gap to the end.
// That is why one recording is at most one buffer: 100 s.
int runRecord(const RecordOptions &options) {
  std::vector<int> ports;
  if (!options.ports.empty()) ports = parsePortList(options.ports);
  checkDuration(options.seconds);
  checkWritable(options.path);

  CardSession session(options.rate);
  if (ports.empty()) ports = firstPorts(session.card().inputs);
  checkPortsOnCard(ports, session.card().inputs, "input");
  const double rate = session.rate();
  const auto frames = static_cast<int64_t>(std::floor(rate * options.seconds));
  const int32_t bytes = bufferBytes(frames);
  // Created now: a path that cannot be written fails before anything is recorded.
  WavWriter writer(options.path, static_cast<int>(ports.size()), static_cast<int>(rate),
                   options.format);

  catchInterrupt();
  session.open();
  checkPortsOnCard(ports, static_cast<int>(GetInputChannelCount()), "input");
  std::vector<std::vector<int32_t>> buffers(ports.size(), std::vector<int32_t>(frames));
  for (size_t i = 0; i < ports.size(); ++i)
    if (SetCaptureBuffer(buffers[i].data(), bytes, ports[i]) != 0)
      throw ToolError("the library refused a buffer for input port " + std::to_string(ports[i]));
  StartCapture();
  const bool complete = waitForPorts(inputPortTotal, IsPortCaptureRunning, ports, buffers, rate,
                                     options.seconds, "in");
  StopCapture(); // from here no callback writes to the buffers

  // Every port started on the same block, so they hold the same count.
  int64_t recorded = frames;
  for (int port : ports)
    recorded = std::min<int64_t>(recorded, portPosition(inputPortTotal, port));
  std::vector<int32_t> interleaved(static_cast<size_t>(recorded) * ports.size());
  std::vector<LevelMeter> meters(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    meters[i].add(std::span(buffers[i]).first(recorded));
    for (int64_t frame = 0; frame < recorded; ++frame)
      interleaved[frame * ports.size() + i] = buffers[i][frame];
  }
  writer.write(interleaved, recorded);
  writer.finish();

  std::printf("%s %.3f s (%lld frames at %d Hz) from input ports %s to %s\n",
              complete ? "Recorded" : "Interrupted: kept", recorded / rate,
              static_cast<long long>(recorded), static_cast<int>(rate), portListText(ports).c_str(),
              options.path.c_str());
  std::fputs(levelSummary(meters, ports, "in").c_str(), stdout);
  return complete ? kExitOk : kExitInterrupted;
}

} // namespace txtool
