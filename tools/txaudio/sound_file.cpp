/*
 * Maps the tool's file types and sample encodings onto libsndfile's format codes, and moves audio
 * between sound files and the tool's 32-bit integer samples. A writer gets its container from
 * chooseFileType (by --type or by the extension), has the encoding checked by checkTypeHolds and
 * its planned size checked against 4 GiB limits, and only then opens the file. Integer encodings
 * pass straight through sf_writef_int and sf_readf_int, while float and other encodings go through
 * doubles scaled by 2^31 here. readSoundFile and writeSoundFile wrap the reader and writer for
 * whole files held as one vector per channel, deinterleaving and interleaving on the way.
 */
#include "sound_file.h"

#include <sndfile.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tool_error.h"

namespace txtool {
namespace {

// 2^32 bytes, the data size that 32-bit size fields can describe; it serves as maxDataBytes for
// WAV, AIFF and AU and as the divisor that turns the size-limit message into GiB.
constexpr int64_t k4GiB = int64_t{1} << 32;
constexpr double kFullScale = 2147483648.0; // 2^31: 1.0 in a float file

// One writable container: its FileType plus up to two accepted extensions without the dot; an
// unused slot is nullptr, which chooseFileType skips.
struct TypeEntry {
  FileType type;
  const char *extensions[2];
};

// The containers libsndfile writes that hold the card's channels and rates.
const TypeEntry kTypes[] = {
    {{"wav", SF_FORMAT_WAV, k4GiB}, {"wav", "wave"}},
    {{"flac", SF_FORMAT_FLAC, 0}, {"flac", nullptr}},
    {{"aiff", SF_FORMAT_AIFF, k4GiB}, {"aiff", "aif"}},
    {{"caf", SF_FORMAT_CAF, 0}, {"caf", nullptr}},
    {{"w64", SF_FORMAT_W64, 0}, {"w64", nullptr}},
    {{"rf64", SF_FORMAT_RF64, 0}, {"rf64", nullptr}},
    {{"au", SF_FORMAT_AU, k4GiB}, {"au", "snd"}},
    {{"raw", SF_FORMAT_RAW, 0}, {"raw", "pcm"}},
};

// The --format names and their libsndfile subtypes; subtypeOf, nameOf and sampleFormatNamed search
// it linearly, and checkTypeHolds lists the fitting encodings in this order.
const struct {
  SampleFormat format;
  const char *name;
  int subtype;
} kFormats[] = {
    {SampleFormat::S16, "s16", SF_FORMAT_PCM_16}, {SampleFormat::S24, "s24", SF_FORMAT_PCM_24},
    {SampleFormat::S32, "s32", SF_FORMAT_PCM_32}, {SampleFormat::F32, "f32", SF_FORMAT_FLOAT},
    {SampleFormat::F64, "f64", SF_FORMAT_DOUBLE},
};

// Every SampleFormat value has a row, so the PCM_32 fallback is reached only for a value outside
// the enum.
int subtypeOf(SampleFormat format) {
  for (const auto &entry : kFormats)
    if (entry.format == format) return entry.subtype;
  return SF_FORMAT_PCM_32;
}

const char *nameOf(SampleFormat format) {
  for (const auto &entry : kFormats)
    if (entry.format == format) return entry.name;
  return "?";
}

// Goes through unsigned char so std::tolower never receives a negative char; this lets "--type
// WAV" or a ".FLAC" extension match the lowercase tables.
std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Masks off the container bits, so SF_FORMAT_WAV | SF_FORMAT_FLOAT yields FLOAT and returns true;
// the writer uses this to decide whether to scale through doubles.
bool isFloatSubtype(int format) {
  const int subtype = format & SF_FORMAT_SUBMASK;
  return subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
}

// Integer encodings come through sf_readf_int exactly, left-justified to 32
// bits; everything else (float, compressed) through doubles scaled here,
// because libsndfile's own float-to-int scaling follows the file's peak.
bool readsExactlyAsInt(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
  case SF_FORMAT_PCM_S8:
  case SF_FORMAT_PCM_U8:
  case SF_FORMAT_PCM_16:
  case SF_FORMAT_PCM_24:
  case SF_FORMAT_PCM_32:
    return true;
  default:
    return false;
  }
}

// Rounds to the nearest integer and saturates: 0.5 gives 1073741824, -1.0 gives -2^31 exactly, and
// 1.0 gives 2^31, which is clamped to 2^31 - 1 instead of overflowing; values beyond ±1 saturate
// in the same way.
int32_t fromUnit(double value) {
  const double scaled = std::nearbyint(value * kFullScale);
  return static_cast<int32_t>(std::clamp(scaled, -kFullScale, kFullScale - 1.0));
}

std::string displayName(const std::string &path) {
  return path == "-" ? "standard output" : "'" + path + "'";
}

} // namespace

