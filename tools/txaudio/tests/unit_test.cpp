// The tool's own logic: port lists, level figures, the loopback analysis,
// sound file round trips, durations and the take's memory.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "commands.h"
#include "level_meter.h"
#include "loopback_analysis.h"
#include "port_list.h"
#include "reference_marker.h"
#include "sound_file.h"
#include "take_buffer.h"
#include "take_loop.h"
#include "tool_error.h"

namespace txtool {
namespace {

// Each case pairs the text given with the port order it parses to and the text portListText gives
// back: "3-3" comes back as "3", and "5,2" keeps its order rather than being sorted.
TEST(PortList, KeepsTheOrderGiven) {
  const struct {
    const char *text;
    std::vector<int> ports;
    const char *shown;
  } cases[] = {
      {"0-7", {0, 1, 2, 3, 4, 5, 6, 7}, "0-7"},
      {"0,2,5", {0, 2, 5}, "0,2,5"},
      {"5,2", {5, 2}, "5,2"},
      {"6,0-2,31", {6, 0, 1, 2, 31}, "6,0-2,31"},
      {"3-3", {3}, "3"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePortList(c.text), c.ports);
    EXPECT_EQ(portListText(c.ports), c.shown);
  }
}

// The refused texts cover empty input, port 32 alone or as a range end, a descending range, a port
// given twice or again inside a range, stray signs, spaces and separators; every one must fail as
// a usage error, not a run-time failure.
TEST(PortList, RejectsWhatTheLibraryCannotServe) {
  for (const char *text :
       {"", "32", "0-32", "4-1", "1,1", "0-3,2", "a", "1-", ",", "1 ,2", "+1", "-1", "0,-3"}) {
    SCOPED_TRACE(text);
    try {
      parsePortList(text);
      ADD_FAILURE() << "accepted";
    } catch (const ToolError &error) {
      EXPECT_EQ(error.status(), kExitUsage);
    }
  }
  // On a card with 8 inputs the ports are 0 to 7, so 8 is the first refused.
  EXPECT_NO_THROW(checkPortsOnCard({0, 7}, 8, "input"));
  EXPECT_THROW(checkPortsOnCard({0, 8}, 8, "input"), ToolError);
}

TEST(LevelMeter, ReportsPeakRmsAndClipping) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  LevelMeter half;
  // 2^30 is half of the 2^31 full scale, so peak and RMS are both 20·log10(0.5) ≈ -6.0206 dB.
  half.add(std::vector<int32_t>{1 << 30, -(1 << 30)}); // a square wave at half scale
  EXPECT_NEAR(half.peakDbfs(), -6.0206, 1e-3);
  EXPECT_NEAR(half.rmsDbfs(), -6.0206, 1e-3);
  EXPECT_EQ(half.clipped(), 0);

  LevelMeter rails;
  // Both rails count as clipped, giving 2; the zeros lower the RMS but not the peak.
  rails.add(std::vector<int32_t>{kMax, kMin, 0, 0});
  EXPECT_NEAR(rails.peakDbfs(), 0.0, 1e-6); // |INT32_MIN| is exactly full scale
  EXPECT_EQ(rails.clipped(), 2);

  LevelMeter silence;
  silence.add(std::vector<int32_t>(100, 0));
  EXPECT_TRUE(std::isinf(silence.peakDbfs()));
  // With every sample zero the figures are -inf, shown right-aligned in a field of 6.
  EXPECT_EQ(formatDb(silence.rmsDbfs(), 6), "  -inf");

  LevelMeter second;
  // Six values read as two channels, taking channel 1, give 1<<29, -(1<<29) and 0. That makes 3
  // samples with a peak of 2^29/2^31, which is -12.0412 dB. The kMax at index 4 belongs to channel
  // 0, so no clip is counted.
  second.addInterleaved(std::vector<int32_t>{0, 1 << 29, 0, -(1 << 29), kMax, 0}, 2, 1);
  EXPECT_EQ(second.samples(), 3);
  EXPECT_EQ(second.clipped(), 0);
  EXPECT_NEAR(second.peakDbfs(), -12.0412, 1e-3);
}

TEST(Loopback, FindsTheLagAndGainOfTheReturnedSignal) {
  const std::vector<int32_t> sent = makeTestSignal(4096);
  for (const auto &[lag, scale] : {std::pair{0, 1.0}, {1024, 1.0}, {777, 0.5}, {3000, -0.25}}) {
    SCOPED_TRACE(lag);
    // 20000 frames leave room for the longest lag: 3000 + 4096 ends well before the end.
    std::vector<int32_t> captured(20000, 0);
    for (size_t k = 0; k < sent.size(); ++k)
      captured[lag + k] = static_cast<int32_t>(std::lround(sent[k] * scale));
    const auto found = findSignal(sent, captured);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->lagFrames, lag);
    // For scale 0.5 the expected gain is -6.02 dB; for -0.25 it is -12.04 dB, with the polarity
    // reported as inverted.
    EXPECT_NEAR(found->gainDb, 20.0 * std::log10(std::fabs(scale)), 0.01);
    EXPECT_EQ(found->inverted, scale < 0);
  }
}

