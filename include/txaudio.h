/*
 * txaudio: channel-by-channel recording and playback on one multichannel
 * sound card, through PortAudio loaded at run time.
 *
 * Calling order: LoadLibrary -> (SetSampleRate) -> Prepare -> transfers ->
 * Finish.  A transfer registers one buffer per port (channel), starts the
 * direction, polls until the ports finish and stops the direction.
 *
 * Threads: every function here is for the host's threads ("host thread"),
 * and none may be called from an audio callback.  Status queries may be
 * called from any host thread at any time ("any thread").  The library's
 * own stream callbacks run on PortAudio's audio threads and share the port
 * tables and flags below with the host; read them through atomic loads if
 * you read them at all, and prefer the status queries.
 *
 * Usable from C11 and C++.  Needs PortAudio's public header (portaudio.h)
 * for the record types of the exported data.
 */
#ifndef TXAUDIO_H
#define TXAUDIO_H

#include <portaudio.h>
#include <stdint.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(TXAUDIO_BUILDING_LIBRARY)
#define TXAUDIO_API __attribute__((visibility("default")))
#else
#define TXAUDIO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: 0 is success, every failure is one of these. */
enum TxResult {
  TxOk = 0,
  ErrBackendInit = -10000,    /* PortAudio failed to initialise */
  ErrDeviceCount = -9996,     /* PortAudio gave an error, not a device count */
  ErrSampleRate = -9994,      /* not one of the five accepted rates */
  ErrOutOfMemory = -9991,     /* allocating a buffer failed */
  ErrStream = -9986,          /* opening or starting a stream failed */
  ErrInvalidArgument = -9971, /* bad buffer, size, port, duration or place */
  ErrPortBusy = -9970,        /* the capture port is still running */
  ErrLoad = -9968,            /* PortAudio missing, incomplete or not loaded */
  ErrAlreadyAllocated = -9967 /* the port already has a library-owned buffer */
};

/* Ports per direction; valid port indices are 0..PortCount-1. */
enum { PortCount = 32 };

/* One channel of one direction.  finished == 0 means the callbacks move
 * samples through buffer[position..length). */
typedef struct PortRecord {
  int32_t *buffer;  /* host's (or library-owned) samples; null when detached */
  int32_t position; /* next sample to write (capture) or read (playback) */
  int32_t length;   /* capacity of buffer, in samples */
  bool finished;    /* 0 active, 1 not active */
} PortRecord;

/* One direction's table. */
typedef struct PortTotal {
  int32_t count; /* the card's channel count: interleave stride of a block */
  PortRecord ports[PortCount];
} PortTotal;

/* ---- Backend binding ---------------------------------------------------- */

/* Loads "libportaudio.so" from this library's own directory and binds the
 * ten entry points below.  0 or ErrLoad.  Host thread, before Prepare. */
TXAUDIO_API int32_t LoadLibrary(void);
/* Do nothing; kept for hosts that call them. */
TXAUDIO_API void test(void);
TXAUDIO_API void FunSoPath(void);

/* The backend entry table, null until LoadLibrary binds it. */
TXAUDIO_API extern PaError (*TX_Pa_GetDeviceCount)(void);
TXAUDIO_API extern const PaDeviceInfo *(*TX_Pa_GetDeviceInfo)(PaDeviceIndex);
TXAUDIO_API extern const PaHostApiInfo *(*TX_Pa_GetHostApiInfo)(PaHostApiIndex);
TXAUDIO_API extern int (*TX_Pa_GetVersion)(void);
TXAUDIO_API extern const PaVersionInfo *(*TX_Pa_GetVersionInfo)(void);
TXAUDIO_API extern PaError (*TX_Pa_Initialize)(void);
TXAUDIO_API extern PaError (*TX_Pa_IsFormatSupported)(const PaStreamParameters *,
                                                      const PaStreamParameters *, double);
TXAUDIO_API extern PaError (*TX_Pa_OpenStream)(PaStream **, const PaStreamParameters *,
                                               const PaStreamParameters *, double, unsigned long,
                                               PaStreamFlags, PaStreamCallback *, void *);
TXAUDIO_API extern PaError (*TX_Pa_StartStream)(PaStream *);
TXAUDIO_API extern PaError (*TX_Pa_Terminate)(void);

/* ---- Sample rate -------------------------------------------------------- */

/* 44100, 48000, 88200, 96000 or 192000 exactly; else ErrSampleRate and the
 * rate is kept.  Reaches the card at the next Prepare.  Host thread. */
TXAUDIO_API int32_t SetSampleRate(double rate);
/* The current rate; any thread. */
TXAUDIO_API double GetCurrentSampleRate(void);
TXAUDIO_API int32_t GetCurrentSampleRateInt(void);

/* ---- Card set-up and tear-down ------------------------------------------ */

/* Starts PortAudio, finds the card, opens and starts both streams.  0 also
 * when no card is found (nothing is opened then).  Host thread. */
