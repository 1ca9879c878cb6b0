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

#ifdef __cplusplus
}
#endif

#endif /* TXAUDIO_H */
