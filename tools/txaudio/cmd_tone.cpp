/*
 * Writes a sine tone to a sound file in fixed-size chunks, with the same sample on every channel
 * and linear fades at both ends. It validates the length, rate, channel count and frequency before
 * the file is created.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "card_session.h"
#include "commands.h"
#include "console.h"
#include "tool_error.h"
#include "txaudio.h"

namespace txtool {

// A test file to play: a sine at -6 dBFS on every channel, with 10 ms fades
// so that it starts and ends without a click.  Needs no card.
int runTone(const ToneOptions &options) {
  checkDuration(options.duration);
  checkLibraryRate(options.rate);
  if (options.channels < 1 || options.channels > PortCount)
    throw ToolError("--channels must be between 1 and 32, not " + std::to_string(options.channels),
                    kExitUsage);
  // The negated form also rejects NaN. The frequency must stay below the Nyquist limit, so at
  // 48000 Hz anything from 24000 Hz up is refused.
  if (!(options.frequency > 0.0 && options.frequency < options.rate / 2))
    throw ToolError("--frequency " + std::to_string(options.frequency) +
                        " must be above 0 and below half the rate",
                    kExitUsage);
  const FileType type = chooseFileType(options.path, options.file.type);
  const SampleFormat format = options.file.format.value_or(defaultSampleFormat(type));
  checkTypeHolds(type, format);
  checkWritable(options.path);
  Duration duration = options.duration;
  // With no length given, the tone is 1 second long.
  if (!duration.seconds && !duration.frames) duration.seconds = 1.0;
  const int64_t frames = duration.framesAt(options.rate);
  // Fade length in frames: 480 at 48000 Hz.
  const double fade = 0.01 * options.rate;
  SoundFileWriter writer(options.path, type, format, options.channels,
                         static_cast<int>(options.rate), frames);
  constexpr int64_t kChunk = 16384;
  std::vector<int32_t> interleaved;
  // Working in chunks bounds memory at 16384 frames times the channel count of int32_t samples,
  // whatever the tone's length.
  for (int64_t start = 0; start < frames; start += kChunk) {
    const int64_t count = std::min(kChunk, frames - start);
    interleaved.resize(static_cast<size_t>(count) * options.channels);
    for (int64_t k = 0; k < count; ++k) {
      const int64_t frame = start + k;
      // The smaller of the two ramps wins. At 48000 Hz, frame 0 has an envelope of 0, frame 240
      // has 0.5, and frame 480 onwards has 1 until the end ramp. The last frame is back to 0. In a
      // file shorter than two fades, the peak never reaches 1.
      const double envelope = std::min({1.0, frame / fade, (frames - 1 - frame) / fade});
      const double phase = 2.0 * std::numbers::pi * options.frequency * frame / options.rate;
      const auto sample =
          static_cast<int32_t>(std::lround(0.5 * envelope * std::sin(phase) * 2147483647.0));
      for (int channel = 0; channel < options.channels; ++channel)
        interleaved[k * options.channels + channel] = sample;
    }
    writer.write(interleaved.data(), count);
  }
  writer.finish();
  say("Wrote %.3f s of %.1f Hz at %d Hz, %d channels, to %s\n", double(frames) / options.rate,
      options.frequency, static_cast<int>(options.rate), options.channels,
      options.path == "-" ? "standard output" : options.path.c_str());
  return kExitOk;
}

} // namespace txtool