TEST(Loopback, SilenceOrAnotherSignalIsNotAReturn) {
  const std::vector<int32_t> sent = makeTestSignal(4096);
  EXPECT_FALSE(findSignal(sent, std::vector<int32_t>(20000, 0)));
  // A sine at 0.05 radians per frame and an amplitude near half scale is loud but unrelated to the
  // sent signal, so it must not match.
  std::vector<int32_t> hum(20000);
  for (size_t i = 0; i < hum.size(); ++i)
    hum[i] = int32_t(1e9 * std::sin(i * 0.05));
  EXPECT_FALSE(findSignal(sent, hum));
}

TEST(ReferencePair, ReadsOutColonIn) {
  // Ports 31 and 0 are the ends of the accepted range, so both parse.
  const ReferencePair pair = parseReferencePair("31:0");
  EXPECT_EQ(pair.out, 31);
  EXPECT_EQ(pair.in, 0);
  // Each refused text pairs with a phrase its error message must contain.
  const struct {
    const char *text, *why;
  } bad[] = {{"3", "takes OUT:IN"},
             {"3:4:5", "takes OUT:IN"},
             {"3-4:5", "one output and one input"},
             {"3:", "bad port list"},
             {"32:0", "bad port list"}};
  for (const auto &[text, why] : bad) {
    SCOPED_TRACE(text);
    try {
      parseReferencePair(text);
      ADD_FAILURE() << "accepted";
    } catch (const ToolError &error) {
      EXPECT_EQ(error.status(), kExitUsage);
      EXPECT_NE(std::string(error.what()).find(why), std::string::npos) << error.what();
    }
  }
}

// The marker is found where it starts even with the stimulus leaking onto
// the cable at a lower level, a gain and a flipped polarity on the way.
TEST(ReferencePair, FindsTheMarkerWhereItCameBack) {
  const std::vector<int32_t> marker = makeReferenceMarker();
  const std::vector<int32_t> leak = makeTestSignal(48000);
  // The last lag puts the marker's final sample on the capture's last frame.
  for (const auto &[lag, scale] :
       {std::pair{0, 1.0}, {1024, 0.5}, {40000, -0.3}, {48000 - int(marker.size()), 1.0}}) {
    SCOPED_TRACE(lag);
    std::vector<int32_t> captured(48000);
    for (size_t k = 0; k < captured.size(); ++k)
      captured[k] = leak[(k * 7) % leak.size()] / 16;
    for (size_t k = 0; k < marker.size(); ++k)
      captured[lag + k] += static_cast<int32_t>(std::lround(marker[k] * scale));
    EXPECT_EQ(findMarker(captured), lag);
  }
  EXPECT_FALSE(findMarker(std::vector<int32_t>(48000, 0)));
  std::vector<int32_t> cut(48000, 0); // only the marker's first half came in
  // The first half of the marker fills the capture's last frames, so its second half falls beyond
  // the end.
  std::copy(marker.begin(), marker.begin() + marker.size() / 2, cut.end() - marker.size() / 2);
  EXPECT_FALSE(findMarker(cut));
}

