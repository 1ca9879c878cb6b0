#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "card_session.h"
#include "commands.h"
#include "tool_error.h"
#include "transfer.h"
#include "wav_io.h"

namespace txtool {

// A test file to play: a sine at -6 dBFS on every channel, with 10 ms fades
// so that it starts and ends without a click.  Needs no card.
int runTone(const ToneOptions &options) {
  checkDuration(options.seconds);
  checkLibraryRate(options.rate);
  if (options.channels < 1 || options.channels > PortCount)
    throw ToolError("--channels must be between 1 and 32", kExitUsage);
  if (!(options.frequency > 0.0 && options.frequency < options.rate / 2))
    throw ToolError("--frequency must be above 0 and below half the rate", kExitUsage);
  checkWritable(options.path);
  const auto frames = static_cast<int64_t>(options.rate * options.seconds);
  const double fade = 0.01 * options.rate;
  std::vector<int32_t> interleaved(static_cast<size_t>(frames) * options.channels);
  for (int64_t frame = 0; frame < frames; ++frame) {
    const double envelope = std::min({1.0, frame / fade, (frames - 1 - frame) / fade});
    const double phase = 2.0 * std::numbers::pi * options.frequency * frame / options.rate;
    const auto sample =
        static_cast<int32_t>(std::lround(0.5 * envelope * std::sin(phase) * 2147483647.0));
    for (int channel = 0; channel < options.channels; ++channel)
      interleaved[frame * options.channels + channel] = sample;
  }
  WavWriter writer(options.path, options.channels, static_cast<int>(options.rate),
                   SampleFormat::S32);
  writer.write(interleaved, frames);
  writer.finish();
  std::printf("Wrote %.3f s of %.1f Hz at %d Hz, %d channels, to %s\n", options.seconds,
              options.frequency, static_cast<int>(options.rate), options.channels,
              options.path.c_str());
  return kExitOk;
}

} // namespace txtool
