// Faults on the virtual card with the system's PortAudio: an overrun provoked
// on request, the JACK server killed mid-take, the card's client killed
// mid-take.  Each suite runs in its own virtual-card.sh session (see
// CMakeLists.txt), which tells the test the server's and the card's process
// ids and starts again, on SIGUSR1, whichever of them is gone.
//
// Every call after a fault is timed: none may block for longer than the
// library's teardown limit (3 s for Pa_Terminate, 0.5 s for the cancelled
// thread to leave) plus scheduling slack on a loaded machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

constexpr auto kTeardownBound = 5s;

bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Seconds a call takes, with its result.
template <typename Call> auto timed(Call call, double &seconds) {
  const auto start = Clock::now();
  auto result = call();
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

// Not read while the card starts again (see session_environment.h).
const virtual_card::PlaybackLog *cardLog() { return virtual_card::sessionPlaybackLog(); }

TxStreamHealth healthOf(int32_t direction) {
  TxStreamHealth health{};
  health.size = sizeof health;
  EXPECT_EQ(GetStreamHealth(direction, &health), 0);
  return health;
}

TxPortClock clockOf(int32_t direction, int32_t port) {
  TxPortClock clock{};
  clock.size = sizeof clock;
  EXPECT_EQ(GetPortClock(direction, port, &clock), 0);
  return clock;
}

// Both streams, and the take on port 0 of each, read lost.
void expectTakeLost() {
  for (int32_t direction : {TxCapture, TxPlayback}) {
    SCOPED_TRACE(direction);
    EXPECT_EQ(healthOf(direction).state, TxStreamLost);
    const TxPortClock clock = clockOf(direction, 0);
    EXPECT_EQ(clock.end, TxPortLost);
    EXPECT_GT(clock.samples, 0);
  }
}

// Polls IsStreamStalled as a host would (every 20 ms) until the capture
// stream reads stalled; the seconds that took, or -1.
double secondsUntilStalled(std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    if (IsStreamStalled(TxCapture))
      return std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

using virtual_card::SessionPids;
using virtual_card::sessionPids;

// Asks the session to start again what was killed; true once it has.
bool restartSession(const SessionPids &before) {
  const char *session = std::getenv("TXAUDIO_SESSION_PID");
  if (session == nullptr || kill(std::atoi(session), SIGUSR1) != 0) return false;
  return waitUntil(
      [&] {
        const SessionPids now = sessionPids();
        return now.server != 0 && now.card != 0 &&
               (now.server != before.server || now.card != before.card);
      },
      20s);
}

// Prepare at the card's rate; the stdout of a call, kept.
class FaultSession : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(cardLog(), nullptr) << "run me through virtual-card.sh with a card";
    ASSERT_EQ(cardLog()->magic, virtual_card::kLogMagic);
    rate_ = cardLog()->sampleRate;
    pids_ = sessionPids();
    ASSERT_NE(pids_.server, 0);
    ASSERT_NE(pids_.card, 0);
    ASSERT_EQ(LoadLibrary(), 0);
    ASSERT_EQ(SetSampleRate(rate_), 0);
    ASSERT_EQ(Prepare(), 0);
  }
  void TearDown() override { Finish(); }

  // A take in progress on capture port 0 and playback port 0, `seconds` long.
  void startTake(double seconds) {
    const auto samples = static_cast<size_t>(seconds * rate_);
    captured_.assign(samples, 0);
    played_.assign(samples, 1 << 20);
    ASSERT_EQ(SetCaptureBuffer(captured_.data(), static_cast<int32_t>(samples * 4), 0), 0);
    ASSERT_EQ(SetPlayBuffer(played_.data(), static_cast<int32_t>(samples * 4), 0), 0);
    StartCapture();
    StartPlayback();
    // Both directions have moved samples of the take (through ALSA the
    // playback stream's first callbacks can come well after capture's).
    ASSERT_TRUE(waitUntil(
        [&] {
          return inputPortTotal.ports[0].position > 0 && outputPortTotal.ports[0].position > 0;
        },
        5s));
  }

  template <typename Call> std::string stdoutOf(Call call) {
    testing::internal::CaptureStdout();
    call();
    return testing::internal::GetCapturedStdout();
  }

  uint32_t rate_ = 0;
  SessionPids pids_;
  std::vector<int32_t> captured_, played_;
};

