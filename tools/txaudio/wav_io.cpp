/*
 * Writes and reads WAV audio through libsndfile, with samples handled as 32-bit integers.
 * WavWriter opens its file on construction and writes interleaved frames. It keeps the file only
 * when finish() closes it; otherwise its destructor closes the file and deletes it. checkWritable
 * tests a path before any recording starts, and readWav loads a whole WAV, WAVEX or RF64 file and
 * splits it into one sample vector per channel.
 */
#include "wav_io.h"

#include <sndfile.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tool_error.h"

namespace txtool {
namespace {

int subtype(SampleFormat format) {
  switch (format) {
  case SampleFormat::S24:
    return SF_FORMAT_PCM_24;
  case SampleFormat::F32:
    return SF_FORMAT_FLOAT;
  // S32, and any value not listed, falls through to 32-bit PCM.
  case SampleFormat::S32:
    break;
  }
  return SF_FORMAT_PCM_32;
}

bool isWav(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
}

} // namespace

WavWriter::WavWriter(const std::string &path, int channels, int rate, SampleFormat format)
    : path_(path), channels_(channels) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype(format);
  file_ = sf_open(path.c_str(), SFM_WRITE, &info);
  // sf_strerror(nullptr) reports why the last open failed.
  if (file_ == nullptr) throw ToolError("cannot write '" + path + "': " + sf_strerror(nullptr));
}

WavWriter::~WavWriter() {
  if (file_ == nullptr) return;
  sf_close(file_);
  // Reached only for a file that was never finished, so the partial take is deleted.
  std::remove(path_.c_str());
}

void WavWriter::write(const std::vector<int32_t> &interleaved, int64_t frames) {
  // interleaved must hold frames × channels samples.
  if (frames <= 0) return;
  if (sf_writef_int(file_, interleaved.data(), frames) != frames)
    throw ToolError("writing '" + path_ + "' failed: " + sf_strerror(file_));
}

void WavWriter::finish() {
  const int result = sf_close(file_);
  // Cleared before the result is checked, so the destructor neither closes the file again nor
  // removes it, even when closing failed.
  file_ = nullptr;
  if (result != 0) throw ToolError("closing '" + path_ + "' failed: " + sf_error_number(result));
}

void checkWritable(const std::string &path) {
  namespace fs = std::filesystem;
  // The error_code overloads keep filesystem errors from throwing; a path whose existence cannot
  // be determined is treated as a new file.
  std::error_code error;
  const fs::path file(path);
  std::string target = path;
  if (!fs::exists(file, error)) {
    // A new file needs a writable directory; a bare name means the current directory.
    target = file.has_parent_path() ? file.parent_path().string() : ".";
    if (!fs::is_directory(target, error))
      throw ToolError("cannot write '" + path + "': no directory '" + target + "'");
  } else if (fs::is_directory(file, error)) {
    throw ToolError("cannot write '" + path + "': it is a directory");
  }
  if (access(target.c_str(), W_OK) != 0)
    throw ToolError("cannot write '" + path + "': " + std::strerror(errno));
}

WavContents readWav(const std::string &path) {
  SF_INFO info{};
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) throw ToolError("cannot read '" + path + "': " + sf_strerror(nullptr));
  if (!isWav(info.format)) {
    sf_close(file);
    throw ToolError("'" + path + "' is not a WAV file");
  }
  WavContents wav;
  wav.rate = info.samplerate;
  wav.channels = info.channels;
  std::vector<int32_t> interleaved(static_cast<size_t>(info.frames) * info.channels);
  // The frames actually read, not the header's count, size the per-channel vectors.
  wav.frames = sf_readf_int(file, interleaved.data(), info.frames);
  sf_close(file);
  if (wav.frames <= 0) throw ToolError("'" + path + "' holds no audio");
  wav.channelSamples.assign(info.channels, std::vector<int32_t>(wav.frames));
  // With 2 channels, for example, channelSamples[1][2] comes from interleaved[2 × 2 + 1], index 5.
  for (int64_t frame = 0; frame < wav.frames; ++frame)
    for (int channel = 0; channel < info.channels; ++channel)
      wav.channelSamples[channel][frame] = interleaved[frame * info.channels + channel];
  return wav;
}

} // namespace txtool