// What each file type and encoding keeps of the card's 32-bit samples, read
// back by libsndfile itself: integers exactly down to the encoding's width,
// floats as sample / 2^31.
TEST(SoundFile, EveryTypeAndEncodingReadsBackThroughLibsndfile) {
  constexpr int kChannels = 3, kFrames = 300, kRate = 96000;
  std::vector<int32_t> interleaved;
  // Each channel gets its own multiple of 0x1234567, with the sign flipped on odd frames and a
  // frame-dependent offset added, so both signs and many low bits occur.
  for (int frame = 0; frame < kFrames; ++frame)
    for (int channel = 0; channel < kChannels; ++channel)
      interleaved.push_back((channel + 1) * 0x1234567 * (frame % 2 ? -1 : 1) + frame * 0x10101);
  // Frame 0 carries both rails on channels 0 and 1, so full-scale values must survive each
  // encoding.
  interleaved[0] = INT32_MAX;
  interleaved[1] = INT32_MIN;
  const struct {
    const char *type;
    int major;
  } types[] = {{"wav", SF_FORMAT_WAV}, {"flac", SF_FORMAT_FLAC}, {"aiff", SF_FORMAT_AIFF},
               {"caf", SF_FORMAT_CAF}, {"w64", SF_FORMAT_W64},   {"rf64", SF_FORMAT_RF64},
               {"au", SF_FORMAT_AU},   {"raw", SF_FORMAT_RAW}};
  const struct {
    SampleFormat format;
    int subtype;
    int droppedBits; // low bits an integer encoding cannot hold
  } formats[] = {{SampleFormat::S16, SF_FORMAT_PCM_16, 16},
                 {SampleFormat::S24, SF_FORMAT_PCM_24, 8},
                 {SampleFormat::S32, SF_FORMAT_PCM_32, 0},
                 {SampleFormat::F32, SF_FORMAT_FLOAT, -1},
                 {SampleFormat::F64, SF_FORMAT_DOUBLE, -1}};
  for (const auto &type : types)
    for (const auto &format : formats) {
      // The name ends in the type, so chooseFileType picks it from the extension.
      const std::string path = testing::TempDir() + "txaudio_roundtrip." + type.type;
      SCOPED_TRACE(path + " subtype " + std::to_string(format.subtype));
      const FileType fileType = chooseFileType(path, "");
      ASSERT_STREQ(fileType.name, type.type);
      SF_INFO info{};
      info.format = type.major | format.subtype;
      info.channels = kChannels;
      info.samplerate = kRate;
      // sf_format_check says whether libsndfile can write this pairing of type and encoding; where
      // it cannot, the writer must refuse with a usage error.
      if (!sf_format_check(&info)) {
        // The tool refuses what libsndfile cannot write, and says why.
        try {
          SoundFileWriter writer(path, fileType, format.format, kChannels, kRate, kFrames);
          ADD_FAILURE() << "accepted";
        } catch (const ToolError &error) {
          EXPECT_EQ(error.status(), kExitUsage);
          EXPECT_NE(std::string(error.what()).find("file cannot hold"), std::string::npos);
        }
        continue;
      }
      {
        // The block ends the writer's life after finish, before the file is reopened for reading.
        SoundFileWriter writer(path, fileType, format.format, kChannels, kRate, kFrames);
        writer.write(interleaved.data(), kFrames);
        writer.finish();
      }
      SF_INFO readInfo{};
      if (type.major == SF_FORMAT_RAW) readInfo = info; // a raw file does not describe itself
      SNDFILE *file = sf_open(path.c_str(), SFM_READ, &readInfo);
      ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
      EXPECT_EQ(readInfo.samplerate, kRate);
      EXPECT_EQ(readInfo.channels, kChannels);
      // A droppedBits of -1 marks the float encodings, which take the other branch, so the mask's
      // shift never sees a negative count.
      if (format.droppedBits >= 0) {
        std::vector<int32_t> back(interleaved.size());
        ASSERT_EQ(sf_readf_int(file, back.data(), kFrames), kFrames);
        // droppedBits 16 gives the mask 0xFFFF0000 and 8 gives 0xFFFFFF00; 0 gives all ones, so
        // S32 must come back exact.
        const uint32_t mask = ~((uint32_t{1} << format.droppedBits) - 1);
        for (size_t i = 0; i < back.size(); ++i) {
          // FLAC and PCM truncate: the kept high bits are the sample's own.
          ASSERT_EQ(uint32_t(back[i]) & mask, uint32_t(interleaved[i]) & mask) << "sample " << i;
        }
      } else {
        std::vector<double> back(interleaved.size());
        sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE); // the values as stored
        ASSERT_EQ(sf_readf_double(file, back.data(), kFrames), kFrames);
        // A float keeps 24 significant bits, so values near ±1 may be off by about 6e-8; a double
        // holds all 32 bits.
        const double tolerance = format.format == SampleFormat::F32 ? 1e-7 : 1e-15;
        for (size_t i = 0; i < back.size(); ++i)
          ASSERT_NEAR(back[i], interleaved[i] / 2147483648.0, tolerance) << "sample " << i;
        // interleaved[1] is INT32_MIN, exactly -2^31, so it must read back as exactly -1.0.
        EXPECT_NEAR(back[1], -1.0, 0.0);
      }
      sf_close(file);
    }
}

