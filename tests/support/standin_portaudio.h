/*
 * A scriptable stand-in for PortAudio, for tests only (never installed).
 *
 * Built as `libportaudio.so` into the directory that holds libtxaudio.so, so
 * the library's LoadLibrary opens it exactly as it opens the real PortAudio
 * when deployed.  A test executable links the same file, so the copy the
 * library opens and the copy whose control API the test calls are one loaded
 * instance: scripting through this header changes what the library sees.
 *
 * It implements, with PortAudio's own prototypes, the functions the library
 * binds: Pa_Initialize, Pa_Terminate, Pa_GetVersion, Pa_GetVersionInfo,
 * Pa_GetDeviceCount, Pa_GetDeviceInfo, Pa_GetHostApiInfo,
 * Pa_IsFormatSupported, Pa_OpenStream and Pa_StartStream.  They behave as
 * PortAudio's documentation says where it matters to a caller:
 *  - Pa_Initialize nests: each success must be balanced by a Pa_Terminate,
 *    and only the Pa_Terminate that balances the first Pa_Initialize
 *    terminates.  Terminating stops every stream and joins its thread, so no
 *    callback runs once Pa_Terminate has returned.
 *  - While not initialised, the device queries, Pa_OpenStream and
 *    Pa_Terminate fail (paNotInitialized, or null records).
 *  - Pa_OpenStream checks its arguments against the scripted device: device
 *    index, channel count (1..the device's maximum), sample format (paInt32
 *    only, the one format whose blocks the stand-in generates), sample rate
 *    above 0, a callback (no blocking streams).
 * A stream opened with input parameters is a capture ("record") stream; one
 * opened with output parameters only is a playback ("play") stream.
 *
 * Callbacks run in one of two ways, never both at once on one stream:
 *  - synchronously, on the test's thread: standin_run_capture and
 *    standin_run_playback run N blocks of any frame count;
 *  - from a thread per started stream at the stream's block rate
 *    (framesPerBuffer / sampleRate, divided by a speed factor): enable with
 *    standin_use_threads before Pa_StartStream.
 * Capture blocks carry standin_signal(channel, frame), where frame counts the
 * stream's frames from 0 across every block it delivered.  Playback blocks are
 * filled with STANDIN_POISON before each callback, so a channel the callback
 * leaves unwritten shows up; what the callback produced is kept per channel
 * (see standin_keep_playback).
 *
 * Using it from CMake: link the target `standin_portaudio` (and `txaudio`)
 * into the test executable; the build tree's RPATH finds both in
 * ${TXAUDIO_LIBRARY_DIR}.  Call standin_reset() between tests (after the
 * library's Finish), script the machine, then LoadLibrary and Prepare.
 *
 * Threads: the control functions may be called from any test thread; they
 * never run concurrently with a callback on the same stream.  Don't call them
 * from inside a stream callback.  Every string handed in is copied.
 */
#ifndef STANDIN_PORTAUDIO_H
#define STANDIN_PORTAUDIO_H

#include <portaudio.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Scripting the machine ---------------------------------------------- */

/* One audio device as Pa_GetDeviceInfo will report it. */
typedef struct StandinDevice {
  const char *name;
  const char *hostApiName; /* devices naming the same host API share one */
  int structVersion;       /* PortAudio's own records say 2 */
  int maxInputChannels;
  int maxOutputChannels;
  double defaultLowInputLatency; /* seconds */
  double defaultLowOutputLatency;
  double defaultHighInputLatency;
  double defaultHighOutputLatency;
  double defaultSampleRate;
} StandinDevice;

/* Back to a fresh machine: joins any stream thread, forgets every stream,
 * device, failure, observer, hook and counter, turns threads off, not initialised,
 * version 19.6.0 ("PortAudio V19.6.0-standin").  Call between tests. */
void standin_reset(void);

/* Replaces the device list (count may be 0).  Device i has index i; host
 * APIs get indices in order of first appearance. */
void standin_set_devices(const StandinDevice *devices, int count);

/* The record the stand-in hands out for a device, without counting a call;
 * null outside the list.  Valid until the next standin_set_devices or reset. */
const PaDeviceInfo *standin_device_record(int index);

/* What Pa_GetVersion returns and the versionText of Pa_GetVersionInfo. */
void standin_set_version(int number, const char *text);