// The name is lowercased before each comparison, so "S24" and "s24" both give SampleFormat::S24.
std::optional<SampleFormat> sampleFormatNamed(const std::string &name) {
  for (const auto &entry : kFormats)
    if (lowercase(name) == entry.name) return entry.format;
  return std::nullopt;
}

SampleFormat defaultSampleFormat(const FileType &type) {
  return type.major == SF_FORMAT_FLAC ? SampleFormat::S24 : SampleFormat::S32;
}

// The rate and channel count are fixed placeholders, since only the pairing of container and
// subtype is under test. On refusal, every subtype in kFormats is tried against the same container
// so that the usage error can list the encodings it accepts.
void checkTypeHolds(const FileType &type, SampleFormat format) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = type.major | subtypeOf(format);
  if (sf_format_check(&info)) return;
  std::string fits;
  for (const auto &entry : kFormats) {
    info.format = type.major | entry.subtype;
    if (sf_format_check(&info)) fits += (fits.empty() ? "" : ", ") + std::string(entry.name);
  }
  throw ToolError("a " + std::string(type.name) + " file cannot hold " + nameOf(format) +
                      " samples" + (fits.empty() ? "" : " (it holds " + fits + ")"),
                  kExitUsage);
}

std::string knownFileTypes() {
  std::string list;
  for (const auto &entry : kTypes)
    list += (list.empty() ? "" : ", ") + std::string(entry.type.name);
  return list;
}

// An explicit --type wins over the extension, even for "-"; without one, standard output has no
// name to go by and is refused.
FileType chooseFileType(const std::string &path, const std::string &typeName) {
  if (!typeName.empty()) {
    for (const auto &entry : kTypes)
      if (lowercase(typeName) == entry.type.name) return entry.type;
    throw ToolError("--type '" + typeName + "' is not a type the tool writes (" + knownFileTypes() +
                        ")",
                    kExitUsage);
  }
  if (path == "-")
    throw ToolError("writing to standard output needs --type (" + knownFileTypes() + ")",
                    kExitUsage);
  // extension() keeps the leading dot, which is why the comparison is against "." + known; "take"
  // gives "" and "take.WAV" gives ".wav".
  const std::string extension = lowercase(std::filesystem::path(path).extension().string());
  for (const auto &entry : kTypes)
    for (const char *known : entry.extensions)
      if (known != nullptr && extension == std::string(".") + known) return entry.type;
  throw ToolError("cannot tell the file type of '" + path + "' from " +
                      (extension.empty() ? std::string("a name without an extension")
                                         : "its extension '" + extension + "'") +
                      ": name it .wav, .flac, .aiff, .caf, .w64, .rf64, .au or .raw, or give "
                      "--type",
                  kExitUsage);
}

