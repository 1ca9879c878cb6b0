// WAV files through libsndfile: one file channel per port, samples handled
// as 32-bit integers whatever the encoding on disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sf_private_tag;

namespace txtool {

enum class SampleFormat { S32, S24, F32 };

// Opened (created or truncated) at once, so that an unwritable path fails
// before anything is recorded.  Discarded (the file removed) unless
// finish() is called.
class WavWriter {
public:
  WavWriter(const std::string &path, int channels, int rate, SampleFormat format);
  ~WavWriter();
  WavWriter(const WavWriter &) = delete;
  WavWriter &operator=(const WavWriter &) = delete;

  // Interleaved frames, channels samples each.
  void write(const std::vector<int32_t> &interleaved, int64_t frames);
  void finish();

private:
  std::string path_;
  int channels_;
  sf_private_tag *file_;
};

// Cheap early check, before the card is touched: the directory exists and
// the file (or the directory, for a new file) is writable.
void checkWritable(const std::string &path);

struct WavContents {
  int rate = 0;
  int channels = 0;
  int64_t frames = 0;
  std::vector<std::vector<int32_t>> channelSamples; // [channel][frame]
};

// Throws ToolError when the file cannot be read or is not a WAV file.
WavContents readWav(const std::string &path);

} // namespace txtool
