// The library end to end against the system's PortAudio and a JACK server
// with the virtual card.  Each suite runs inside its own session of
// tools/virtual-card/virtual-card.sh (see CMakeLists.txt for which card and
// rate), and reaches the card only through the library's exported interface.
//
// Tolerance: JACK carries floats.  The card's samples have at most 24
// significant bits, so the card's floats and PortAudio's int32 -> float
// conversion (x / 2^31) are exact, and playback reaches the card bit for bit.
// Capture goes float -> int32 through PortAudio's converter for paClipOff
// without paDitherOff, which dithers: captured samples come out 0, 1 or 2
// below the card's (measured; exact with paDitherOff).  The tests allow
// kTolerance either way.  The ramp steps by 256 per frame, so a lost or
// repeated sample can never pass for a neighbour.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "playback_log.h"
#include "session_environment.h"
#include "txaudio.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using virtual_card::PlaybackLog;
using virtual_card::signalSample;

constexpr int32_t kTolerance = 4;

bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

const PlaybackLog *cardLog() { return virtual_card::sessionPlaybackLog(); }

// Waits until the card has run `periods` more process cycles, so that every
// block PortAudio handed to JACK before the call has reached the log.
bool cardRuns(uint64_t periods) {
  const uint64_t target = cardLog()->periods.load(std::memory_order_acquire) + periods;
  return waitUntil([&] { return cardLog()->periods.load(std::memory_order_acquire) >= target; },
                   5s);
}

// A playback sample: the port in the top bits, the index below, alternate
// signs; 24 significant bits at most and never silence.
int32_t playSample(int32_t port, size_t index) {
  const int32_t magnitude = static_cast<int32_t>(((port + 1) << 18 | (index & 0x3ffff)) << 6);
  return index % 2 == 0 ? magnitude : -magnitude;
}

std::vector<int32_t> playBuffer(int32_t port, size_t samples) {
  std::vector<int32_t> buffer(samples);
  for (size_t i = 0; i < samples; ++i)
    buffer[i] = playSample(port, i);
  return buffer;
}

uint64_t hashOf(const std::vector<int32_t> &samples) {
  uint64_t hash = virtual_card::kHashSeed;
  for (int32_t sample : samples)
    hash = virtual_card::hashSample(hash, sample);
  return hash;
}

// The ramp frame a captured sample of the signal encodes.
uint64_t rampFrame(int32_t sample) { return (static_cast<uint32_t>(sample + 128) >> 8) & 0xffff; }

// Every sample follows the channel's ramp from the first one on, within the
// tolerance: nothing lost, repeated or from another channel.
testing::AssertionResult followsSignal(const int32_t *samples, size_t count, uint32_t channel) {
  const uint64_t first = rampFrame(samples[0]);
  for (size_t i = 0; i < count; ++i) {
    const int32_t expected = signalSample(channel, first + i);
    if (std::abs(int64_t{samples[i]} - expected) > kTolerance)
      return testing::AssertionFailure()
             << "channel " << channel << " sample " << i << " is " << samples[i] << ", expected "
             << expected << " (ramp from " << first << ")";
  }
  return testing::AssertionSuccess();
}

// Where frames may be missing: every sample still carries its channel's tag
// and a ramp frame within the tolerance, and the frames only move forward.
// Counts the forward jumps and the frames they skip (modulo the ramp's
// 65536-frame wrap).
testing::AssertionResult followsSignalWithGaps(const int32_t *samples, size_t count,
                                               uint32_t channel, uint64_t &gaps,
                                               uint64_t &skipped) {
  for (size_t i = 0; i < count; ++i) {
    const uint64_t frame = rampFrame(samples[i]);
    if (std::abs(int64_t{samples[i]} - signalSample(channel, frame)) > kTolerance)
      return testing::AssertionFailure() << "channel " << channel << " sample " << i << " is "
                                         << samples[i] << ", not a sample of its ramp";
    if (i == 0) continue;
    const uint64_t step = (frame - rampFrame(samples[i - 1])) & 0xffff;
    if (step == 0 || step > 0x8000)
      return testing::AssertionFailure() << "channel " << channel << " sample " << i
                                         << " goes back or repeats (step " << step << ")";
    if (step > 1) {
      ++gaps;
      skipped += step - 1;
    }
  }
  return testing::AssertionSuccess();
}

