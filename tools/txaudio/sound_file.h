// Sound files through libsndfile, samples handled as the library's 32-bit
// integers whatever the encoding on disk: full scale 2^31 is 1.0 in a float
// file, both ways.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sf_private_tag;

namespace txtool {

enum class SampleFormat { S16, S24, S32, F32, F64 };

// "s16" ... "f64"; nullopt for anything else.
std::optional<SampleFormat> sampleFormatNamed(const std::string &name);

// The container of a file to write: named by --type, or else by the path's
// extension.  "-" is standard output.
struct FileType {
  const char *name;     // "wav", "flac", ...
  int major;            // libsndfile's SF_FORMAT_* container
  int64_t maxDataBytes; // what its size fields can describe; 0 for no limit
};
// Throws ToolError (usage) naming the types it knows when neither gives one.
FileType chooseFileType(const std::string &path, const std::string &typeName);
// s24 for FLAC, which holds no 32-bit samples; s32 for the others.
SampleFormat defaultSampleFormat(const FileType &type);
// Throws ToolError (usage) when the type cannot hold the encoding, naming
// the ones it can.
void checkTypeHolds(const FileType &type, SampleFormat format);
// "wav, flac, aiff, caf, w64, rf64, au, raw"
std::string knownFileTypes();

// Created at once, so that an unwritable path fails before anything is
// recorded; the header is rewritten after every write where the container
// allows, so the file is valid up to the last write even if the tool dies.
// Discarded (the file removed) when destroyed before finish(), unless it
// already holds samples.
class SoundFileWriter {
public:
  // expectedFrames: the planned length, checked against the container's
  // size limit.
  SoundFileWriter(const std::string &path, const FileType &type, SampleFormat format, int channels,
                  int rate, int64_t expectedFrames);
  ~SoundFileWriter();
  SoundFileWriter(const SoundFileWriter &) = delete;
  SoundFileWriter &operator=(const SoundFileWriter &) = delete;

  // Interleaved frames, channels samples each.
  void write(const int32_t *interleaved, int64_t frames);
  void finish();
  int64_t framesWritten() const { return written_; }
  const std::string &path() const { return path_; }

private:
  std::string path_;
  int channels_;
  bool isFloat_;
  sf_private_tag *file_ = nullptr;
  int64_t written_ = 0;
  std::vector<double> scaled_;
};

// Any file libsndfile reads ("-": standard input), as 32-bit integers.
class SoundFileReader {
public:
  explicit SoundFileReader(const std::string &path);
  ~SoundFileReader();
  SoundFileReader(const SoundFileReader &) = delete;
  SoundFileReader &operator=(const SoundFileReader &) = delete;

  int rate() const { return rate_; }
  int channels() const { return channels_; }
  // Frames in the file; nullopt when a pipe does not say.
  std::optional<int64_t> frames() const { return frames_; }
  // Up to frames interleaved frames; 0 at the end.
  int64_t read(int32_t *interleaved, int64_t frames);
  const std::string &path() const { return path_; }

private:
  std::string path_;
  sf_private_tag *file_ = nullptr;
  int rate_ = 0;
  int channels_ = 0;
  std::optional<int64_t> frames_;
  bool isFloat_ = false;
  std::vector<double> scaled_;
};

// Cheap early check, before the card is touched: the directory exists and
// the file (or the directory, for a new file) is writable.  "-" passes.
void checkWritable(const std::string &path);

struct SoundContents {
  int rate = 0;
  int channels = 0;
  int64_t frames = 0;
  std::vector<std::vector<int32_t>> channelSamples; // [channel][frame]
};

// A whole file in memory, one vector per channel.
SoundContents readSoundFile(const std::string &path);
// A whole file written at once: [channel][frame] samples.
void writeSoundFile(const std::string &path, const FileType &type, SampleFormat format, int rate,
                    const std::vector<std::vector<int32_t>> &channelSamples);

} // namespace txtool
