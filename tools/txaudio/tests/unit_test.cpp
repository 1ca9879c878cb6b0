// The tool's own logic: port lists, level figures, the loopback analysis and
// WAV round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "level_meter.h"
#include "loopback_analysis.h"
#include "port_list.h"
#include "tool_error.h"
#include "transfer.h"
#include "wav_io.h"

namespace txtool {
namespace {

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

TEST(PortList, RejectsWhatTheLibraryCannotServe) {
  for (const char *text : {"", "32", "0-32", "4-1", "1,1", "0-3,2", "a", "1-", ",", "1 ,2", "+1"}) {
    SCOPED_TRACE(text);
    try {
      parsePortList(text);
      ADD_FAILURE() << "accepted";
    } catch (const ToolError &error) {
      EXPECT_EQ(error.status(), kExitUsage);
    }
  }
  EXPECT_NO_THROW(checkPortsOnCard({0, 7}, 8, "input"));
  EXPECT_THROW(checkPortsOnCard({0, 8}, 8, "input"), ToolError);
}

TEST(LevelMeter, ReportsPeakRmsAndClipping) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  LevelMeter half;
  half.add(std::vector<int32_t>{1 << 30, -(1 << 30)}); // a square wave at half scale
  EXPECT_NEAR(half.peakDbfs(), -6.0206, 1e-3);
  EXPECT_NEAR(half.rmsDbfs(), -6.0206, 1e-3);
  EXPECT_EQ(half.clipped(), 0);

  LevelMeter rails;
  rails.add(std::vector<int32_t>{kMax, kMin, 0, 0});
  EXPECT_NEAR(rails.peakDbfs(), 0.0, 1e-6); // |INT32_MIN| is exactly full scale
  EXPECT_EQ(rails.clipped(), 2);

  LevelMeter silence;
  silence.add(std::vector<int32_t>(100, 0));
  EXPECT_TRUE(std::isinf(silence.peakDbfs()));
  EXPECT_EQ(formatDb(silence.rmsDbfs(), 6), "  -inf");

  LevelMeter second;
  second.addInterleaved(std::vector<int32_t>{0, 1 << 29, 0, -(1 << 29), kMax, 0}, 2, 1);
  EXPECT_EQ(second.samples(), 3);
  EXPECT_EQ(second.clipped(), 0);
  EXPECT_NEAR(second.peakDbfs(), -12.0412, 1e-3);
}

TEST(Loopback, FindsTheLagAndGainOfTheReturnedSignal) {
  const std::vector<int32_t> sent = makeTestSignal(4096);
  for (const auto &[lag, scale] : {std::pair{0, 1.0}, {1024, 1.0}, {777, 0.5}, {3000, -0.25}}) {
    SCOPED_TRACE(lag);
    std::vector<int32_t> captured(20000, 0);
    for (size_t k = 0; k < sent.size(); ++k)
      captured[lag + k] = static_cast<int32_t>(std::lround(sent[k] * scale));
    const auto found = findSignal(sent, captured);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->lagFrames, lag);
    EXPECT_NEAR(found->gainDb, 20.0 * std::log10(std::fabs(scale)), 0.01);
    EXPECT_EQ(found->inverted, scale < 0);
  }
}

TEST(Loopback, SilenceOrAnotherSignalIsNotAReturn) {
  const std::vector<int32_t> sent = makeTestSignal(4096);
  EXPECT_FALSE(findSignal(sent, std::vector<int32_t>(20000, 0)));
  std::vector<int32_t> hum(20000);
  for (size_t i = 0; i < hum.size(); ++i)
    hum[i] = int32_t(1e9 * std::sin(i * 0.05));
  EXPECT_FALSE(findSignal(sent, hum));
}

TEST(WavFile, KeepsSamplesInEachEncoding) {
  const std::string path = testing::TempDir() + "txaudio_roundtrip.wav";
  // Samples with 16 significant bits survive 24-bit and float encodings too.
  std::vector<int32_t> interleaved;
  for (int frame = 0; frame < 300; ++frame)
    for (int channel = 0; channel < 3; ++channel)
      interleaved.push_back(((channel + 1) * 1000 - frame) * 65536);
  for (SampleFormat format : {SampleFormat::S32, SampleFormat::S24, SampleFormat::F32}) {
    {
      WavWriter writer(path, 3, 96000, format);
      writer.write(interleaved, 300);
      writer.finish();
    }
    const WavContents wav = readWav(path);
    EXPECT_EQ(wav.rate, 96000);
    ASSERT_EQ(wav.channels, 3);
    ASSERT_EQ(wav.frames, 300);
    for (int channel = 0; channel < 3; ++channel)
      for (int frame = 0; frame < 300; ++frame)
        ASSERT_EQ(wav.channelSamples[channel][frame], interleaved[frame * 3 + channel]);
  }
}

TEST(WavFile, AnUnfinishedWriterLeavesNoFile) {
  const std::string path = testing::TempDir() + "txaudio_abandoned.wav";
  { WavWriter writer(path, 1, 48000, SampleFormat::S32); }
  EXPECT_THROW(readWav(path), ToolError);
}

} // namespace
} // namespace txtool