// Where samples may be missing on the way to the card: the first samples the
// card kept are the port's own, in order, each exact.
testing::AssertionResult playedInOrder(const virtual_card::PortLog &received, int32_t port) {
  const uint64_t kept = std::min<uint64_t>(received.sounding.load(), virtual_card::kKeptSamples);
  int64_t previous = -1;
  for (uint64_t i = 0; i < kept; ++i) {
    const int32_t sample = received.kept[i];
    const uint32_t magnitude = static_cast<uint32_t>(sample < 0 ? -int64_t{sample} : sample);
    const auto index = static_cast<int64_t>((magnitude >> 6) & 0x3ffff);
    if (playSample(port, static_cast<size_t>(index)) != sample)
      return testing::AssertionFailure()
             << "port " << port << " kept sample " << i << " is " << sample << ", not the port's";
    if (previous >= 0) {
      const int64_t step = (index - previous) & 0x3ffff;
      if (step == 0 || step > 0x20000)
        return testing::AssertionFailure() << "port " << port << " kept sample " << i
                                           << " goes back or repeats (step " << step << ")";
    }
    previous = index;
  }
  return testing::AssertionSuccess();
}

// LoadLibrary + Prepare at the card's rate for each test, Finish after it.
class CardSession : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(cardLog(), nullptr) << "run me through virtual-card.sh with a card";
    ASSERT_EQ(cardLog()->magic, virtual_card::kLogMagic);
    ASSERT_EQ(LoadLibrary(), 0);
    ASSERT_EQ(SetSampleRate(cardLog()->sampleRate), 0);
    ASSERT_EQ(Prepare(), 0);
    ASSERT_EQ(GetInputChannelCount(), cardLog()->capturePorts);
    ASSERT_EQ(GetOutputChannelCount(), cardLog()->playbackPorts);
  }
  void TearDown() override { Finish(); }
};

// ---- Signal-mode card ----------------------------------------------------

using Capture = CardSession;

TEST_F(Capture, SeveralPortsAtOnceFollowTheirChannelsSignal) {
  const int32_t samples = static_cast<int32_t>(cardLog()->sampleRate); // one second
  const std::vector<int32_t> hostPorts = {0, 3, 7};
  const std::vector<int32_t> ownedPorts = {1, 5};
  std::vector<std::vector<int32_t>> hostBuffers;
  for (int32_t port : hostPorts) {
    hostBuffers.emplace_back(samples, -1);
    ASSERT_EQ(SetCaptureBuffer(hostBuffers.back().data(), samples * 4, port), 0);
  }
  std::vector<int32_t *> ownedBuffers;
  for (int32_t port : ownedPorts) {
    int32_t *buffer = nullptr;
    int32_t count = 0;
    ASSERT_EQ(SetCaptureBufferInDll(port, &buffer, &count, 1.0f), 0);
    ASSERT_EQ(count, samples);
    ownedBuffers.push_back(buffer);
  }

  StartCapture();
  ASSERT_TRUE(waitUntil([] { return !IsCaptureRunning(); }, 5s)) << "capture did not finish";
  for (int32_t port = 0; port < PortCount; ++port)
    EXPECT_FALSE(IsPortCaptureRunning(port)) << port;
  for (int32_t port : hostPorts)
    EXPECT_EQ(inputPortTotal.ports[port].position, samples) << port;
  StopCapture();

  // All ports were armed before capture started, so they begin in the same block.
  std::vector<std::pair<int32_t, const int32_t *>> captured;
  for (size_t i = 0; i < hostPorts.size(); ++i)
    captured.emplace_back(hostPorts[i], hostBuffers[i].data());
  for (size_t i = 0; i < ownedPorts.size(); ++i)
    captured.emplace_back(ownedPorts[i], ownedBuffers[i]);
  for (const auto &[port, buffer] : captured) {
    EXPECT_TRUE(followsSignal(buffer, samples, port));
    EXPECT_EQ(rampFrame(buffer[0]), rampFrame(captured.front().second[0])) << port;
  }
  for (int32_t port : ownedPorts)
    EXPECT_EQ(ReleaseCaptureBufferInDll(port), 0);
}

