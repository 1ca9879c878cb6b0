#include "bounded_terminate.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <new>

namespace txaudio {
namespace {

using Terminate = PaError (*)();

struct Job {
  Terminate terminate;
};

// Cancellation is allowed only while PortAudio runs, so it never lands in the
// library's own code.  Not noexcept: a cancellation unwinds through here.
extern "C" void *runTerminate(void *argument) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  const Job *job = static_cast<const Job *>(argument);
  const Terminate terminate = job->terminate;
  delete job;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  terminate();
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  return nullptr;
}

// pthread_timedjoin_np takes a CLOCK_REALTIME deadline, so a change of the
// system's time during the wait lengthens or shortens it.  It is the timed
// join ThreadSanitizer knows (pthread_clockjoin_np, on the monotonic clock,
// reads to it as a thread never joined).
timespec realtimeAfter(std::chrono::milliseconds wait) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  const auto total = deadline.tv_nsec + std::chrono::nanoseconds(wait).count();
  deadline.tv_sec += static_cast<time_t>(total / 1'000'000'000);
  deadline.tv_nsec = static_cast<long>(total % 1'000'000'000);
  return deadline;
}

bool joinWithin(pthread_t thread, std::chrono::milliseconds wait) {
  const timespec deadline = realtimeAfter(wait);
  int result;
  do
    result = pthread_timedjoin_np(thread, nullptr, &deadline);
  while (result == EINTR);
  return result == 0;
}

} // namespace

TerminateOutcome terminateWithin(Terminate terminate, std::chrono::milliseconds limit) noexcept {
  Job *job = new (std::nothrow) Job{terminate};
  if (job == nullptr) {
    terminate();
    return TerminateOutcome::Returned;
  }
  // The thread takes no signal: the host's handlers stay on the host's threads.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  const int created = pthread_create(&thread, nullptr, runTerminate, job);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (created != 0) {
    delete job;
    terminate();
    return TerminateOutcome::Returned;
  }

  if (joinWithin(thread, limit)) return TerminateOutcome::Returned;
  pthread_cancel(thread);
  if (joinWithin(thread, kCancelLimit)) return TerminateOutcome::Cancelled;
  pthread_detach(thread);
  return TerminateOutcome::Stranded;
}

} // namespace txaudio
