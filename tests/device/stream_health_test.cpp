// Stream health through a card session: what Prepare and Finish do to the
// counters, the port clocks and the stream state, PortAudio's status flags
// as the stand-in passes them, and stall detection when a stream's callbacks
// stop arriving.
#include <atomic>
#include <chrono>
#include <thread>

#include "device_test_support.h"

namespace device_test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned long kBlock = 512;
// Two blocks at 44100 Hz plus the 200 ms margin, rounded up.
constexpr auto kStallThreshold = 224ms;

TxStreamHealth healthOf(int32_t direction) {
  TxStreamHealth health{};
  health.size = sizeof health;
  EXPECT_EQ(0, GetStreamHealth(direction, &health));
  return health;
}

TxPortClock clockOf(int32_t direction, int32_t port) {
  TxPortClock clock{};
  clock.size = sizeof clock;
  EXPECT_EQ(0, GetPortClock(direction, port, &clock));
  return clock;
}

void expectClock(int32_t direction, int32_t port, int32_t end, int64_t first, int64_t endFrame,
                 int64_t samples) {
  const TxPortClock clock = clockOf(direction, port);
  EXPECT_EQ(end, clock.end);
  EXPECT_EQ(first, clock.firstFrame);
  EXPECT_EQ(endFrame, clock.endFrame);
  EXPECT_EQ(samples, clock.samples);
}

class StreamHealthSession : public CardTest {
protected:
  void prepareCard() {
    setDevices({device("TX4820 multichannel", 4, 4)});
    ASSERT_EQ(0, quietly(Prepare));
    record_ = standin_find_stream(STANDIN_RECORD);
    play_ = standin_find_stream(STANDIN_PLAY);
    ASSERT_GE(record_, 0);
    ASSERT_GE(play_, 0);
  }

  int record_ = -1;
  int play_ = -1;
  int32_t capture_[4 * kBlock] = {};
  int32_t playback_[100] = {};
};

TEST_F(StreamHealthSession, CountsFlagsPerBlockAndPrepareStartsAfresh) {
  prepareCard();
  EXPECT_EQ(TxStreamRunning, healthOf(TxCapture).state);
  EXPECT_EQ(TxStreamRunning, healthOf(TxPlayback).state);
  ASSERT_EQ(0, SetCaptureBuffer(capture_, sizeof capture_, 0));
  ASSERT_EQ(0, SetPlayBuffer(playback_, sizeof playback_, 1));
  StartCapture();
  StartPlayback();
  standin_inject_flags(record_, 1, paInputOverflow);
  standin_inject_flags(record_, 2, paInputOverflow | paInputUnderflow);
  standin_inject_flags(play_, 0, paOutputUnderflow | paPrimingOutput);
  standin_inject_flags(play_, 1, paOutputOverflow);
  ASSERT_EQ(paNoError, standin_run_capture(record_, 3, kBlock));
  ASSERT_EQ(paNoError, standin_run_playback(play_, 2, kBlock));

  const TxStreamHealth capture = healthOf(TxCapture);
  EXPECT_EQ(3u, capture.blocks);
  EXPECT_EQ(3 * kBlock, capture.frames);
  EXPECT_EQ(2u, capture.inputOverflows);
  EXPECT_EQ(1u, capture.inputUnderflows);
  EXPECT_EQ(0u, capture.outputUnderflows + capture.outputOverflows + capture.primingOutputs);
  const TxStreamHealth playback = healthOf(TxPlayback);
  EXPECT_EQ(2u, playback.blocks);
  EXPECT_EQ(2 * kBlock, playback.frames);
  EXPECT_EQ(1u, playback.outputUnderflows);
  EXPECT_EQ(1u, playback.outputOverflows);
  EXPECT_EQ(1u, playback.primingOutputs);
  EXPECT_EQ(0u, playback.inputOverflows + playback.inputUnderflows);

  // Finish ends the active transfer and keeps everything for reading.
  ASSERT_EQ(0, quietly(Finish));
  expectClock(TxCapture, 0, TxPortFinished, 0, 3 * kBlock, 3 * kBlock);
  expectClock(TxPlayback, 1, TxPortCompleted, 0, 100, 100);
  EXPECT_EQ(TxStreamClosed, healthOf(TxCapture).state);
  EXPECT_EQ(TxStreamClosed, healthOf(TxPlayback).state);
  EXPECT_EQ(2u, healthOf(TxCapture).inputOverflows);
  EXPECT_EQ(2u, healthOf(TxPlayback).blocks);

  // A new session: counters from 0, ports ended earlier idle.
  prepareCard();
  EXPECT_EQ(0u, healthOf(TxCapture).blocks);
  EXPECT_EQ(0u, healthOf(TxCapture).inputOverflows);
  EXPECT_EQ(0u, healthOf(TxPlayback).frames);
  EXPECT_EQ(0u, healthOf(TxPlayback).primingOutputs);
  expectClock(TxCapture, 0, TxPortIdle, -1, -1, 0);
  expectClock(TxPlayback, 1, TxPortIdle, -1, -1, 0);

  // A Prepare that ends a running transfer leaves it finished, on the
  // earlier session's clock, and the new session counts from 0.
  ASSERT_EQ(0, SetCaptureBuffer(capture_, sizeof capture_, 2));
  StartCapture();
  ASSERT_EQ(paNoError, standin_run_capture(record_, 1, kBlock));
  prepareCard();
  expectClock(TxCapture, 2, TxPortFinished, 0, kBlock, kBlock);
  EXPECT_EQ(0u, healthOf(TxCapture).frames);
  ASSERT_EQ(paNoError, standin_run_capture(record_, 1, kBlock));
  EXPECT_EQ(kBlock, healthOf(TxCapture).frames);
}