using Playback = CardSession;

TEST_F(Playback, CardReceivesExactlyTheBuffersAndSilenceElsewhere) {
  const PlaybackLog &log = *cardLog();
  // Lengths on and off the 512-frame block.
  const std::vector<std::pair<int32_t, size_t>> played = {{0, 24000}, {2, 1000}, {6, 4096}};
  std::vector<std::vector<int32_t>> buffers;
  for (const auto &[port, samples] : played) {
    buffers.push_back(playBuffer(port, samples));
    ASSERT_EQ(SetPlayBuffer(buffers.back().data(), static_cast<int32_t>(samples * 4), port), 0);
  }
  ASSERT_TRUE(cardRuns(2));
  for (uint32_t port = 0; port < log.playbackPorts; ++port)
    ASSERT_EQ(log.ports[port].sounding.load(), 0u) << "sound before StartPlayback on " << port;

  StartPlayback();
  ASSERT_TRUE(waitUntil([] { return !IsPlaybackRunning(); }, 5s)) << "playback did not finish";
  for (const auto &entry : played)
    EXPECT_FALSE(IsPortPlaybackRunning(entry.first)) << entry.first;
  StopPlayback();
  ASSERT_TRUE(cardRuns(4));

  for (uint32_t port = 0; port < log.playbackPorts; ++port) {
    const virtual_card::PortLog &received = log.ports[port];
    EXPECT_EQ(received.inexact.load(), 0u) << port;
    size_t index = 0;
    while (index < played.size() && played[index].first != static_cast<int32_t>(port))
      ++index;
    if (index == played.size()) {
      EXPECT_EQ(received.sounding.load(), 0u) << "port " << port << " was not silent";
      continue;
    }
    const std::vector<int32_t> &buffer = buffers[index];
    EXPECT_EQ(received.runs.load(), 1u) << "port " << port << " broke up";
    ASSERT_EQ(received.sounding.load(), buffer.size()) << port;
    EXPECT_EQ(received.hash.load(), hashOf(buffer)) << port;
    const std::vector<int32_t> kept(received.kept, received.kept + buffer.size());
    EXPECT_EQ(kept, buffer) << port;
  }
}

// ---- Loopback card ---------------------------------------------------------

using Loopback = CardSession;

TEST_F(Loopback, PlayedBufferComesBackAtAConstantOffset) {
  const auto rate = static_cast<int32_t>(cardLog()->sampleRate);
  const std::vector<int32_t> played = playBuffer(0, 2400);
  std::vector<int64_t> offsets;
  for (int trial = 0; trial < 3; ++trial) {
    std::vector<int32_t> captured(rate / 2);
    std::vector<int32_t> playing = played;
    ASSERT_EQ(SetCaptureBuffer(captured.data(), static_cast<int32_t>(captured.size() * 4), 0), 0);
    ASSERT_EQ(SetPlayBuffer(playing.data(), static_cast<int32_t>(playing.size() * 4), 0), 0);
    // Both streams run in the same JACK cycle, so both directions start in
    // the same cycle unless a cycle falls between these two calls.
    StartCapture();
    StartPlayback();
    ASSERT_TRUE(waitUntil([] { return !IsCaptureRunning() && !IsPlaybackRunning(); }, 5s));
    StopPlayback();
    StopCapture();

    size_t offset = 0;
    while (offset < captured.size() && std::abs(captured[offset]) <= kTolerance)
      ++offset;
    ASSERT_LE(offset + played.size(), captured.size()) << "the buffer did not come back whole";
    for (size_t i = 0; i < played.size(); ++i)
      ASSERT_LE(std::abs(int64_t{captured[offset + i]} - played[i]), kTolerance)
          << "sample " << i << " at offset " << offset;
    for (size_t i = offset + played.size(); i < captured.size(); ++i)
      ASSERT_LE(std::abs(captured[i]), kTolerance) << "sound after the buffer at " << i;
    offsets.push_back(static_cast<int64_t>(offset));
    std::printf("round trip, trial %d: %zu frames\n", trial, offset);
  }
  // A cycle between the two starts shifts a trial by whole periods, never by
  // part of one.
  const int64_t roundTrip = *std::min_element(offsets.begin(), offsets.end());
  for (int64_t offset : offsets)
    EXPECT_EQ((offset - roundTrip) % 512, 0) << "the round trip moved within a period";
  std::printf("round trip: %lld frames\n", static_cast<long long>(roundTrip));
  RecordProperty("round_trip_frames", std::to_string(roundTrip));
}

