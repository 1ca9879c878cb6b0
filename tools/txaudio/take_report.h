// The end of a take, the same for every command: the health counters in the
// summary and the JSON object, the message for lost samples or a card that
// stopped, and the exit status that follows.
#pragma once

#include <nlohmann/json.hpp>

#include <vector>

#include "card_session.h"
#include "level_meter.h"
#include "stream_health.h"
#include "take_loop.h"

namespace txtool {

struct TakeVerdict {
  int status = 0;
  std::string error; // the one-line reason for a failed take, or ""
};

// Prints the counters (unless quiet), adds "health", "end" and
// "samplesLost" to result, and gives the status the take ends with: a
// signal's, kExitCardStopped, kExitSamplesLost (unless allowXruns turns it
// into a warning), or kExitOk.
TakeVerdict judgeTake(const TakeResult &take, const TakeHealth &health, bool allowXruns,
                      nlohmann::json &result);

// The last step of a command that ran a take, once it has stopped the take:
// the card session closed (or, when the card stopped delivering, abandoned:
// see CardSession::abandon), the JSON object on standard output (--json),
// the verdict's reason on standard error.  Returns the status.
int endTake(CardSession &session, nlohmann::json &result, const TakeVerdict &verdict);

// [{"port": 0, "peakDbfs": -6.02, "rmsDbfs": -9.03, "clipped": 0}, ...];
// silence's -inf is null.
nlohmann::json levelsJson(const std::vector<LevelMeter> &meters, const std::vector<int> &ports);

// Prints the JSON object on standard output with --json.
void printJson(const nlohmann::json &result);

} // namespace txtool