// A direction reads running only once its stream started.
TEST_F(StreamHealthSession, StreamsThatDidNotStartReadClosed) {
  struct Case {
    const char *label;
    const char *cardName;
    StandinFailPoint failure;
    int32_t captureState, playbackState;
  };
  const Case cases[] = {
      {"no card", "Some other card", STANDIN_FAIL_POINT_COUNT, TxStreamClosed, TxStreamClosed},
      {"capture start fails", "TX4820", STANDIN_FAIL_START_RECORD, TxStreamClosed, TxStreamClosed},
      {"playback open fails", "TX4820", STANDIN_FAIL_OPEN_PLAY, TxStreamRunning, TxStreamClosed},
      {"playback start fails", "TX4820", STANDIN_FAIL_START_PLAY, TxStreamRunning, TxStreamClosed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    prepareCard(); // a running session first: Prepare must not leave it running
    setDevices({device(c.cardName, 4, 4)});
    if (c.failure != STANDIN_FAIL_POINT_COUNT) standin_fail(c.failure, paInternalError);
    quietly(Prepare);
    EXPECT_EQ(c.captureState, healthOf(TxCapture).state);
    EXPECT_EQ(c.playbackState, healthOf(TxPlayback).state);
    if (c.failure != STANDIN_FAIL_POINT_COUNT) standin_fail(c.failure, paNoError);
  }
}

// Driven streams: no callback arrives unless the test runs one.
TEST_F(StreamHealthSession, StallIsMeasuredFromPrepareAndEndsWithTheNextBlock) {
  prepareCard();
  EXPECT_FALSE(IsStreamStalled(TxCapture)) << "the stall watch starts when the stream starts";
  EXPECT_LT(healthOf(TxPlayback).stallMicroseconds, 100'000u);

  std::this_thread::sleep_for(kStallThreshold + 50ms);
  EXPECT_TRUE(IsStreamStalled(TxCapture));
  const TxStreamHealth stalled = healthOf(TxPlayback);
  EXPECT_EQ(TxStreamStalled, stalled.state);
  EXPECT_GE(stalled.stallMicroseconds, 274'000u);

  ASSERT_EQ(paNoError, standin_run_capture(record_, 1, kBlock));
  EXPECT_FALSE(IsStreamStalled(TxCapture));
  const TxStreamHealth moving = healthOf(TxCapture);
  EXPECT_EQ(TxStreamRunning, moving.state);
  EXPECT_LT(moving.stallMicroseconds, 100'000u) << "measured again from the block";
  EXPECT_TRUE(IsStreamStalled(TxPlayback)) << "the directions are watched separately";

  ASSERT_EQ(0, quietly(Finish));
  EXPECT_FALSE(IsStreamStalled(TxPlayback)) << "no stream, no stall";
  EXPECT_EQ(0u, healthOf(TxPlayback).stallMicroseconds);
}

// Threaded streams at the card's real block rate (11.6 ms).  On a loaded
// machine a stream thread may really be kept from running for longer than
// the threshold, so a stall claim is checked against the time of the
// direction's latest block rather than assumed false: the library may read
// stalled only when no block came for about the threshold.
class ThreadedStall : public StreamHealthSession {
protected:
  static int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  static void noteBlock(void *context, int, StandinDirection direction, const int32_t *, int,
                        unsigned long, uint64_t) {
    static_cast<std::atomic<int64_t> *>(context)[direction].store(nowNanoseconds());
  }

  // IsStreamStalled, and a check that a stall it reports is real.
  bool stalled(int32_t direction) {
    const bool claimed = IsStreamStalled(direction);
    const auto quiet =
        std::chrono::nanoseconds(nowNanoseconds() - lastBlock_[direction == TxCapture ? 0 : 1]);
    if (claimed) {
      EXPECT_GE(quiet, kStallThreshold - 25ms)
          << "stall reported " << quiet.count() / 1000 << " us after the latest block";
    }
    return claimed;
  }

  std::atomic<int64_t> lastBlock_[2] = {};
};

TEST_F(ThreadedStall, StreamWhoseCallbacksStopReadsStalledAfterTheThreshold) {
  static_assert(STANDIN_RECORD == 0 && STANDIN_PLAY == 1);
  standin_observe_blocks(&noteBlock, lastBlock_);
  standin_use_threads(1.0);
  prepareCard();
  const auto watchUntil = std::chrono::steady_clock::now() + 400ms;
  while (std::chrono::steady_clock::now() < watchUntil) {
    stalled(TxCapture);
    stalled(TxPlayback);
    std::this_thread::sleep_for(3ms);
  }

  ASSERT_EQ(0, standin_stall(record_, 1));
  ASSERT_TRUE(waitUntil([this] { return stalled(TxCapture); }, 5s));
  stalled(TxPlayback);

  ASSERT_EQ(0, standin_stall(record_, 0));
  EXPECT_TRUE(waitUntil([this] { return !stalled(TxCapture); }, 5s));
}

} // namespace
} // namespace device_test
