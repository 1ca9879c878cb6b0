#include "bounded_terminate.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

namespace txaudio {
namespace {

using Terminate = PaError (*)();

struct Job {
  Terminate terminate;
};

// Where an abort() on the terminate thread lands.  One terminate at a time
// (terminateWithin takes turns), so one landing serves them all.  The thread
// stores its own id and then arms the landing (release); the handler reads
// `armed` (acquire) before the id.
struct AbortLanding {
  std::atomic<bool> armed{false};
  pthread_t thread{};
  sigjmp_buf jump{};
  std::atomic<bool> aborted{false};
  struct sigaction previous {};
};
AbortLanding landing;
std::mutex turns;

// Signal handler: async-signal-safe calls only.
extern "C" void onAbort(int signal, siginfo_t *info, void *context) {
  if (landing.armed.load(std::memory_order_acquire) &&
      pthread_equal(pthread_self(), landing.thread) != 0)
    siglongjmp(landing.jump, 1);
  // Another thread's abort or raise: as the handler before ours would have it.
  const struct sigaction &previous = landing.previous;
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler == SIG_DFL) {
    // Pending while this handler runs, then delivered with the default action.
    sigaction(SIGABRT, &previous, nullptr);
    raise(SIGABRT);
  } else if (previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
  }
}

void installAbortLanding() {
  landing.armed.store(false, std::memory_order_relaxed);
  landing.aborted.store(false, std::memory_order_relaxed);
  struct sigaction ours {};
  ours.sa_sigaction = onAbort;
  ours.sa_flags = SA_SIGINFO;
  sigemptyset(&ours.sa_mask);
  sigaction(SIGABRT, &ours, &landing.previous);
}

// Puts the earlier handler back, unless somebody replaced ours meanwhile.
void removeAbortLanding() {
  landing.armed.store(false, std::memory_order_release);
  struct sigaction current {};
  sigaction(SIGABRT, nullptr, &current);
  if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == onAbort)
    sigaction(SIGABRT, &landing.previous, nullptr);
}

// Cancellation is allowed only while PortAudio runs, so it never lands in the
// library's own code.  Not noexcept: a cancellation unwinds through here.
// An abort() in terminate() jumps back to the sigsetjmp and the thread ends:
// only C frames (PortAudio's, the C library's) lie between them.
extern "C" void *runTerminate(void *argument) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  const Job *job = static_cast<const Job *>(argument);
  const Terminate terminate = job->terminate;
  delete job;
  if (sigsetjmp(landing.jump, 1) == 0) {
    landing.thread = pthread_self();
    landing.armed.store(true, std::memory_order_release);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    terminate();
  } else {
    landing.aborted.store(true, std::memory_order_relaxed);
  }
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  landing.armed.store(false, std::memory_order_release);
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

TerminateOutcome runWithin(Terminate terminate, std::chrono::milliseconds limit) {
  Job *job = new (std::nothrow) Job{terminate};
  if (job == nullptr) {
    terminate();
    return TerminateOutcome::Returned;
  }
  // The thread takes no signal: the host's handlers stay on the host's
  // threads.  (abort() unblocks SIGABRT for its own thread.)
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

  if (joinWithin(thread, limit))
    return landing.aborted.load(std::memory_order_relaxed) ? TerminateOutcome::Aborted
                                                           : TerminateOutcome::Returned;
  pthread_cancel(thread);
  if (joinWithin(thread, kCancelLimit)) return TerminateOutcome::Cancelled;
  pthread_detach(thread);
  return TerminateOutcome::Stranded;
}

} // namespace

TerminateOutcome terminateWithin(Terminate terminate, std::chrono::milliseconds limit) noexcept {
  std::lock_guard turn(turns);
  installAbortLanding();
  const TerminateOutcome outcome = runWithin(terminate, limit);
  removeAbortLanding();
  return outcome;
}

} // namespace txaudio