// ---- Overrun on request --------------------------------------------------

using Overrun = FaultSession;

// The server reports the late card as an xrun to every client; through JACK
// PortAudio flags the next callback of each stream with both an input
// overflow and an output underflow, and the library counts them.  Through
// ALSA the plugin's own client absorbs the xrun and PortAudio flags nothing:
// there the take must only go on.
TEST_F(Overrun, CardStallIsCountedOnBothStreams) {
  ASSERT_NO_FATAL_FAILURE(startTake(3.0));
  const uint64_t xrunsBefore = cardLog()->xruns.load();
  const TxStreamHealth captureBefore = healthOf(TxCapture);
  const TxStreamHealth playbackBefore = healthOf(TxPlayback);
  ASSERT_EQ(kill(pids_.card, SIGUSR1), 0);
  EXPECT_TRUE(waitUntil([&] { return cardLog()->xruns.load() > xrunsBefore; }, 5s))
      << "the stalled card caused no xrun";
  const bool counted = waitUntil(
      [&] {
        return healthOf(TxCapture).inputOverflows > captureBefore.inputOverflows &&
               healthOf(TxPlayback).outputUnderflows > playbackBefore.outputUnderflows;
      },
      2s);
  if (!virtual_card::sessionThroughAlsa()) {
    EXPECT_TRUE(counted) << "the xrun was not counted";
  }
  const TxStreamHealth capture = healthOf(TxCapture);
  const TxStreamHealth playback = healthOf(TxPlayback);
  std::printf("after one overrun: capture %llu blocks, %llu input overflows; playback %llu "
              "blocks, %llu output underflows\n",
              static_cast<unsigned long long>(capture.blocks),
              static_cast<unsigned long long>(capture.inputOverflows),
              static_cast<unsigned long long>(playback.blocks),
              static_cast<unsigned long long>(playback.outputUnderflows));
  RecordProperty("input_overflows", std::to_string(capture.inputOverflows));
  RecordProperty("output_underflows", std::to_string(playback.outputUnderflows));
  // The take goes on after the overrun.
  const int32_t position = inputPortTotal.ports[0].position;
  EXPECT_TRUE(waitUntil([&] { return inputPortTotal.ports[0].position > position; }, 2s));
}

// ---- The server killed -----------------------------------------------------

using ServerKilled = FaultSession;