// isFloat_ is fixed from the encoding here, so write() knows for every block whether to scale
// through doubles.
SoundFileWriter::SoundFileWriter(const std::string &path, const FileType &type, SampleFormat format,
                                 int channels, int rate, int64_t expectedFrames)
    : path_(path), channels_(channels), isFloat_(isFloatSubtype(subtypeOf(format))) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = type.major | subtypeOf(format);
  // The usage checks come before sf_open, so a refused type or size leaves no file behind.
  checkTypeHolds(type, format);
  if (type.maxDataBytes > 0) {
    const int bytesPerSample = format == SampleFormat::S16   ? 2
                               : format == SampleFormat::S24 ? 3
                               : format == SampleFormat::F64 ? 8
                                                             : 4;
    // Computed in double. Example: one hour at 192000 Hz with 8 s32 channels is 691200000 × 8 × 4
    // = 22118400000 bytes, at least 2^32, so the message reports "5.14" GiB.
    const double bytes = double(expectedFrames) * channels * bytesPerSample;
    if (bytes >= double(type.maxDataBytes))
      throw ToolError("a " + std::string(type.name) + " file holds at most 4 GiB and this take " +
                          "needs " + std::to_string(bytes / double(k4GiB)).substr(0, 4) +
                          " GiB: use .w64, .rf64, .caf or .flac",
                      kExitUsage);
  }
  // Standard output is handed over as a duplicate descriptor, because sf_open_fd is asked to close
  // what it is given and the process's own stdout must stay open.
  if (path == "-") {
    const int fd = dup(STDOUT_FILENO); // libsndfile closes the descriptor it is given
    file_ = fd < 0 ? nullptr : sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    // If the descriptor was duplicated but the open failed, the copy is closed here. A libsndfile
    // message mentioning "pipe" becomes the usage error about headers that need seeking.
    if (file_ == nullptr && fd >= 0) {
      const std::string why = sf_strerror(nullptr);
      close(fd);
      if (why.find("pipe") != std::string::npos)
        throw ToolError("cannot write a " + std::string(type.name) +
                            " file to a pipe: libsndfile seeks back to finish its header (use "
                            "--type raw, au or flac, or redirect standard output to a file)",
                        kExitUsage);
      throw ToolError("cannot write to standard output: " + why);
    }
  } else {
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
  }
  // sf_strerror(nullptr) reports the error of the last failed open, which covers both the path and
  // the stdout branch.
  if (file_ == nullptr)
    throw ToolError("cannot write " + displayName(path) + ": " + sf_strerror(nullptr));
  // A header that always matches the data: a killed tool leaves a valid file.
  sf_command(file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
}

// A writer destroyed without finish() (for example when a take throws) is closed here. The file is
// deleted only when it holds no frames and is a real path; partial data is kept.
SoundFileWriter::~SoundFileWriter() {
  if (file_ == nullptr) return;
  sf_close(file_);
  if (written_ == 0 && path_ != "-") std::remove(path_.c_str());
}

// For float files each sample is divided by 2^31, so 1073741824 becomes 0.5. scaled_ is reused
// across calls, so after the first block of a given size it does not reallocate.
void SoundFileWriter::write(const int32_t *interleaved, int64_t frames) {
  if (frames <= 0) return;
  sf_count_t done = 0;
  if (isFloat_) {
    scaled_.resize(static_cast<size_t>(frames) * channels_);
    for (size_t i = 0; i < scaled_.size(); ++i)
      scaled_[i] = interleaved[i] / kFullScale;
    done = sf_writef_double(file_, scaled_.data(), frames);
  } else {
    done = sf_writef_int(file_, interleaved, frames);
  }
  // written_ counts only complete writes, so the destructor's decision to keep or remove the file
  // rests on writes that fully succeeded.
  if (done != frames)
    throw ToolError("writing " + displayName(path_) + " failed: " + sf_strerror(file_));
  written_ += frames;
}

// file_ is cleared before a failure is thrown, so the destructor neither closes the file a second
// time nor removes it.
void SoundFileWriter::finish() {
  const int result = sf_close(file_);
  file_ = nullptr;
  if (result != 0)
    throw ToolError("closing " + displayName(path_) + " failed: " + sf_error_number(result));
}