TXAUDIO_API int32_t Prepare(void);
/* Shuts PortAudio down, detaches every port, frees library-owned buffers.
 * Always 0.  Host thread. */
TXAUDIO_API int32_t Finish(void);
/* Do nothing and return 0. */
TXAUDIO_API int32_t Initialize(void);
TXAUDIO_API int32_t IsTxcardInsert(void);
/* The card's channel counts; 0 without a card session.  Any thread. */
TXAUDIO_API int64_t GetInputChannelCount(void);
TXAUDIO_API int64_t GetOutputChannelCount(void);

/* ---- Ports -------------------------------------------------------------- */

/* Attach buffer (size bytes, whole samples only) to a port and arm it at
 * position 0; a capture buffer is cleared first.  0 or ErrInvalidArgument.
 * The buffer stays the host's and must live until the direction is stopped,
 * the port is registered again or Finish is called.  Host thread. */
TXAUDIO_API int32_t SetCaptureBuffer(int32_t *buffer, int32_t size, int32_t port);
TXAUDIO_API int32_t SetPlayBuffer(int32_t *buffer, int32_t size, int32_t port);
/* Let the callbacks move samples through the armed ports.  Host thread. */
TXAUDIO_API void StartCapture(void);
TXAUDIO_API void StartPlayback(void);
/* Stop the direction and detach all its ports.  Once it returns no callback
 * touches a detached buffer any more: the host may free it.  Host thread. */
TXAUDIO_API void StopCapture(void);
TXAUDIO_API void StopPlayback(void);
/* Status queries: true while the port (any served port; any port with the
 * direction started) is active.  Any thread. */
TXAUDIO_API bool IsPortCaptureRunning(int32_t port);
TXAUDIO_API bool IsPortPlaybackRunning(int32_t port);
TXAUDIO_API bool IsCaptureRunning(void);
TXAUDIO_API bool IsPlaybackRunning(void);
TXAUDIO_API bool InnerIsCaptureRunning(void);
TXAUDIO_API bool InnerIsPlaybackRunning(void);

/* ---- Library-owned capture buffers -------------------------------------- */

/* Allocate seconds (0.1..100) of samples at the current rate, register them
 * on capture port `port`, and store the block and its sample count in
 * *buffer and *samples.  Host thread. */
TXAUDIO_API int32_t SetCaptureBufferInDll(int32_t port, int32_t **buffer, int32_t *samples,
                                          float seconds);
/* Free the port's library-owned block; ErrPortBusy while the port runs.
 * Host thread. */
TXAUDIO_API int32_t ReleaseCaptureBufferInDll(int32_t port);

/* ---- Exported state (read-only for hosts) ------------------------------- */

TXAUDIO_API extern PortTotal inputPortTotal;  /* capture ports */
TXAUDIO_API extern PortTotal outputPortTotal; /* playback ports */
TXAUDIO_API extern bool isCaptureRunning;
TXAUDIO_API extern bool isPlaybackRunning;
TXAUDIO_API extern int32_t maxInputChannels;
TXAUDIO_API extern int32_t maxOutputChannels;
TXAUDIO_API extern int32_t *pBufferInDll[PortCount];
TXAUDIO_API extern double sampleRate;
TXAUDIO_API extern int32_t numDevices;
TXAUDIO_API extern int32_t idTavrixCard;
TXAUDIO_API extern const PaDeviceInfo *deviceInfo;
TXAUDIO_API extern PaStreamParameters inputParameters;
TXAUDIO_API extern PaStreamParameters outputParameters;
TXAUDIO_API extern PaStream *streamRecord;
TXAUDIO_API extern PaStream *streamPlay;

/* ==== Extensions: additions to the interface above ====================== */

/* Stream health and frame clocks.  Each direction's callback counts its
 * blocks, its frames and PortAudio's status flags, and keeps for every port
 * the frames its latest transfer covered and how that transfer ended.
 *
 * Frame clock: each direction counts frames from the first callback after
 * Prepare (frame 0).  A transfer moves sample k of the port's buffer at
 * frame firstFrame + k of its direction (captured then, or played then).
 * The two directions count separately; with one period for both, as on
 * JACK or ALSA, they advance together, so the difference of their frame
 * counts read close together relates a capture frame to a playback frame.
 *
 * Lifetime: Prepare sets the counters to 0 and every port whose transfer it
 * does not end to TxPortIdle; the ports whose transfers it ends read
 * TxPortFinished, with frames of the earlier session's clock, until armed
 * again.  Finish keeps everything for reading afterwards.
 *
 * Stalls: a stream that is open but whose frame count has not moved for
 * more than two block periods (2 x 512 frames at the rate the stream opened
 * with: 23 ms at 44100 Hz, 5 ms at 192000 Hz) plus 200 ms reads
 * TxStreamStalled.  The callbacks read no clock: the queries below remember
 * the count they last saw and when they first saw it, and Prepare sets that
 * baseline when the stream starts.  A host that wants to notice a stall
 * therefore calls GetStreamHealth or IsStreamStalled now and then (every
 * 50-100 ms is plenty): a query that finds the count moved since the query
 * before restarts the measure, so a stall shows at the first query made
 * more than the threshold after the last query that saw the count move.
 *
 * Coherence: every counter is a lock-free 64-bit atomic, and a query copies
 * them inside a sequence check (a seqlock: the writer marks an update in
 * progress, the reader retries a copy that overlapped one), so the values of
 * one result belong to the same moment, on ARM64 as on x86-64.
 *
 * Threads: any host thread, any time, concurrently with each other and with
 * the callbacks; never from an audio callback.  No query takes a lock; a
 * copy that overlapped a callback's update is retried, which costs
 * microseconds.  Should an audio thread stop in the middle of an update, a
 * query gives up retrying after 100 ms and returns the values as they are. */