// ---- Sample rates ------------------------------------------------------------

TEST(Rates, LibraryAtTheServersRateOpensBothStreams) {
  ASSERT_NE(cardLog(), nullptr);
  ASSERT_EQ(LoadLibrary(), 0);
  ASSERT_EQ(SetSampleRate(cardLog()->sampleRate), 0);
  EXPECT_EQ(Prepare(), 0);
  EXPECT_NE(streamRecord, nullptr);
  EXPECT_NE(streamPlay, nullptr);
  EXPECT_EQ(GetInputChannelCount(), cardLog()->capturePorts);
  EXPECT_EQ(GetOutputChannelCount(), cardLog()->playbackPorts);
  // The streams run: a capture fills.
  std::vector<int32_t> captured(2048);
  ASSERT_EQ(SetCaptureBuffer(captured.data(), 2048 * 4, 0), 0);
  StartCapture();
  EXPECT_TRUE(waitUntil([] { return !IsPortCaptureRunning(0); }, 5s));
  StopCapture();
  EXPECT_TRUE(followsSignal(captured.data(), captured.size(), 0));
  Finish();
}

TEST(Rates, EveryOtherRateFailsToOpenTheCaptureStream) {
  ASSERT_NE(cardLog(), nullptr);
  ASSERT_EQ(LoadLibrary(), 0);
  for (double rate : {44100.0, 48000.0, 88200.0, 96000.0, 192000.0}) {
    if (rate == cardLog()->sampleRate) continue;
    SCOPED_TRACE(rate);
    ASSERT_EQ(SetSampleRate(rate), 0);
    testing::internal::CaptureStdout();
    const int32_t result = Prepare();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, ErrStream);
    EXPECT_NE(output.find("\nFind Tavrix Card.\n"), std::string::npos) << output;
    const std::string failure = "TX_Pa_OpenStream Record error.\r\n";
    ASSERT_GE(output.size(), failure.size()) << output;
    EXPECT_EQ(output.substr(output.size() - failure.size()), failure) << output;
    Finish();
  }
}

// ---- No card -------------------------------------------------------------------

TEST(NoCard, PrepareReportsNoCardAndSucceeds) {
  ASSERT_EQ(LoadLibrary(), 0);
  testing::internal::CaptureStdout();
  const int32_t result = Prepare();
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  EXPECT_NE(output.find("Start to Find Tavrix Card.\n"), std::string::npos) << output;
  const std::string last = "None Tavrix Card in this computer.\n";
  ASSERT_GE(output.size(), last.size()) << output;
  EXPECT_EQ(output.substr(output.size() - last.size()), last) << output;
  EXPECT_EQ(output.find("\nFind Tavrix Card.\n"), std::string::npos) << output;
  EXPECT_EQ(GetInputChannelCount(), 0);
  EXPECT_EQ(GetOutputChannelCount(), 0);
  EXPECT_EQ(streamRecord, nullptr);
  EXPECT_EQ(Finish(), 0);
}

// ---- Soak ------------------------------------------------------------------------

using Soak = CardSession;

