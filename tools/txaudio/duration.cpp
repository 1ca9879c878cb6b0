/*
 * Validates the --seconds and --frames options and turns them into a frame count at a given rate,
 * bounded by one take's port buffer size.
 */
#include <cmath>
#include <cstdio>
#include <string>

#include "card_session.h"
#include "commands.h"
#include "take_buffer.h"
#include "tool_error.h"

namespace txtool {

void checkDuration(const Duration &duration) {
  // Usage errors are raised before any rate is known: both options given, a non-positive or NaN
  // length, or more frames than a port holds.
  if (duration.seconds && duration.frames)
    throw ToolError("give --seconds or --frames, not both", kExitUsage);
  if (duration.seconds && !(*duration.seconds > 0.0))
    throw ToolError("--seconds must be above 0, not " + std::to_string(*duration.seconds),
                    kExitUsage);
  if (duration.frames && *duration.frames < 1)
    throw ToolError("--frames must be at least 1, not " + std::to_string(*duration.frames),
                    kExitUsage);
  if (duration.frames && *duration.frames > kMaxPortSamples)
    throw ToolError("--frames " + std::to_string(*duration.frames) +
                        " is more than one take holds: at most " + std::to_string(kMaxPortSamples) +
                        " frames per port",
                    kExitUsage);
}

int64_t Duration::framesAt(double rate) const {
  // Frames are taken as given, because checkDuration has already bounded them.
  if (frames) return *frames;
  // Seconds are converted by rounding down, and 10 seconds is used when neither option is given.
  // For example, 1.5 s at 44100 Hz is 66150 frames.
  const double wanted = std::floor(rate * seconds.value_or(10.0));
  // For example, 0.00001 s at 48000 Hz is 0.48 frames, which floors to 0.
  if (wanted < 1.0)
    throw ToolError("--seconds " + std::to_string(*seconds) + " is less than one frame at " +
                        rateText(rate),
                    kExitUsage);
  // The limit depends on the rate, so the message gives the most seconds allowed at this rate.
  if (wanted > double(kMaxPortSamples)) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "--seconds %g is %.0f frames at %s; one take holds at most %lld frames per "
                  "port (%.1f s at this rate)",
                  seconds.value_or(10.0), wanted, rateText(rate).c_str(),
                  static_cast<long long>(kMaxPortSamples), double(kMaxPortSamples) / rate);
    throw ToolError(text, kExitUsage);
  }
  return static_cast<int64_t>(wanted);
}

} // namespace txtool