// Files from elsewhere play at their level: floats are taken as -1..1
// (libsndfile's own float-to-int scaling follows the file's peak instead),
// and out-of-range values clip.
TEST(SoundFile, FloatFilesReadAtTheirLevel) {
  const std::vector<double> stored = {0.5, -0.5, 1.0, -1.0, 1.5, -2.0, 0.25};
  // 0.5 gives 2^30 and 0.25 gives 2^29; 1.0 would be 2^31, one past INT32_MAX, so it clips like
  // 1.5, and -1.0 and -2.0 both end at INT32_MIN.
  const std::vector<int32_t> expected = {1 << 30,   -(1 << 30), INT32_MAX, INT32_MIN,
                                         INT32_MAX, INT32_MIN,  1 << 29};
  for (int subtype : {SF_FORMAT_FLOAT, SF_FORMAT_DOUBLE}) {
    SCOPED_TRACE(subtype);
    const std::string path = testing::TempDir() + "txaudio_float_input.wav";
    SF_INFO info{};
    info.format = SF_FORMAT_WAV | subtype;
    info.channels = 1;
    info.samplerate = 48000;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    // Turning off normalisation stores the doubles as given, so 1.5 and -2.0 reach the file out of
    // range.
    sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
    sf_writef_double(file, stored.data(), static_cast<sf_count_t>(stored.size()));
    sf_close(file);
    const SoundContents contents = readSoundFile(path);
    ASSERT_EQ(contents.frames, static_cast<int64_t>(stored.size()));
    EXPECT_EQ(contents.channelSamples[0], expected);
  }
}

TEST(SoundFile, TheTypeComesFromTypeOrExtension) {
  const struct {
    const char *path;
    const char *type;
    const char *chosen; // nullptr: refused, with reason
    const char *reason;
  } cases[] = {
      {"take.wav", "", "wav", ""},
      {"TAKE.WAV", "", "wav", ""},
      {"take.aif", "", "aiff", ""},
      {"take.flac", "", "flac", ""},
      {"take.rf64", "", "rf64", ""},
      {"take.wav", "flac", "flac", ""},
      {"-", "raw", "raw", ""},
      {"take.mp3", "", nullptr,
       "cannot tell the file type of 'take.mp3' from its extension '.mp3'"},
      {"take", "", nullptr, "from a name without an extension"},
      {"-", "", nullptr, "writing to standard output needs --type"},
      {"take.wav", "ogg", nullptr, "--type 'ogg' is not a type the tool writes"},
  };
  // Each case names either the type chosen or a phrase the usage error must contain. "TAKE.WAV"
  // shows that the extension is matched regardless of case, and "take.aif" shows that .aif maps to
  // aiff. The "take.wav" case with --type flac shows that --type wins over the extension.
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " --type " + c.type);
    try {
      const FileType type = chooseFileType(c.path, c.type);
      ASSERT_NE(c.chosen, nullptr) << "accepted as " << type.name;
      EXPECT_STREQ(type.name, c.chosen);
    } catch (const ToolError &error) {
      ASSERT_EQ(c.chosen, nullptr) << error.what();
      EXPECT_EQ(error.status(), kExitUsage);
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
  // A take that a WAV file's 32-bit sizes cannot describe is refused before
  // anything is recorded.
  try {
    // 32 channels × 4 bytes × 192000 × 200 frames comes to 4,915,200,000 bytes, past the
    // 4,294,967,296 that a WAV's 32-bit sizes allow.
    SoundFileWriter writer(testing::TempDir() + "txaudio_big.wav", chooseFileType("x.wav", ""),
                           SampleFormat::S32, 32, 192000, int64_t{192000} * 200);
    ADD_FAILURE() << "accepted";
  } catch (const ToolError &error) {
    EXPECT_NE(std::string(error.what()).find("holds at most 4 GiB"), std::string::npos);
  }
}