// PortAudio cannot shut down once the server is gone: through JACK its JACK
// host API waits ten minutes for a process cycle that never comes, then fails
// an assertion; through ALSA (the plugin's PCM) it closes the streams and
// fails that assertion at once, since its JACK host API holds a client of the
// server whichever host API streams.  The teardown gives it up within its
// limit, the process goes on, and from then on Prepare says why it cannot
// start, also once the server is back.
TEST_F(ServerKilled, TeardownIsBoundedAndPrepareThenExplainsWhy) {
  ASSERT_NO_FATAL_FAILURE(startTake(8.0));
  ASSERT_EQ(kill(pids_.server, SIGKILL), 0);
  const double stalledAfter = secondsUntilStalled(5s);
  std::printf("capture read stalled %.3f s after the server was killed\n", stalledAfter);
  RecordProperty("stalled_seconds", std::to_string(stalledAfter));
  EXPECT_GE(stalledAfter, 0) << "the dead stream never read stalled";
  EXPECT_TRUE(IsCaptureRunning()) << "the running flags stay until Finish";

  double finishSeconds = 0;
  int32_t finished = -1;
  const std::string finishOutput =
      stdoutOf([&] { finished = timed([] { return Finish(); }, finishSeconds); });
  std::printf("Finish after the server was killed: %.3f s\n", finishSeconds);
  RecordProperty("finish_seconds", std::to_string(finishSeconds));
  EXPECT_EQ(finished, 0);
  EXPECT_LT(finishSeconds, std::chrono::duration<double>(kTeardownBound).count());
  EXPECT_NE(finishOutput.find("PortAudio is given up"), std::string::npos) << finishOutput;
  expectTakeLost();

  // The host's buffers are its own again: nothing writes them any more.
  // (Registering a capture buffer clears it; the marks go in after.)
  std::vector<int32_t> later(4096);
  ASSERT_EQ(SetCaptureBuffer(later.data(), 4096 * 4, 1), 0);
  std::fill(later.begin(), later.end(), -7);
  StartCapture();
  std::this_thread::sleep_for(200ms);
  StopCapture();
  EXPECT_EQ(later, std::vector<int32_t>(4096, -7));

  ASSERT_TRUE(restartSession(pids_)) << "the server did not start again";
  double prepareSeconds = 0;
  int32_t prepared = 0;
  const std::string prepareOutput =
      stdoutOf([&] { prepared = timed([] { return Prepare(); }, prepareSeconds); });
  std::printf("Prepare with the server back: %.3f s, %d\n", prepareSeconds, prepared);
  RecordProperty("prepare_seconds", std::to_string(prepareSeconds));
  EXPECT_EQ(prepared, ErrBackendInit);
  EXPECT_LT(prepareSeconds, 1.0);
  EXPECT_NE(prepareOutput.find("cannot be used again in this process: restart the program."),
            std::string::npos)
      << prepareOutput;
}

// A new Prepare ends the dead session itself, as bounded as Finish.
TEST_F(ServerKilled, PrepareEndsTheDeadSessionWithinTheLimit) {
  ASSERT_NO_FATAL_FAILURE(startTake(8.0));
  ASSERT_EQ(kill(pids_.server, SIGKILL), 0);
  std::this_thread::sleep_for(300ms);

  double seconds = 0;
  int32_t prepared = 0;
  const std::string output = stdoutOf([&] { prepared = timed([] { return Prepare(); }, seconds); });
  std::printf("Prepare after the server was killed: %.3f s, %d\n", seconds, prepared);
  RecordProperty("prepare_seconds", std::to_string(seconds));
  EXPECT_EQ(prepared, ErrBackendInit);
  EXPECT_LT(seconds, std::chrono::duration<double>(kTeardownBound).count());
  EXPECT_NE(output.find("restart the program."), std::string::npos) << output;
  expectTakeLost();
  EXPECT_EQ(GetInputChannelCount(), 0);
  EXPECT_EQ(GetOutputChannelCount(), 0);
}

// ---- The card's client killed ----------------------------------------------

// PortAudio's own JACK client outlives the card.  The synchronous test server
// pauses its cycle until it has dropped the dead card (0.22 s in realtime
// mode; without it mostly ten client timeouts, 5 s), and runs on without the
// card's ports; PortAudio flags an xrun after the pause and nothing else:
// capture goes on with silence.
class CardKilled : public FaultSession {
protected:
  // With the card back, a new session captures the card's signal again.
  void expectNewSessionWorks() {
    ASSERT_TRUE(restartSession(pids_)) << "the card did not start again";
    double seconds = 0;
    int32_t prepared = -1;
    const std::string output =
        stdoutOf([&] { prepared = timed([] { return Prepare(); }, seconds); });
    std::printf("Prepare with the card back: %.3f s, %d\n", seconds, prepared);
    RecordProperty("prepare_seconds", std::to_string(seconds));
    ASSERT_EQ(prepared, 0) << output;
    std::vector<int32_t> captured(4096, 0);
    ASSERT_EQ(SetCaptureBuffer(captured.data(), 4096 * 4, 2), 0);
    StartCapture();
    EXPECT_TRUE(waitUntil([] { return !IsPortCaptureRunning(2); }, 5s));
    StopCapture();
    EXPECT_NE(captured, std::vector<int32_t>(4096, 0)) << "the card's signal did not come back";
  }
};

