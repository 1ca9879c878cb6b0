#include <chrono>
#include <cstdio>
#include <thread>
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

int runPlay(const PlayOptions &options) {
  std::vector<int> ports;
  if (!options.ports.empty()) ports = parsePortList(options.ports);
  const WavContents wav = readWav(options.path);
  if (ports.empty()) ports = firstPorts(wav.channels);
  if (static_cast<int>(ports.size()) != wav.channels)
    throw ToolError("'" + options.path + "' has " + std::to_string(wav.channels) +
                        " channels but " + std::to_string(ports.size()) + " ports were given",
                    kExitUsage);
  try {
    checkLibraryRate(wav.rate);
  } catch (const ToolError &error) {
    throw ToolError("'" + options.path + "': " + error.what());
  }
  const int32_t bytes = bufferBytes(wav.frames);

  CardSession session(wav.rate); // refuses a rate the card cannot run, before anything plays
  checkPortsOnCard(ports, session.card().outputs, "output");
  catchInterrupt();
  session.open();
  checkPortsOnCard(ports, static_cast<int>(GetOutputChannelCount()), "output");
  // Playback buffers stay ours and are only read: lend the file's samples.
  std::vector<std::vector<int32_t>> buffers = wav.channelSamples;
  for (size_t i = 0; i < ports.size(); ++i)
    if (SetPlayBuffer(buffers[i].data(), bytes, ports[i]) != 0)
      throw ToolError("the library refused a buffer for output port " + std::to_string(ports[i]));
  StartPlayback();
  const double seconds = double(wav.frames) / wav.rate;
  const bool complete = waitForPorts(outputPortTotal, IsPortPlaybackRunning, ports, buffers,
                                     wav.rate, seconds, "out");
  int64_t played = wav.frames;
  for (int port : ports)
    played = std::min<int64_t>(played, portPosition(outputPortTotal, port));
  StopPlayback();
  if (complete) {
    // The last blocks are still on their way through the card's buffers.
    const double drain = outputParameters.suggestedLatency + 4 * 512.0 / wav.rate;
    std::this_thread::sleep_for(std::chrono::duration<double>(drain));
  }

  std::vector<LevelMeter> meters(ports.size());
  for (size_t i = 0; i < ports.size(); ++i)
    meters[i].add(std::span(buffers[i]).first(played));
  std::printf("%s %.3f s of %s (%d Hz) on output ports %s\n",
              complete ? "Played" : "Interrupted after", played / double(wav.rate),
              options.path.c_str(), wav.rate, portListText(ports).c_str());
  std::fputs(levelSummary(meters, ports, "out").c_str(), stdout);
  return complete ? kExitOk : kExitInterrupted;
}

} // namespace txtool
