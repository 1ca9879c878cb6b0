// Whole transfers as a host makes them, with the stand-in's threads running
// both streams at the card's real block rate (512 frames at 44100 Hz).
#include <vector>

#include "device_test_support.h"

using namespace device_test;

namespace {

constexpr unsigned long kBlock = 512;

class CardTransfer : public CardTest {
protected:
  void SetUp() override {
    CardTest::SetUp();
    standin_use_threads(1.0);
    setDevices(
        {device("HDA Intel", 2, 2), device("HDMI 0", 0, 8), device("USB VODevar 8x8", 8, 8)});
  }
};

TEST_F(CardTransfer, CaptureFillsOwnedBuffersWithContiguousFramesOfTheirChannel) {
  ASSERT_EQ(prepare().first, 0);
  const int ports[] = {0, 5};
  int32_t *buffers[2] = {};
  int32_t samples[2] = {};
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(SetCaptureBufferInDll(ports[i], &buffers[i], &samples[i], 1.0f), 0);
  ASSERT_EQ(samples[0], 44100);

  StartCapture();
  ASSERT_TRUE(waitUntil([&] { return !IsPortCaptureRunning(0) && !IsPortCaptureRunning(5); }))
      << "capture did not finish";
  StopCapture();

  // Both ports were armed before the start, so both begin on the same block.
  const uint64_t first = static_cast<uint32_t>(buffers[0][0]) & STANDIN_FRAME_MASK;
  EXPECT_EQ(first % kBlock, 0u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(ports[i]);
    for (int k = 0; k < samples[i]; ++k)
      ASSERT_EQ(buffers[i][k], standin_signal(ports[i], first + static_cast<uint64_t>(k)))
          << "sample " << k;
  }
  for (int port : ports)
    EXPECT_EQ(ReleaseCaptureBufferInDll(port), 0);
  EXPECT_EQ(pBufferInDll[0], nullptr);
  EXPECT_EQ(pBufferInDll[5], nullptr);
  EXPECT_EQ(quietly(Finish), 0);
  EXPECT_EQ(standin_running_threads(), 0);
}

TEST_F(CardTransfer, PlaybackPlaysEachPortOnItsChannelAndSilenceElsewhere) {
  constexpr unsigned long kKept = 3 * 44100; // three seconds of what the card played
  standin_keep_playback(kKept);
  ASSERT_EQ(prepare().first, 0);
  const int play = standin_find_stream(STANDIN_PLAY);

  struct Port {
    int port;
    size_t samples;
    std::vector<int32_t> buffer;
  } ports[] = {{1, 8820, {}}, {4, 22050, {}}, {6, 13000, {}}};
  for (Port &p : ports) {
    p.buffer.resize(p.samples);
    for (size_t k = 0; k < p.samples; ++k)
      p.buffer[k] = ((p.port + 1) << 20) | static_cast<int32_t>(k + 1); // never 0
    ASSERT_EQ(SetPlayBuffer(p.buffer.data(), static_cast<int32_t>(p.samples * 4), p.port), 0);
  }

  StartPlayback();
  ASSERT_TRUE(waitUntil([&] {
    for (const Port &p : ports)
      if (IsPortPlaybackRunning(p.port)) return false;
    return true;
  })) << "playback did not finish";
  StopPlayback();
  EXPECT_EQ(quietly(Finish), 0); // joins the stream threads: what was kept is final

  const unsigned long kept = standin_played_frames(play);
  ASSERT_GT(kept, 0u);
  std::vector<int32_t> out(kept);
  size_t start = 0;
  for (int channel = 0; channel < 8; ++channel) {
    SCOPED_TRACE(channel);
    ASSERT_EQ(standin_played(play, channel, out.data(), kept), kept);
    const Port *port = nullptr;
    for (const Port &p : ports)
      if (p.port == channel) port = &p;
    if (port == nullptr) {
      for (size_t f = 0; f < kept; ++f)
        ASSERT_EQ(out[f], 0) << "frame " << f;
      continue;
    }
    // Every port starts on the same block, plays its buffer without a gap,
    // and is silent before and after.
    size_t first = 0;
    while (first < kept && out[first] == 0)
      ++first;
    if (start == 0) start = first;
    EXPECT_EQ(first, start);
    EXPECT_EQ(first % kBlock, 0u);
    ASSERT_LE(first + port->samples, kept);
    for (size_t f = 0; f < kept; ++f) {
      const bool playing = f >= first && f < first + port->samples;
      ASSERT_EQ(out[f], playing ? port->buffer[f - first] : 0) << "frame " << f;
    }
  }
}

} // namespace
