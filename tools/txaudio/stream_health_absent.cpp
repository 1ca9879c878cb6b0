// A library without the health extension: nothing is known.
#include "stream_health.h"

namespace txtool {

bool libraryReportsHealth() { return false; }
HealthCounts readHealth(Direction) { return {}; }
bool streamStopped(Direction) { return false; }
std::optional<int64_t> portFirstFrame(Direction, int) { return std::nullopt; }
std::optional<int64_t> captureLeadFrames() { return std::nullopt; }
std::string lastLoadError() { return ""; }

} // namespace txtool