enum TxDirection { TxCapture = 0, TxPlayback = 1 };

/* Why a port's latest transfer ended. */
enum TxPortEnd {
  TxPortIdle = 0,      /* never armed since Prepare */
  TxPortActive = 1,    /* armed; the callbacks move its samples */
  TxPortCompleted = 2, /* buffer filled (capture) or played out (playback) */
  TxPortStopped = 3,   /* StopCapture/StopPlayback, or the port registered again */
  TxPortFinished = 4,  /* Finish, or a new Prepare, ended it */
  TxPortLost = 5       /* the stream stopped delivering (card or server gone) */
};

/* Stream state of one direction. */
enum TxStreamState {
  TxStreamClosed = 0,  /* no stream (before Prepare, after Finish, no card) */
  TxStreamRunning = 1, /* callbacks arrive */
  TxStreamStalled = 2, /* no callback for longer than two block periods plus a margin */
  TxStreamLost = 3     /* given up on: teardown found the stream dead (until the next Prepare) */
};

typedef struct TxStreamHealth {
  uint32_t size;              /* in: sizeof as the caller knows it; out: bytes filled */
  int32_t state;              /* enum TxStreamState */
  uint64_t blocks;            /* callbacks of this direction since Prepare */
  uint64_t frames;            /* frames in those callbacks: the direction's frame clock */
  uint64_t inputOverflows;    /* capture: blocks flagged paInputOverflow */
  uint64_t inputUnderflows;   /* capture: paInputUnderflow */
  uint64_t outputUnderflows;  /* playback: paOutputUnderflow */
  uint64_t outputOverflows;   /* playback: paOutputOverflow */
  uint64_t primingOutputs;    /* playback: paPrimingOutput */
  uint64_t stallMicroseconds; /* frame clock still for this long as queries saw it; 0 if closed */
} TxStreamHealth;

typedef struct TxPortClock {
  uint32_t size;      /* in/out, as above */
  int32_t end;        /* enum TxPortEnd */
  int64_t firstFrame; /* frame of the transfer's first sample; -1 before one moved */
  int64_t endFrame;   /* one past its last sample once it ended; -1 while active/none */
  int64_t samples;    /* samples moved by this transfer so far */
} TxPortClock;

/* Coherent snapshot of a direction's health (TxCapture or TxPlayback).
 * Set health->size first; the library fills the whole fields that fit in it
 * and stores the bytes it filled there.  0, or ErrInvalidArgument for a bad
 * direction, a null or misaligned pointer, or size < 8.  Counts a block
 * whatever the ports do: the stream runs from Prepare to Finish.  Also
 * feeds the stall watch.  Any host thread; never blocks. */
TXAUDIO_API int32_t GetStreamHealth(int32_t direction, TxStreamHealth *health);
/* A port's frame clock and end state, coherent as a whole; clock->size as
 * above.  0, or ErrInvalidArgument (bad direction, port outside 0..31, null
 * or misaligned pointer, size < 8).  Any host thread; never blocks. */
TXAUDIO_API int32_t GetPortClock(int32_t direction, int32_t port, TxPortClock *clock);
/* True while a direction's stream is open but its callbacks stopped arriving
 * (no frame for more than two block periods plus 200 ms); false for a bad
 * direction, a closed or lost stream.  Any host thread; never blocks. */
TXAUDIO_API bool IsStreamStalled(int32_t direction);

/* ---- Load errors -------------------------------------------------------- */

/* Why the last LoadLibrary failed, as one line of text without a line feed:
 * the dynamic loader's reason when PortAudio could not be opened (it names
 * the file), the reason it was refused when someone other than root or this
 * process's user could have replaced it, or the function it lacks.  "" when
 * the last LoadLibrary succeeded or none was called.
 *
 * Any host thread; never blocks, never fails.  The text is the library's and
 * stays valid until the next LoadLibrary, which rewrites it in place: do not
 * read it while another thread is in LoadLibrary.  LoadLibrary still prints
 * only "dlopen failed" on standard output when opening fails. */
TXAUDIO_API const char *GetLastLoadError(void);

#ifdef __cplusplus
}
#endif

#endif /* TXAUDIO_H */
