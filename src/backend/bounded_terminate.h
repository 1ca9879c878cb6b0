// Pa_Terminate with a time limit.
//
// PortAudio's JACK host API stops each open stream by asking its own JACK
// process thread to do it and waiting for that thread's answer for up to ten
// minutes.  Once the JACK server is gone that thread never runs again, so
// Pa_Terminate waits ten minutes per stream, and then asserts on the failing
// jack_deactivate and aborts the process.  Nothing PortAudio offers avoids
// the wait: it does not look at whether the server went down before it waits
// to stop a stream.
//
// So the library runs Pa_Terminate on a thread of its own and waits a bounded
// time.  If it has not returned by then, the thread is cancelled (PortAudio
// waits in pthread_cond_timedwait, a cancellation point) so that it can never
// reach the assertion, and PortAudio is given up for the rest of the process:
// its state is half torn down and cannot be initialised again.
//
// The assertion can also come at once.  PortAudio initialises its JACK host
// API whenever a JACK server runs at Pa_Initialize, whichever host API the
// streams use, and that host API's Terminate asserts that jack_deactivate
// succeeded.  When the server has died under streams of another host API
// (ALSA through the ALSA JACK plugin), nothing waits: Pa_Terminate closes
// those streams and then fails the assertion within milliseconds.  So while
// Pa_Terminate runs, an abort() on its thread lands back in that thread,
// which then ends, and PortAudio is given up as above; an abort on any other
// thread goes where it went before.
#pragma once

#include <portaudio.h>

#include <chrono>

namespace txaudio {

// How long a Pa_Terminate may take before it is given up.  A healthy one
// stops two streams in a few JACK periods (tens of milliseconds).
inline constexpr std::chrono::milliseconds kTerminateLimit{3000};
// How long the cancelled thread gets to leave PortAudio.
inline constexpr std::chrono::milliseconds kCancelLimit{500};

enum class TerminateOutcome {
  Returned,  // Pa_Terminate returned within the limit
  Cancelled, // it did not; its thread was cancelled and has ended
  Aborted,   // it called abort() (a failed assertion); its thread has ended
  Stranded   // it did not, and its thread did not end when cancelled either
};

// Calls terminate() on a new thread and waits up to `limit` for it to return
// or abort, then cancels it as above.  Returns within limit + kCancelLimit.
// SIGABRT has the library's handler while the thread may run, the earlier one
// again once it has ended or is left behind.  Calls take turns.
TerminateOutcome terminateWithin(PaError (*terminate)(), std::chrono::milliseconds limit) noexcept;

} // namespace txaudio