// Every capture and playback port at once for the whole run.
TEST_F(Soak, AllPortsCaptureAndPlayContinuously) {
  const PlaybackLog &log = *cardLog();
  const float seconds = 30.0f;
  const auto samples = static_cast<int32_t>(seconds * static_cast<float>(log.sampleRate));
  const auto captures = static_cast<int32_t>(log.capturePorts);
  const auto playbacks = static_cast<int32_t>(log.playbackPorts);

  std::vector<int32_t *> captured(captures);
  for (int32_t port = 0; port < captures; ++port) {
    int32_t count = 0;
    ASSERT_EQ(SetCaptureBufferInDll(port, &captured[port], &count, seconds), 0);
    ASSERT_EQ(count, samples);
  }
  std::vector<std::vector<int32_t>> played;
  for (int32_t port = 0; port < playbacks; ++port) {
    played.push_back(playBuffer(port, samples));
    ASSERT_EQ(SetPlayBuffer(played.back().data(), samples * 4, port), 0);
  }
  const uint64_t xrunsBefore = log.xruns.load();
  const uint64_t framesBefore = log.frames.load();
  const auto started = Clock::now();

  StartPlayback();
  StartCapture();
  ASSERT_TRUE(waitUntil([] { return !IsCaptureRunning() && !IsPlaybackRunning(); }, 90s));
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  StopCapture();
  StopPlayback();
  ASSERT_TRUE(cardRuns(4));
  const uint64_t xruns = log.xruns.load() - xrunsBefore;
  const uint64_t frames = log.frames.load() - framesBefore;

  TxStreamHealth capture{};
  TxStreamHealth playback{};
  capture.size = playback.size = sizeof(TxStreamHealth);
  ASSERT_EQ(GetStreamHealth(TxCapture, &capture), 0);
  ASSERT_EQ(GetStreamHealth(TxPlayback, &playback), 0);
  std::printf("soak: %d+%d ports at %u Hz, %d samples each, %.1f s wall, %llu card frames, "
              "%llu xruns; flagged %llu input overflows, %llu output underflows\n",
              captures, playbacks, log.sampleRate, samples, elapsed,
              static_cast<unsigned long long>(frames), static_cast<unsigned long long>(xruns),
              static_cast<unsigned long long>(capture.inputOverflows),
              static_cast<unsigned long long>(playback.outputUnderflows));

  // Through ALSA the plugin's JACK client copies each cycle between JACK and
  // an ALSA ring.  On a machine that cannot give the server real-time
  // priority the server runs late under this load (xruns), PortAudio's thread
  // then finds the ring overrun or run dry, and frames are lost: each such
  // block is flagged, and the library counts it.  There the take must still
  // be every port's own samples in order, with no more gaps than flagged
  // blocks.  Through JACK, and through ALSA without xruns, every sample is in
  // place.
  const bool mayLose = virtual_card::sessionThroughAlsa() && xruns > 0;
  for (int32_t port = 0; port < captures; ++port) {
    const auto count = static_cast<size_t>(samples);
    if (!mayLose) {
      EXPECT_TRUE(followsSignal(captured[port], count, port));
      continue;
    }
    uint64_t gaps = 0;
    uint64_t skipped = 0;
    EXPECT_TRUE(followsSignalWithGaps(captured[port], count, port, gaps, skipped));
    EXPECT_LE(gaps, capture.inputOverflows)
        << "capture port " << port << " lost " << skipped << " frames in unflagged gaps";
    if (port == 0)
      std::printf("soak: capture port 0 lost %llu frames in %llu gaps\n",
                  static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(gaps));
  }
  for (int32_t port = 0; port < playbacks; ++port) {
    const virtual_card::PortLog &received = log.ports[port];
    EXPECT_EQ(received.inexact.load(), 0u) << port;
    if (!mayLose) {
      EXPECT_EQ(received.runs.load(), 1u) << port;
      EXPECT_EQ(received.sounding.load(), static_cast<uint64_t>(samples)) << port;
      EXPECT_EQ(received.hash.load(), hashOf(played[port])) << port;
      continue;
    }
    EXPECT_TRUE(playedInOrder(received, port));
    EXPECT_LE(received.runs.load(), 1 + playback.outputUnderflows) << port;
    if (port == 0)
      std::printf("soak: playback port 0 reached the card in %llu runs, %llu of %d samples\n",
                  static_cast<unsigned long long>(received.runs.load()),
                  static_cast<unsigned long long>(received.sounding.load()), samples);
  }
  RecordProperty("xruns", std::to_string(xruns));
  RecordProperty("wall_seconds", std::to_string(elapsed));
}

} // namespace
