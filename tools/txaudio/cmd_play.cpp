/*
 * Plays a sound file on output ports. It first validates the channel-to-port mapping and the
 * file's rate, before any card stream starts. Then it arms a PlaybackTake, runs the shared take
 * loop while showing progress, and waits for the card to drain on a complete take. Finally it
 * reports what was played, any frames starved for input, the levels, and a verdict.
 */
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "card_session.h"
#include "commands.h"
#include "console.h"
#include "playback_take.h"
#include "port_list.h"
#include "progress.h"
#include "stop_signals.h"
#include "take_loop.h"
#include "take_report.h"
#include "tool_error.h"
#include "txaudio.h"

namespace txtool {
namespace {

// "-" is the name for standard input, so error messages say that instead of a quoted path.
std::string fileName(const std::string &path) {
  return path == "-" ? "standard input" : "'" + path + "'";
}

// Adds a plural s when needed: count(1, "port") gives "1 port", and count(3, "port") gives "3
// ports".
std::string count(size_t n, const char *what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

} // namespace

// With --ports, the list must name exactly one port per channel. Without it, the file may have at
// most PortCount channels. Both failures are usage errors. This needs no card, so runPlay can call
// it before a session exists.
void checkPlaybackChannels(const std::string &path, const std::string &list, int channels) {
  if (!list.empty()) {
    const std::vector<int> ports = parsePortList(list);
    if (static_cast<int>(ports.size()) != channels)
      throw ToolError(fileName(path) + " has " + count(channels, "channel") + " but --ports " +
                          list + " lists " + count(ports.size(), "port"),
                      kExitUsage);
  } else if (channels > PortCount) {
    throw ToolError(fileName(path) + " has " + count(channels, "channel") +
                        "; the library plays at most " + std::to_string(PortCount),
                    kExitUsage);
  }
}

// Repeats checkPlaybackChannels, then resolves the ports against the card's output count. An
// explicit list must exist on the card. Otherwise channel n plays on port n, for example ports 0
// and 1 for a stereo file, as long as the card has that many outputs.
std::vector<int> playbackPorts(const std::string &path, const std::string &list, int channels,
                               int cardOutputs) {
  checkPlaybackChannels(path, list, channels);
  if (!list.empty()) {
    std::vector<int> ports = parsePortList(list);
    checkPortsOnCard(ports, cardOutputs, "output");
    return ports;
  }
  if (channels > cardOutputs)
    throw ToolError(fileName(path) + " has " + count(channels, "channel") + " but the card has " +
                        count(cardOutputs, "output port") + ": each channel needs its own port",
                    kExitUsage);
  return firstPorts(channels);
}

// The last blocks are still on their way through the card's buffers when
// the ports finish.
void waitForTheCardToPlayOut(double rate) {
  // Example: with a suggested latency of 0.010 s at 48000 Hz, the wait is 0.010 + 2048/48000 ≈
  // 0.053 s.
  const double drain = outputParameters.suggestedLatency + 4 * 512.0 / rate;
  std::this_thread::sleep_for(std::chrono::duration<double>(drain));
}

int runPlay(const PlayOptions &options) {
  if (!options.ports.empty()) parsePortList(options.ports); // bad syntax first
  SoundFileReader reader(options.path);
  checkPlaybackChannels(options.path, options.ports, reader.channels());
  checkLibraryRate(reader.rate(), kExitFailure);
  CardSession session(reader.rate()); // refuses a rate the card cannot run, before anything plays
  const std::vector<int> ports =
      playbackPorts(options.path, options.ports, reader.channels(), session.card().outputs);
  PlaybackTake take(reader, ports);
  const double rate = reader.rate();

  session.open();
  // Checked again against the opened stream's channel count, which may differ from what the card
  // listed before opening.
  checkPortsOnCard(ports, static_cast<int>(GetOutputChannelCount()), "output");
  // The take is armed before StartPlayback, so the ports have their buffers before the stream
  // runs.
  take.arm();
  TakeHealth health({Direction::Playback});
  StartPlayback();
  Progress progress(double(take.frames()) / rate, "out", ports);
  const TakeResult result = runTake({
      .health = &health,
      .rate = rate,
      .framesDone = [&] { return take.played(); },
      .finished = [&] { return take.finished(); },
      .serve = [&] { take.serve(); },
      .show =
          [&](const std::string &healthText) {
            progress.update(double(take.played()) / rate, take.takeRecentPeaks(), healthText);
          },
  });
  // Only a complete take waits for the tail to drain. A stop by signal or by the card returns at
  // once.
  if (result.end == TakeEnd::Complete) waitForTheCardToPlayOut(rate);
  // One last serve after the loop picks up what the ports did during the drain, before the played
  // count is read.
  take.serve();
  const int64_t played = take.played();
  StopPlayback();
  health.markEnd();
  progress.close();

  // Complete gives "Played", a stop by signal gives "Stopped after", and any other end gives "Card
  // stopped after".
  const char *how = result.end == TakeEnd::Complete ? "Played"
                    : result.end == TakeEnd::Signal ? "Stopped after"
                                                    : "Card stopped after";
  say("%s %.3f s of %s (%d Hz) on output ports %s\n", how, played / rate,
      options.path == "-" ? "standard input" : options.path.c_str(), reader.rate(),
      portListText(ports).c_str());
  if (chatty()) std::fputs(levelSummary(take.meters(), ports, "out").c_str(), textStream());
  // Starved frames are the ones played as silence because the reader fell behind. They are
  // reported as a warning and in the JSON, but they do not change the verdict.
  if (take.starved() > 0)
    warn("the file could not be read fast enough: " + std::to_string(take.starved()) +
         " frames played as silence");
  nlohmann::json json{{"command", "play"},
                      {"file", options.path},
                      {"rate", reader.rate()},
                      {"ports", ports},
                      {"frames", played},
                      {"seconds", played / rate},
                      {"starvedFrames", take.starved()},
                      {"channels", levelsJson(take.meters(), ports)}};
  const TakeVerdict verdict = judgeTake(result, health, options.allowXruns, json);
  return endTake(session, json, verdict);
}

} // namespace txtool
