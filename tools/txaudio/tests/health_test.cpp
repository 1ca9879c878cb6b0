// The tool's ends of a take as the library's health reports them, driven
// in-process through the real libtxaudio.so with the scriptable stand-in
// PortAudio beside it: a status flag injected on a block of the take, or a
// stream that stops calling back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "commands.h"
#include "console.h"
#include "sound_file.h"
#include "standin_portaudio.h"
#include "tool_error.h"
#include "txaudio.h"

namespace txtool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;

class TakeHealthTest : public testing::Test {
protected:
  void SetUp() override {
    standin_reset();
    const StandinDevice card{
        "USB VODevar 8x8", "JACK Audio Connection Kit", 2, 8, 8, 0.01, 0.01, 0.1, 0.1,
        double(kRate)};
    standin_set_devices(&card, 1);
    standin_use_threads(1.0); // the card's own block rate
    configureConsole({Verbosity::Quiet, false, false});
    dir_ = testing::TempDir();
  }
  void TearDown() override {
    if (worker_.joinable()) worker_.join();
    standin_reset();
  }

  // Once the take runs in `direction`, calls act(stream, block now) on a
  // thread of its own.
  void duringTheTake(StandinDirection direction, std::function<void(int, uint64_t)> act) {
    worker_ = std::thread([direction, act] {
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      bool (*running)() = direction == STANDIN_RECORD ? IsCaptureRunning : IsPlaybackRunning;
      while (!running() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const int stream = standin_find_stream(direction);
      StandinStream record{};
      if (stream < 0 || standin_stream(stream, &record) != 0) return;
      act(stream, record.callbacks);
    });
  }

  std::string dir_;
  std::thread worker_;
};

TEST_F(TakeHealthTest, LostSamplesEndTheTakeWithTheirOwnStatusAndAValidFile) {
  const struct {
    StandinDirection direction;
    PaStreamCallbackFlags flags;
    bool allowXruns;
    int status;
  } cases[] = {
      {STANDIN_RECORD, 0, false, kExitOk},
      {STANDIN_RECORD, paInputOverflow, false, kExitSamplesLost},
      {STANDIN_RECORD, paInputUnderflow, false, kExitSamplesLost},
      {STANDIN_RECORD, paInputOverflow | paInputUnderflow, true, kExitOk},
      // A capture stream's output flags say nothing about its samples.
      {STANDIN_RECORD, paOutputUnderflow, false, kExitOk},
      {STANDIN_PLAY, paOutputUnderflow, false, kExitSamplesLost},
      {STANDIN_PLAY, paOutputOverflow, true, kExitOk},
      {STANDIN_PLAY, paPrimingOutput, false, kExitOk},
  };
  const std::string stimulus = dir_ + "/health_stimulus.wav";
  writeSoundFile(stimulus, chooseFileType(stimulus, ""), SampleFormat::S32, kRate,
                 {std::vector<int32_t>(kRate / 2, 1 << 24), std::vector<int32_t>(kRate / 2, -7)});
  for (const auto &c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags) + (c.allowXruns ? " allowed" : ""));
    SetUp();
    if (c.flags != 0)
      duringTheTake(c.direction, [&c](int stream, uint64_t block) {
        standin_inject_flags(stream, block + 5, c.flags);
      });
    const std::string path = dir_ + "/health_take.wav";
    int status = -1;
    if (c.direction == STANDIN_RECORD) {
      RecordOptions options;
      options.path = path;
      options.ports = "2,5";
      options.duration.seconds = 0.5;
      options.allowXruns = c.allowXruns;
      status = runRecord(options);
      // Lost samples or not, the file is whole and valid.
      const SoundContents take = readSoundFile(path);
      EXPECT_EQ(take.frames, kRate / 2);
    } else {
      PlayOptions options;
      options.path = stimulus;
      options.allowXruns = c.allowXruns;
      status = runPlay(options);
    }
    EXPECT_EQ(status, c.status);
    TearDown();
  }
}

// A card that stops delivering ends the command within 2 s with its own
// status, the file valid up to the last sample that came.
TEST_F(TakeHealthTest, AStalledCardEndsTheTakeWithinTwoSeconds) {
  for (const StandinDirection direction : {STANDIN_RECORD, STANDIN_PLAY}) {
    SCOPED_TRACE(direction == STANDIN_RECORD ? "capture" : "playback");
    SetUp();
    std::atomic<Clock::rep> stalledAt{0};
    duringTheTake(direction, [&stalledAt](int stream, uint64_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      standin_stall(stream, 1);
      stalledAt = Clock::now().time_since_epoch().count();
    });
    const std::string path = dir_ + "/stalled.wav";
    int status = -1;
    if (direction == STANDIN_RECORD) {
      RecordOptions options;
      options.path = path;
      options.ports = "0-7";
      options.duration.seconds = 10;
      status = runRecord(options);
    } else {
      const std::string stimulus = dir_ + "/long_stimulus.wav";
      writeSoundFile(stimulus, chooseFileType(stimulus, ""), SampleFormat::S16, kRate,
                     {std::vector<int32_t>(kRate * 10, 1 << 24)});
      PlayOptions options;
      options.path = stimulus;
      status = runPlay(options);
    }
    const auto ended = Clock::now();
    EXPECT_EQ(status, kExitCardStopped);
    // The session is left to the end of the process, not torn down (Finish
    // would set the channel counts to 0): with a vanished server that would
    // wait out the library's limit.
    EXPECT_EQ(GetInputChannelCount(), 8);
    ASSERT_NE(stalledAt.load(), 0);
    const auto took = ended - Clock::time_point(Clock::duration(stalledAt.load()));
    EXPECT_LT(took, std::chrono::seconds(2));
    std::printf("stall to the command's end: %.2f s\n",
                std::chrono::duration<double>(took).count());
    if (direction == STANDIN_RECORD) {
      const SoundContents take = readSoundFile(path);
      EXPECT_GT(take.frames, kRate / 4);
      EXPECT_LT(take.frames, kRate * 2);
      // Every frame that came is there, in order, from the card's first
      // captured frame on.
      const int64_t first = take.channelSamples[0][0] & STANDIN_FRAME_MASK;
      for (int channel = 0; channel < 8; ++channel)
        for (int64_t frame = 0; frame < take.frames; ++frame)
          ASSERT_EQ(take.channelSamples[channel][frame], standin_signal(channel, first + frame))
              << "channel " << channel << " frame " << frame;
    }
    TearDown();
  }
}

} // namespace
} // namespace txtool