// The header follows every write: a tool killed mid-take leaves a file that
// reads up to its last write.
TEST(SoundFile, AnOpenFileIsValidUpToItsLastWrite) {
  for (const char *name : {"txaudio_open.wav", "txaudio_open.caf", "txaudio_open.w64"}) {
    SCOPED_TRACE(name);
    const std::string path = testing::TempDir() + name;
    // The writer is never finished here, and the 100000 frames announced exceed the 14400 written.
    SoundFileWriter writer(path, chooseFileType(path, ""), SampleFormat::S24, 2, 48000, 100000);
    // Two channels of 4800 frames each, all 1<<20. After each write a second handle opens the file
    // while the writer still holds it, and must find 4800, then 9600, then 14400 frames.
    const std::vector<int32_t> block(2 * 4800, 1 << 20);
    for (int64_t written = 4800; written <= 3 * 4800; written += 4800) {
      writer.write(block.data(), 4800);
      SF_INFO info{};
      SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
      ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
      EXPECT_EQ(info.frames, written);
      sf_close(file);
    }
  }
}

TEST(SoundFile, AWriterThatWroteNothingLeavesNoFile) {
  const std::string path = testing::TempDir() + "txaudio_abandoned.wav";
  { SoundFileWriter writer(path, chooseFileType(path, ""), SampleFormat::S32, 1, 48000, 10); }
  EXPECT_THROW(readSoundFile(path), ToolError);
}

TEST(Duration, FramesFollowTheRateWithinOneTake) {
  const struct {
    Duration duration;
    double rate;
    int64_t frames; // -1: refused
    const char *reason;
  } cases[] = {
      {{2.5, std::nullopt}, 48000, 120000, ""},
      {{std::nullopt, 777}, 192000, 777, ""},
      {{std::nullopt, std::nullopt}, 44100, 441000, ""}, // 10 s by default
      {{2796.0, std::nullopt}, 192000, 536832000, ""},
      {{2797.0, std::nullopt}, 192000, -1, "one take holds at most 536870911 frames per port"},
      {{0.00001, std::nullopt}, 48000, -1, "less than one frame"},
  };
  // The cases: 2.5 s × 48000 = 120000. An explicit count of 777 frames ignores the rate. With
  // neither given, 10 s × 44100 = 441000. 2796 s × 192000 = 536,832,000 fits under the stated
  // 536,870,911, while 2797 s gives 537,024,000 and is refused. 0.00001 s × 48000 = 0.48 frame is
  // refused too.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.frames);
    if (c.frames >= 0) {
      EXPECT_EQ(c.duration.framesAt(c.rate), c.frames);
      continue;
    }
    try {
      c.duration.framesAt(c.rate);
      ADD_FAILURE() << "accepted";
    } catch (const ToolError &error) {
      EXPECT_EQ(error.status(), kExitUsage);
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
}

// The take's memory: what the host hands back reads as zero and is no longer
// resident; the page the callbacks are still filling is kept.
TEST(TakeBuffer, BacksOnlyTheWindowAroundThePosition) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Each page holds page/4 elements, the test treating each element as 4 bytes.
  const int64_t perPage = static_cast<int64_t>(page / 4);
  TakeBuffer buffer(perPage * 64);
  // mincore sets the low bit of a page's entry when that page is resident; the lambda counts those
  // bits over a run of pages.
  auto resident = [&](int64_t firstPage, int64_t pages) {
    std::vector<unsigned char> map(static_cast<size_t>(pages));
    mincore(reinterpret_cast<char *>(buffer.data()) + firstPage * page, pages * page, map.data());
    int count = 0;
    for (unsigned char flags : map)
      count += flags & 1;
    return count;
  };
  // A fresh buffer spanning 64 pages has none of them resident.
  EXPECT_EQ(resident(0, 64), 0);
  buffer.backAhead(0, perPage * 8);
  EXPECT_EQ(resident(0, 64), 8);
  for (int64_t i = 0; i < perPage * 8; ++i)
    buffer.data()[i] = 7;
  // The mark lies 5 elements into page 4, so pages 0 to 3 go while pages 4 to 7, written above,
  // stay resident with their contents.
  buffer.releaseBelow(perPage * 4 + 5); // page 4 is only partly done
  EXPECT_EQ(resident(0, 4), 0);
  EXPECT_EQ(resident(4, 4), 4);
  EXPECT_EQ(buffer.data()[perPage * 4], 7);
  // Releasing below the end hands back every page.
  buffer.releaseBelow(perPage * 64);
  EXPECT_EQ(resident(0, 64), 0);
  EXPECT_EQ(buffer.data()[0], 0); // (reading maps the zero page: checked last)
}

} // namespace
} // namespace txtool