// Finish at once, while the server may still stall: bounded; if PortAudio's
// teardown outlasted the limit, Prepare says so, otherwise it works.
TEST_F(CardKilled, FinishAtOnceIsBounded) {
  ASSERT_NO_FATAL_FAILURE(startTake(8.0));
  ASSERT_EQ(kill(pids_.card, SIGKILL), 0);
  std::this_thread::sleep_for(300ms);

  double seconds = 0;
  const std::string output =
      stdoutOf([&] { EXPECT_EQ(timed([] { return Finish(); }, seconds), 0); });
  const bool givenUp = output.find("PortAudio is given up") != std::string::npos;
  std::printf("Finish right after the card was killed: %.3f s%s\n", seconds,
              givenUp ? ", PortAudio given up" : "");
  RecordProperty("finish_seconds", std::to_string(seconds));
  EXPECT_LT(seconds, std::chrono::duration<double>(kTeardownBound).count());
  if (!givenUp) {
    expectNewSessionWorks();
    return;
  }
  ASSERT_TRUE(restartSession(pids_)) << "the card did not start again";
  const std::string refusal = stdoutOf([] { EXPECT_EQ(Prepare(), ErrBackendInit); });
  EXPECT_NE(refusal.find("restart the program."), std::string::npos) << refusal;
}

// Once the server runs again, teardown and a new session are as usual.
TEST_F(CardKilled, AfterTheServerRecoversFinishAndANewSessionWork) {
  ASSERT_NO_FATAL_FAILURE(startTake(20.0));
  ASSERT_EQ(kill(pids_.card, SIGKILL), 0);
  const auto killed = Clock::now();
  // Past the server's client timeout it has dropped the dead card, and
  // capture moves on; the longest pause until then is the stall.
  int32_t position = inputPortTotal.ports[0].position;
  auto lastMove = killed;
  auto longestPause = Clock::duration::zero();
  double stalledAfter = -1; // when the capture stream first read stalled
  while (Clock::now() - killed < 6500ms) {
    std::this_thread::sleep_for(5ms);
    if (stalledAfter < 0 && IsStreamStalled(TxCapture))
      stalledAfter = std::chrono::duration<double>(Clock::now() - killed).count();
    const int32_t now = inputPortTotal.ports[0].position;
    if (now == position) continue;
    longestPause = std::max(longestPause, Clock::now() - lastMove);
    position = now;
    lastMove = Clock::now();
  }
  std::printf("capture read stalled %.3f s after the card was killed\n", stalledAfter);
  std::printf("longest capture pause after the card was killed: %.3f s\n",
              std::chrono::duration<double>(longestPause).count());
  RecordProperty("stall_seconds",
                 std::to_string(std::chrono::duration<double>(longestPause).count()));
  ASSERT_TRUE(waitUntil([&] { return inputPortTotal.ports[0].position != position; }, 1s))
      << "capture did not move on";
  const TxStreamHealth capture = healthOf(TxCapture);
  std::printf("capture after the stall: %llu input overflows in %llu blocks, state %d\n",
              static_cast<unsigned long long>(capture.inputOverflows),
              static_cast<unsigned long long>(capture.blocks), capture.state);
  RecordProperty("input_overflows", std::to_string(capture.inputOverflows));
  EXPECT_EQ(capture.state, TxStreamRunning);

  double seconds = 0;
  EXPECT_EQ(timed([] { return Finish(); }, seconds), 0);
  std::printf("Finish once the server runs again: %.3f s\n", seconds);
  RecordProperty("finish_seconds", std::to_string(seconds));
  EXPECT_LT(seconds, 1.0);
  expectNewSessionWorks();
}

} // namespace