/* ---- Failures ----------------------------------------------------------- */

/* The calls a card set-up makes that can fail, by function and direction. */
typedef enum StandinFailPoint {
  STANDIN_FAIL_INITIALIZE,       /* Pa_Initialize returns the error */
  STANDIN_FAIL_GET_DEVICE_COUNT, /* Pa_GetDeviceCount returns it as the count */
  STANDIN_FAIL_OPEN_RECORD,      /* Pa_OpenStream with input parameters */
  STANDIN_FAIL_OPEN_PLAY,        /* Pa_OpenStream with output parameters only */
  STANDIN_FAIL_START_RECORD,     /* Pa_StartStream on a capture stream */
  STANDIN_FAIL_START_PLAY,       /* Pa_StartStream on a playback stream */
  STANDIN_FAIL_POINT_COUNT
} StandinFailPoint;

/* From now on every call at that point fails with `error` (a negative
 * PaError), until it is set back to paNoError or the stand-in is reset.
 * A failing call changes nothing in the stand-in but is counted and, for
 * Pa_OpenStream, recorded. */
void standin_fail(StandinFailPoint point, PaError error);

/* hang != 0: every Pa_Terminate from now on waits for ever, as PortAudio's
 * JACK host API does once its server is gone: in a condition wait nobody
 * signals (a cancellation point), before it counts itself or touches any
 * stream, so its streams stay open and can still be driven.  Not undone by
 * standin_reset, and a wait in progress never ends: one hang per process. */
void standin_hang_terminate(int hang);

/* abort_ != 0: every Pa_Terminate from now on terminates as usual (its
 * streams stopped and closed) and then calls abort(), as PortAudio's does
 * when its JACK host API's jack_deactivate fails under a dead server.  Not
 * undone by standin_reset. */
void standin_abort_terminate(int abort_);

/* ---- Calls -------------------------------------------------------------- */

typedef enum StandinFunction {
  STANDIN_PA_GET_DEVICE_COUNT,
  STANDIN_PA_GET_DEVICE_INFO,
  STANDIN_PA_GET_HOST_API_INFO,
  STANDIN_PA_GET_VERSION,
  STANDIN_PA_GET_VERSION_INFO,
  STANDIN_PA_INITIALIZE,
  STANDIN_PA_IS_FORMAT_SUPPORTED,
  STANDIN_PA_OPEN_STREAM,
  STANDIN_PA_START_STREAM,
  STANDIN_PA_TERMINATE,
  STANDIN_FUNCTION_COUNT
} StandinFunction;

/* Calls of one function since the last reset, failed ones included. */
int standin_calls(StandinFunction function);
/* Calls of all ten functions since the last reset. */
int standin_total_calls(void);
/* Pa_GetDeviceInfo calls for one device index (any int; -1 and indices past
 * the list are counted too, up to index 255). */
int standin_device_info_calls(int index);
/* Successful Pa_Initialize calls not yet balanced by Pa_Terminate: 0 when
 * PortAudio is terminated. */
int standin_initialize_depth(void);

/* ---- Streams ------------------------------------------------------------ */

typedef enum StandinDirection { STANDIN_RECORD, STANDIN_PLAY } StandinDirection;

/* One Pa_OpenStream call, as the stand-in recorded it. */
typedef struct StandinStream {
  PaError openResult; /* what Pa_OpenStream returned */
  PaStream *handle;   /* what it stored; null when it failed */
  StandinDirection direction;
  int hasInputParameters; /* non-null inputParameters, copied below */
  PaStreamParameters inputParameters;
  int hasOutputParameters;
  PaStreamParameters outputParameters;
  double sampleRate;
  unsigned long framesPerBuffer;
  PaStreamFlags streamFlags;
  PaStreamCallback *callback;
  void *userData;
  int started;              /* a Pa_StartStream on it succeeded */
  int terminated;           /* closed by Pa_Terminate */
  int callbackEnded;        /* a callback returned other than paContinue */
  uint64_t framesProcessed; /* frames passed through its callback */
  uint64_t callbacks;       /* callback invocations */
} StandinStream;

/* Runs after every Pa_OpenStream call (failed ones included), on the calling
 * thread, with no lock of the stand-in held: it may call into the library. */