// Standard input is duplicated for the same reason as the writer's standard output.
SoundFileReader::SoundFileReader(const std::string &path) : path_(path) {
  SF_INFO info{};
  file_ = path == "-" ? sf_open_fd(dup(STDIN_FILENO), SFM_READ, &info, SF_TRUE)
                      : sf_open(path.c_str(), SFM_READ, &info);
  const std::string name = path == "-" ? "standard input" : "'" + path + "'";
  if (file_ == nullptr) throw ToolError("cannot read " + name + ": " + sf_strerror(nullptr));
  rate_ = info.samplerate;
  channels_ = info.channels;
  // frames_ stays empty when libsndfile reports no usable length (negative, or SF_COUNT_MAX as
  // from a pipe); callers then read until read() returns 0.
  if (info.frames >= 0 && info.frames < SF_COUNT_MAX) frames_ = info.frames;
  // Here isFloat_ means "read through doubles", so it is also true for compressed and other
  // non-PCM subtypes, not only for float ones.
  isFloat_ = !readsExactlyAsInt(info.format);
  // The file is closed by hand before throwing, because the destructor does not run when a
  // constructor throws.
  if (frames_ && *frames_ == 0) {
    sf_close(file_);
    file_ = nullptr;
    throw ToolError(name + " holds no audio");
  }
}

SoundFileReader::~SoundFileReader() {
  if (file_ != nullptr) sf_close(file_);
}

// Only the frames actually returned are converted, so a short final block leaves the rest of the
// caller's buffer untouched.
int64_t SoundFileReader::read(int32_t *interleaved, int64_t frames) {
  if (!isFloat_) return sf_readf_int(file_, interleaved, frames);
  scaled_.resize(static_cast<size_t>(frames) * channels_);
  const sf_count_t got = sf_readf_double(file_, scaled_.data(), frames);
  for (size_t i = 0; i < static_cast<size_t>(got) * channels_; ++i)
    interleaved[i] = fromUnit(scaled_[i]);
  return got;
}

// For a new file, the parent directory must exist and be writable, with "." used for a bare name.
// For an existing file, the file itself must be writable. The error_code overloads keep filesystem
// failures from throwing, and errno from access() supplies the message.
void checkWritable(const std::string &path) {
  if (path == "-") return;
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path file(path);
  std::string target = path;
  if (!fs::exists(file, error)) {
    target = file.has_parent_path() ? file.parent_path().string() : ".";
    if (!fs::is_directory(target, error))
      throw ToolError("cannot write '" + path + "': no directory '" + target + "'");
  } else if (fs::is_directory(file, error)) {
    throw ToolError("cannot write '" + path + "': it is a directory");
  }
  if (access(target.c_str(), W_OK) != 0)
    throw ToolError("cannot write '" + path + "': " + std::strerror(errno));
}

// Reads in 65536-frame blocks; sample c of frame f sits at block[f * channels + c]. The final
// empty check catches a pipe of unknown length that delivered nothing, which the reader's
// constructor cannot see.
SoundContents readSoundFile(const std::string &path) {
  SoundFileReader reader(path);
  SoundContents contents;
  contents.rate = reader.rate();
  contents.channels = reader.channels();
  std::vector<int32_t> block(65536 * static_cast<size_t>(reader.channels()));
  contents.channelSamples.resize(reader.channels());
  while (true) {
    const int64_t got = reader.read(block.data(), 65536);
    if (got <= 0) break;
    for (int channel = 0; channel < reader.channels(); ++channel)
      for (int64_t frame = 0; frame < got; ++frame)
        contents.channelSamples[channel].push_back(block[frame * reader.channels() + channel]);
    contents.frames += got;
  }
  if (contents.frames == 0) throw ToolError("'" + path + "' holds no audio");
  return contents;
}

// Channel 0's length is taken as the frame count for every channel, and zero channels give zero
// frames. The data is interleaved into one buffer, written in a single call and closed with
// finish().
void writeSoundFile(const std::string &path, const FileType &type, SampleFormat format, int rate,
                    const std::vector<std::vector<int32_t>> &channelSamples) {
  const int channels = static_cast<int>(channelSamples.size());
  const int64_t frames = channels == 0 ? 0 : static_cast<int64_t>(channelSamples[0].size());
  std::vector<int32_t> interleaved(static_cast<size_t>(frames) * channels);
  for (int channel = 0; channel < channels; ++channel)
    for (int64_t frame = 0; frame < frames; ++frame)
      interleaved[frame * channels + channel] = channelSamples[channel][frame];
  SoundFileWriter writer(path, type, format, channels, rate, frames);
  writer.write(interleaved.data(), frames);
  writer.finish();
}

} // namespace txtool
