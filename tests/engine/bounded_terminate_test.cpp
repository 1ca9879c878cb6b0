// Pa_Terminate with a time limit, against stand-ins for the ways a
// Pa_Terminate ends: at once, never (waiting as PortAudio's JACK host API
// does, in pthread_cond_timedwait, and aborting the process when the wait
// times out), and in a wait that cannot be cancelled.
#include "backend/bounded_terminate.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
using txaudio::TerminateOutcome;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 200ms;
// How long the stand-ins block: well past the limit, and short enough that
// the test outlives it and sees what happens after.
constexpr auto kBlocked = 1500ms;

std::atomic<int> returnedCalls{0};

PaError returnsAtOnce() {
  ++returnedCalls;
  return paNoError;
}

// PortAudio's wait for a JACK process cycle that never comes: a timed wait
// on a condition nobody signals, and the failed assertion after it.  Built
// without AddressSanitizer's stack red zones, as PortAudio is: a cancellation
// unwinds without clearing them, and the thread's exit would trip over them.
__attribute__((no_sanitize_address)) PaError waitsLikePortAudioThenAborts() {
  static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  static pthread_cond_t never = PTHREAD_COND_INITIALIZER;
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += std::chrono::duration_cast<std::chrono::seconds>(kBlocked).count() + 1;
  pthread_mutex_lock(&mutex);
  while (pthread_cond_timedwait(&never, &mutex, &deadline) == 0) {
  }
  std::abort();
}

// PortAudio's failed assertion when its JACK server is gone but nothing
// waits for it: at once.
PaError abortsAtOnce() { std::abort(); }

PaError blocksWithoutCancellation() {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  std::this_thread::sleep_for(kBlocked);
  ++returnedCalls;
  return paNoError;
}

struct Case {
  const char *name;
  PaError (*terminate)();
  TerminateOutcome outcome;
  int returned; // calls that got to their end
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class BoundedTerminate : public testing::TestWithParam<Case> {};

TEST_P(BoundedTerminate, ReturnsWithinTheLimitAndNothingRunsOnIntoAnAbort) {
  const Case &c = GetParam();
  returnedCalls = 0;
  const auto start = Clock::now();
  const TerminateOutcome outcome = txaudio::terminateWithin(c.terminate, kLimit);
  const auto took = Clock::now() - start;
  EXPECT_EQ(outcome, c.outcome);
  EXPECT_LT(took, kLimit + txaudio::kCancelLimit + 200ms);
  if (c.outcome == TerminateOutcome::Returned) {
    EXPECT_LT(took, kLimit);
  }
  // Past the stand-in's own end: a cancelled wait never resumes, so the
  // process is still here.
  std::this_thread::sleep_for(kBlocked + 1s - took);
  EXPECT_EQ(returnedCalls.load(), c.returned);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, BoundedTerminate,
    testing::Values(
        Case{"Returns", returnsAtOnce, TerminateOutcome::Returned, 1},
        Case{"WaitsForever", waitsLikePortAudioThenAborts, TerminateOutcome::Cancelled, 0},
        Case{"Aborts", abortsAtOnce, TerminateOutcome::Aborted, 0},
        Case{"CannotBeCancelled", blocksWithoutCancellation, TerminateOutcome::Stranded, 1}),
    [](const testing::TestParamInfo<Case> &param) { return std::string(param.param.name); });

// While Pa_Terminate runs, an abort or a SIGABRT on any other thread still
// reaches the handler the host installed, which is in place again after.
std::atomic<int> hostAborts{0};
void countHostAbort(int) { ++hostAborts; }

PaError returnsAfterAWhile() {
  std::this_thread::sleep_for(300ms);
  ++returnedCalls;
  return paNoError;
}

TEST(BoundedTerminateSignals, AnotherThreadsAbortReachesTheHostsHandler) {
  struct sigaction host {};
  host.sa_handler = countHostAbort;
  sigemptyset(&host.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGABRT, &host, &before), 0);
  hostAborts = 0;
  returnedCalls = 0;
  std::thread other([] {
    std::this_thread::sleep_for(100ms);
    raise(SIGABRT);
  });
  const TerminateOutcome outcome = txaudio::terminateWithin(returnsAfterAWhile, 2000ms);
  other.join();
  EXPECT_EQ(outcome, TerminateOutcome::Returned);
  EXPECT_EQ(returnedCalls.load(), 1);
  EXPECT_EQ(hostAborts.load(), 1);
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGABRT, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, countHostAbort);
  sigaction(SIGABRT, &before, nullptr);
}

} // namespace