typedef void (*StandinOpenHook)(void *context, StandinDirection direction);
/* Pa_OpenStream calls from now on run `hook` (null: none, the default) with
 * `context`. */
void standin_after_open(StandinOpenHook hook, void *context);

/* Pa_OpenStream calls recorded since the last reset. */
int standin_stream_count(void);
/* Copies record `index` (0 = first call) into *out.  0, or -1 when there is
 * no such record. */
int standin_stream(int index, StandinStream *out);
/* Index of the most recent successfully opened, not yet terminated stream of
 * that direction, or -1. */
int standin_find_stream(StandinDirection direction);

/* ---- Driving callbacks -------------------------------------------------- */

#define STANDIN_FRAME_MASK 0x00FFFFFFu
#define STANDIN_POISON ((int32_t)0x5A5A5A5A)

/* The sample the stand-in captures on `channel` (0..127) at stream frame
 * `frame`: the channel in the top byte, the frame index modulo 2^24 below. */
static inline int32_t standin_signal(int channel, uint64_t frame) {
  return (int32_t)(((uint32_t)channel << 24) | ((uint32_t)frame & STANDIN_FRAME_MASK));
}

/* Runs `blocks` blocks of `frames` frames through the callback of a started,
 * not terminated stream of the right direction, on the calling thread.
 * paNoError; paBadStreamPtr for a bad index or a failed open; paStreamIsStopped
 * when not started, terminated or its callback has ended;
 * paCanNotReadFromAnOutputOnlyStream / paCanNotWriteToAnInputOnlyStream for
 * the wrong direction.  Stops early, with paNoError, when the callback
 * returns other than paContinue. */
PaError standin_run_capture(int stream, int blocks, unsigned long frames);
PaError standin_run_playback(int stream, int blocks, unsigned long frames);

/* The stream's callback gets `flags` (PortAudio's paInputOverflow and the
 * rest) as its statusFlags on the stream's block number `block` (0 = its
 * first callback), driven or threaded; a later call for the same block
 * replaces the flags.  Every other block gets 0.  0, or -1 for a bad stream. */
int standin_inject_flags(int stream, uint64_t block, PaStreamCallbackFlags flags);
/* stalled != 0: the stream's callback is no longer called, as when a card or
 * server stops delivering: its thread keeps its pace without calling it, and
 * driven runs return paStreamIsStopped.  0 resumes.  0, or -1 for a bad
 * stream. */
int standin_stall(int stream, int stalled);

/* Playback streams opened from now on keep the first `frames` frames their
 * callback produced, per channel (0 keeps nothing; the default). */
void standin_keep_playback(unsigned long frames);
/* Frames kept so far for stream `stream`. */
unsigned long standin_played_frames(int stream);
/* Copies up to `maxFrames` kept samples of one channel into `destination`;
 * returns how many were copied (0 for a bad stream or channel). */
unsigned long standin_played(int stream, int channel, int32_t *destination,
                             unsigned long maxFrames);

/* speed 0 (the default): no threads, callbacks run only when driven.
 * speed > 0: each Pa_StartStream from now on starts a thread that runs the
 * stream's callback every framesPerBuffer / sampleRate / speed seconds (256
 * frames when unspecified) until Pa_Terminate or a callback ends it.  1.0 is
 * the card's real block rate; INFINITY runs the blocks back to back, as fast
 * as the callback returns. */
void standin_use_threads(double speed);
/* Stream threads currently running. */
int standin_running_threads(void);

/* Sees every block after its callback returned, threaded or driven: a
 * capture block as the callback was given it, a playback block as the
 * callback left it.  `firstFrame` is the stream frame of the block's first
 * frame.  Runs on the thread that ran the callback, in block order, with the
 * stream's lock held: it must not call the control functions. */
typedef void (*StandinBlockObserver)(void *context, int stream, StandinDirection direction,
                                     const int32_t *block, int channels, unsigned long frames,
                                     uint64_t firstFrame);
/* Streams opened from now on report to `observer` (null: none, the default)
 * with `context`. */
void standin_observe_blocks(StandinBlockObserver observer, void *context);

#ifdef __cplusplus
}
#endif

#endif /* STANDIN_PORTAUDIO_H */
