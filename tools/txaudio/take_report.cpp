/*
 * Turns a finished take into its report and exit status. judgeTake prints each direction's
 * counters and records them under "health". It joins every direction's lost-sample text and maps
 * the take's end to a TakeVerdict. endTake then closes or abandons the session, adds the status
 * and reason to the JSON, prints it, and writes the reason to standard error. levelsJson builds
 * the per-port level list for that JSON.
 */
#include "take_report.h"

#include <cmath>
#include <cstdio>

#include "console.h"
#include "stop_signals.h"
#include "tool_error.h"

namespace txtool {
namespace {

// Capture reports input counters; any other direction reports output counters plus primingOutputs.
nlohmann::json countsJson(Direction direction, const HealthCounts &counts) {
  nlohmann::json json{{"blocks", counts.blocks}, {"frames", counts.frames}};
  if (direction == Direction::Capture) {
    json["inputOverflows"] = counts.inputOverflows;
    json["inputUnderflows"] = counts.inputUnderflows;
  } else {
    json["outputUnderflows"] = counts.outputUnderflows;
    json["outputOverflows"] = counts.outputOverflows;
    json["primingOutputs"] = counts.primingOutputs;
  }
  return json;
}

// Every direction other than Capture is named "playback".
const char *directionName(Direction direction) {
  return direction == Direction::Capture ? "capture" : "playback";
}

} // namespace

TakeVerdict judgeTake(const TakeResult &take, const TakeHealth &takeHealth, bool allowXruns,
                      nlohmann::json &result) {
  std::string lost;
  nlohmann::json health = nlohmann::json::object();
  for (size_t i = 0; i < takeHealth.directions().size(); ++i) {
    const Direction direction = takeHealth.directions()[i];
    const HealthCounts counts = takeHealth.during(i);
    // Unknown counters add neither a "health" entry nor a summary line.
    if (!counts.known) continue;
    health[directionName(direction)] = countsJson(direction, counts);
    say("  %s\n", healthLine(direction, counts).c_str());
    if (counts.lostBlocks(direction) > 0)
      lost += (lost.empty() ? "" : "; ") + std::string(directionName(direction)) +
              " lost samples (" + lostSamplesText(direction, counts) + ")";
  }
  result["health"] = health;
  result["samplesLost"] = !lost.empty();
  // samplesLost is already set, so a signal or a stopped card keeps it in the JSON. Lost samples
  // only affect the status of a complete take; with a signal they become a warning.
  switch (take.end) {
  case TakeEnd::Signal:
    result["end"] = signalName(take.signal);
    if (!lost.empty()) warn(lost);
    return {exitStatusForSignal(take.signal), ""};
  case TakeEnd::CardStopped: {
    // A longer message would be truncated by snprintf; 96 bytes hold the fixed text and a
    // formatted number.
    char text[96];
    std::snprintf(text, sizeof text, "the card stopped delivering audio after %.2f s",
                  take.stoppedAfter);
    result["end"] = "card stopped";
    return {kExitCardStopped, text};
  }
  case TakeEnd::Complete:
    result["end"] = "complete";
    break;
  }
  // Without losses the take succeeds; with losses, allowXruns turns the failure into a warning
  // with status kExitOk.
  if (lost.empty()) return {kExitOk, ""};
  if (allowXruns) {
    warn(lost + ": accepted (--allow-xruns)");
    return {kExitOk, ""};
  }
  return {kExitSamplesLost, lost + ": the take has gaps (--allow-xruns accepts it)"};
}

int endTake(CardSession &session, nlohmann::json &result, const TakeVerdict &verdict) {
  // The session is ended before anything is printed, so the JSON reflects a finished session.
  if (verdict.status == kExitCardStopped)
    session.abandon();
  else
    session.close();
  result["exitStatus"] = verdict.status;
  if (!verdict.error.empty()) result["error"] = verdict.error;
  printJson(result);
  if (!verdict.error.empty()) {
    // Flushing first puts the JSON ahead of the reason when both streams go to the same terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "txaudio: %s\n", verdict.error.c_str());
  }
  return verdict.status;
}

nlohmann::json levelsJson(const std::vector<LevelMeter> &meters, const std::vector<int> &ports) {
  auto db = [](double value) {
    // JSON has no infinity, so silence's -inf becomes null.
    return std::isinf(value) ? nlohmann::json(nullptr) : nlohmann::json(value);
  };
  nlohmann::json list = nlohmann::json::array();
  // Pairs meters and ports only up to the shorter of the two lists.
  for (size_t i = 0; i < meters.size() && i < ports.size(); ++i)
    list.push_back({{"port", ports[i]},
                    {"peakDbfs", db(meters[i].peakDbfs())},
                    {"rmsDbfs", db(meters[i].rmsDbfs())},
                    {"clipped", meters[i].clipped()}});
  return list;
}

void printJson(const nlohmann::json &result) {
  // Without --json nothing is printed.
  if (!console().json) return;
  std::printf("%s\n", result.dump(2).c_str());
  std::fflush(stdout);
}

} // namespace txtool
