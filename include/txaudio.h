/**
 * @file txaudio.h
 * @brief Channel-by-channel recording and playback on one multichannel sound
 * card, through PortAudio loaded at run time.
 *
 * Calling order: LoadLibrary() -> SetSampleRate() (optional) -> Prepare() ->
 * any number of transfers -> Finish().  A transfer registers one buffer per
 * port (a channel of one direction), starts the direction, polls until its
 * ports finish, and stops the direction.  Prepare() starts both streams and
 * they run until Finish(); a transfer never opens or closes a stream.
 *
 * Threads.  The library has no thread of its own.  PortAudio runs one
 * callback thread per stream; the library's two callbacks share the port
 * tables and running flags below with the host, without locks.  Each
 * function says which of these applies:
 *  - **Any thread**: lock-free and wait-free; may be called from any thread
 *    at any time, concurrently with anything, even from a real-time thread.
 *  - **Host thread**: any of the host's ordinary threads, concurrently with
 *    other calls; may block for the time stated.  Never from an audio
 *    callback (a PortAudio or JACK callback of the host's own): the call may
 *    wait for a callback, and Prepare()/Finish() stop PortAudio's threads.
 *
 * Locks the host may meet: LoadLibrary(), Prepare() and Finish() take turns;
 * registration, stop and release of one direction take turns with each other
 * and with Prepare()/Finish().  Give each port one owner thread: two threads
 * registering the same port cannot tell whose transfer ran.
 *
 * Results: 0 is success, every failure is a negative ::TxResult.  No call
 * throws.  Progress and error messages go to standard output.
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

/** Marks the library's exported symbols; empty for hosts. */
#if defined(TXAUDIO_BUILDING_LIBRARY)
#define TXAUDIO_API __attribute__((visibility("default")))
#else
#define TXAUDIO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Result codes: 0 is success, every failure is one of these. */
enum TxResult {
  TxOk = 0,                   /**< success */
  ErrBackendInit = -10000,    /**< PortAudio failed to initialise */
  ErrDeviceCount = -9996,     /**< PortAudio gave an error, not a device count */
  ErrSampleRate = -9994,      /**< not one of the five accepted rates */
  ErrOutOfMemory = -9991,     /**< allocating a buffer failed */
  ErrStream = -9986,          /**< opening or starting a stream failed */
  ErrInvalidArgument = -9971, /**< bad buffer, size, port, duration or place */
  ErrPortBusy = -9970,        /**< the capture port is still running */
  ErrLoad = -9968,            /**< PortAudio missing, incomplete or not loaded */
  ErrAlreadyAllocated = -9967 /**< the port already has a library-owned buffer */
};

/** Ports per direction. */
enum {
  PortCount = 32 /**< valid port indices are 0..PortCount-1 */
};

/**
 * One port: one channel of one direction.  While @c finished is 0 the
 * direction's callback moves samples through buffer[position..length).
 * Shared with the callbacks: see ::inputPortTotal before reading one.
 */
typedef struct PortRecord {
  int32_t *buffer;  /**< host's (or library-owned) samples; null when detached */
  int32_t position; /**< next sample to write (capture) or read (playback) */
  int32_t length;   /**< capacity of buffer, in samples */
  bool finished;    /**< 0 active (armed), 1 not active */
} PortRecord;

/** One direction's table of ports. */
typedef struct PortTotal {
  int32_t count;               /**< card's channel count: ports served, block stride */
  PortRecord ports[PortCount]; /**< port i is channel i of the card */
} PortTotal;

/* ---- Backend binding ---------------------------------------------------- */

/**
 * Loads "libportaudio.so" from the directory this library was loaded from
 * and binds the ten TX_Pa_ entry points, in their order below.  The
 * directory is fixed, as an absolute path, when the host loads this library:
 * a later chdir() does not move it.  A file that a user other than root or
 * this process's own could have replaced (the file, or a directory on its
 * path) is refused, not loaded.
 *
 * Host thread.  Blocks while a Prepare() or Finish() runs on another thread,
 * then for as long as checking the path and opening PortAudio take.
 *
 * First sets every TX_Pa_ pointer to null, then prints the path it opens.
 * PortAudio is never unloaded; a second call binds the table again.  A card
 * session that is running keeps working and is ended by Finish() as usual.
 *
 * @return 0 when all ten are bound; ErrLoad when the library's own file
 *         cannot be found, the file is refused ("refusing to load ..."),
 *         PortAudio cannot be opened ("dlopen failed") or lacks a function
 *         ("TX_Pa_<name> load error."): the table is then empty or partly
 *         filled, Prepare() refuses to run, and GetLastLoadError() says why.
 */
TXAUDIO_API int32_t LoadLibrary(void);
/** Does nothing; kept for hosts that call it.  Any thread. */
TXAUDIO_API void test(void);
/** Does nothing; kept for hosts that call it.  Any thread. */
TXAUDIO_API void FunSoPath(void);

/**
 * @name Backend entry table
 * PortAudio's functions as LoadLibrary() bound them, each typed from
 * PortAudio's own prototype.  Null at load and from the start of each
 * LoadLibrary(); all ten set when it returns 0, some when it fails.
 *
 * Written only by LoadLibrary(), with plain stores.  A host may read and call
 * them on the thread that called LoadLibrary() (or one ordered after it) while
 * no other LoadLibrary() runs.  PortAudio's rules apply: the device queries
 * need the session Prepare() started.  Never call TX_Pa_Terminate,
 * TX_Pa_Initialize, TX_Pa_OpenStream or TX_Pa_StartStream during a card
 * session: the library's session would no longer match PortAudio's.
 * @{
 */
/** Pa_GetDeviceCount(). */
TXAUDIO_API extern PaError (*TX_Pa_GetDeviceCount)(void);
/** Pa_GetDeviceInfo(). */
TXAUDIO_API extern const PaDeviceInfo *(*TX_Pa_GetDeviceInfo)(PaDeviceIndex);
/** Pa_GetHostApiInfo(). */
TXAUDIO_API extern const PaHostApiInfo *(*TX_Pa_GetHostApiInfo)(PaHostApiIndex);
/** Pa_GetVersion(). */
TXAUDIO_API extern int (*TX_Pa_GetVersion)(void);
/** Pa_GetVersionInfo(). */
TXAUDIO_API extern const PaVersionInfo *(*TX_Pa_GetVersionInfo)(void);
/** Pa_Initialize(). */
TXAUDIO_API extern PaError (*TX_Pa_Initialize)(void);
/** Pa_IsFormatSupported(): bound and required, never called by the library. */
TXAUDIO_API extern PaError (*TX_Pa_IsFormatSupported)(const PaStreamParameters *,
                                                      const PaStreamParameters *, double);
/** Pa_OpenStream(). */
TXAUDIO_API extern PaError (*TX_Pa_OpenStream)(PaStream **, const PaStreamParameters *,
                                               const PaStreamParameters *, double, unsigned long,
                                               PaStreamFlags, PaStreamCallback *, void *);
/** Pa_StartStream(). */
TXAUDIO_API extern PaError (*TX_Pa_StartStream)(PaStream *);
/** Pa_Terminate(). */
TXAUDIO_API extern PaError (*TX_Pa_Terminate)(void);
/** @} */

/* ---- Sample rate -------------------------------------------------------- */

/**
 * Chooses the rate of the next Prepare() and of library-owned buffers.
 *
 * Any thread; never blocks.  Running streams keep the rate they were opened
 * with; SetCaptureBufferInDll() sizes by the new rate at once.
 *
 * @param rate exactly 44100, 48000, 88200, 96000 or 192000 (frames/s).
 * @return 0 and ::sampleRate set; ErrSampleRate for any other value (NaN
 *         included), ::sampleRate kept.
 */
TXAUDIO_API int32_t SetSampleRate(double rate);
/** The current ::sampleRate (44100 at load).  Any thread. */
TXAUDIO_API double GetCurrentSampleRate(void);
/** The current ::sampleRate truncated to an integer.  Any thread. */
TXAUDIO_API int32_t GetCurrentSampleRateInt(void);

/* ---- Card set-up and tear-down ------------------------------------------ */

/**
 * Starts a card session: initialises PortAudio, finds the card (the first
 * device whose name contains "VODevar", else "TX4820"), and opens and starts
 * a capture and a playback stream on it: all its channels, 32-bit samples,
 * 512 frames per block, at GetCurrentSampleRate().
 *
 * Host thread.  Blocks while LoadLibrary(), Finish() or another Prepare()
 * runs, then for ending an earlier session (as Finish(): 3.5 s at most), then
 * for as long as PortAudio takes to initialise, list the devices and open
 * both streams (PortAudio's time, not bounded by the library).
 *
 * Ends a session that was never finished first, as Finish() does, but keeps
 * library-owned blocks.  When it finds the card it sets the channel counts,
 * clears both running flags and detaches every port of both directions:
 * buffers registered before Prepare() are dropped; register after it.
 * Writes ::numDevices, ::deviceInfo, ::idTavrixCard, ::inputParameters,
 * ::outputParameters, ::streamRecord, ::streamPlay.  Prints its progress.
 *
 * @return 0 with both streams running, or 0 when no card was found (nothing
 *         opened; GetInputChannelCount() and GetOutputChannelCount() are 0);
 *         ErrLoad when LoadLibrary() has not succeeded (PortAudio untouched);
 *         ErrBackendInit when Pa_Initialize fails, or for good once PortAudio
 *         was given up (see Finish()); ErrDeviceCount when the
 *         device count is negative; ErrStream when a stream cannot be opened
 *         or started: what was started (say the capture stream) runs on until
 *         Finish() or the next Prepare().  After every failure but ErrLoad,
 *         call Finish() (or Prepare() again) to end the session.
 */
TXAUDIO_API int32_t Prepare(void);
/**
 * Ends the card session: terminates PortAudio (closing both streams; no
 * callback runs once it returns), sets the channel counts to 0, clears both
 * running flags, detaches every port and frees every library-owned block.
 *
 * Host thread.  Blocks while LoadLibrary() or Prepare() runs, then for as long
 * as PortAudio takes to stop its streams (tens of milliseconds), 3.5 s at
 * most: a PortAudio that has not stopped in 3 s (its card or sound server
 * vanished) is given up for the rest of the process.  Its streams stay open
 * but their callbacks never touch a port again; both directions then read
 * ::TxStreamLost, their transfers ::TxPortLost, and every later Prepare()
 * refuses with ErrBackendInit: restart the program.
 * Safe without a session, and twice.  Once it returns every host buffer is
 * the host's again and every pointer SetCaptureBufferInDll() gave is invalid.
 * ::deviceInfo, ::streamRecord and ::streamPlay then point at PortAudio
 * objects that no longer exist.
 *
 * @return 0, always.
 */
TXAUDIO_API int32_t Finish(void);
/** Does nothing.  Any thread.  @return 0. */
TXAUDIO_API int32_t Initialize(void);
/** Does nothing; it does not look for the card.  Any thread.  @return 0. */
TXAUDIO_API int32_t IsTxcardInsert(void);
/**
 * The card's input channel count (::maxInputChannels): set by a Prepare()
 * that found the card, 0 at load, after Finish() and while no session has
 * found it.  Capture ports 0..count-1 are served.  Any thread.
 */
TXAUDIO_API int64_t GetInputChannelCount(void);
/** The playback twin of GetInputChannelCount() (::maxOutputChannels). */
TXAUDIO_API int64_t GetOutputChannelCount(void);

/* ---- Ports -------------------------------------------------------------- */

/**
 * Attaches a capture buffer to a port, clears it and arms the port at
 * position 0, in that order.  Does not look at the running flag: while
 * capture runs the port takes samples from the next block on.
 *
 * Host thread.  Blocks while another registration, stop or release of
 * capture runs (SetCaptureBufferInDll() allocates meanwhile), then, if the
 * port is active, until the callback in progress returns: at most one
 * callback's time (microseconds), given up after about 1 s.  Then clears
 * the buffer.
 *
 * The port's earlier buffer, if any, is the host's again on return.  This
 * one stays attached until StopCapture() (of started capture), the next
 * registration of the port, Finish() or a Prepare() that detaches ports
 * returns, or a status query reads the port finished by the callback: keep
 * it alive until then.  A port at or above the card's channel count is
 * accepted but never served.
 *
 * @param buffer 4-byte aligned, not null.
 * @param size   bytes; whole samples only (size / 4, a remainder is ignored).
 * @param port   0..PortCount-1.
 * @return 0; ErrInvalidArgument, changing nothing, for a null or misaligned
 *         buffer, less than one whole sample, or a port outside 0..31.
 */
TXAUDIO_API int32_t SetCaptureBuffer(int32_t *buffer, int32_t size, int32_t port);
/**
 * The playback twin of SetCaptureBuffer(): the buffer is not cleared, and is
 * played from position 0.  Fill it before registering it, and do not write
 * it while it is attached.  The callback reads it; silence follows its end.
 */
TXAUDIO_API int32_t SetPlayBuffer(int32_t *buffer, int32_t size, int32_t port);
/**
 * Sets ::isCaptureRunning: from the next block on the callback moves samples
 * into every armed port below the channel count.  Nothing else changes.
 * Any thread; never blocks.  Prepare() clears the flag: start after it.
 */
TXAUDIO_API void StartCapture(void);
/** The playback twin of StartCapture() (::isPlaybackRunning).  Any thread. */
TXAUDIO_API void StartPlayback(void);
/**
 * If capture is started: clears ::isCaptureRunning and detaches all 32
 * capture ports (buffer null, finished 1; position and length kept), then
 * waits until no callback can still use a detached buffer.  Once it returns
 * the host may free or unmap every buffer it had registered on capture.
 * Library-owned blocks stay allocated (ReleaseCaptureBufferInDll()).
 *
 * If capture is not started it changes nothing: armed ports stay armed and
 * their buffers attached.
 *
 * Host thread.  Blocks while another registration, stop or release of
 * capture runs, then until the callback in progress returns: at most one
 * callback's time (3 to 12 us for 32 ports on x86-64), given up after
 * about 1 s.
 */
TXAUDIO_API void StopCapture(void);
/** The playback twin of StopCapture(): host thread, same waits. */
TXAUDIO_API void StopPlayback(void);
/**
 * True while capture port @p port is active: its @c finished is 0.
 * Consults only that port's record, not the running flag or the channel
 * count.  Active from registration until the callback fills the buffer (the
 * block that fills it), or a stop, Prepare() or Finish() detaches it.  An
 * armed port that no callback serves (capture not started, or the port at or
 * above the channel count) reads as running; so does every port before the
 * first Prepare() (the tables start zeroed).
 *
 * Any thread; never blocks.  An acquire load: once it reads false because the
 * callback filled the port, every captured sample is visible to the caller.
 *
 * @return false also for a port outside 0..31.
 */
TXAUDIO_API bool IsPortCaptureRunning(int32_t port);
/**
 * The playback twin of IsPortCaptureRunning(), on ::outputPortTotal.  A
 * playback port ends when a block needs more samples than remain: when the
 * buffer ends exactly at a block's end, one more block of silence passes on
 * that channel first.  Once it reads false by the callback, the callback no
 * longer reads the buffer.  Any thread.
 */
TXAUDIO_API bool IsPortPlaybackRunning(int32_t port);
/**
 * True if some capture port below the channel count is active: consults
 * ::maxInputChannels (at most 32) and those ports' @c finished, not the
 * running flag.  False while the channel count is 0 (no card session).
 * Ports at or above the count are not consulted.  Any thread.
 */
TXAUDIO_API bool IsCaptureRunning(void);
/** The playback twin of IsCaptureRunning() (::maxOutputChannels). */
TXAUDIO_API bool IsPlaybackRunning(void);
/**
 * True if ::isCaptureRunning is set and some of all 32 capture ports is
 * active; ignores the channel count.  False whenever capture is not started,
 * even with armed ports.  Any thread.
 */
TXAUDIO_API bool InnerIsCaptureRunning(void);
/** The playback twin of InnerIsCaptureRunning() (::isPlaybackRunning). */
TXAUDIO_API bool InnerIsPlaybackRunning(void);

/* ---- Library-owned capture buffers -------------------------------------- */

/**
 * Allocates @p seconds of samples at GetCurrentSampleRate(), records the
 * block in ::pBufferInDll, and registers it on capture port @p port as
 * SetCaptureBuffer() does (cleared, armed).  The block stays the library's:
 * read it, never free it; it is valid until ReleaseCaptureBufferInDll() or
 * Finish().
 *
 * Host thread.  Blocks as SetCaptureBuffer() does, plus allocating and
 * clearing the block (measured 38 ms for the largest, 100 s at 192000 Hz).
 *
 * @param port    0..PortCount-1.
 * @param buffer  where to store the block's address; not null, aligned.
 * @param samples where to store its sample count (int(rate) * seconds,
 *                truncated); not null, aligned.
 * @param seconds 0.1 to 100, both accepted.
 * @return 0; ErrInvalidArgument (nothing allocated) for a bad port, place or
 *         duration; ErrAlreadyAllocated when the port holds a block not yet
 *         released (it stays as it was); ErrOutOfMemory, with *buffer set
 *         to null and *samples untouched.
 */
TXAUDIO_API int32_t SetCaptureBufferInDll(int32_t port, int32_t **buffer, int32_t *samples,
                                          float seconds);
/**
 * Frees the port's library-owned block, sets its ::pBufferInDll entry to
 * null and detaches the port if it still points at the block.
 *
 * Host thread.  Blocks while another registration, stop or release of
 * capture runs.
 *
 * @return 0, also when the port owns nothing; ErrInvalidArgument for a port
 *         outside 0..31; ErrPortBusy, freeing nothing, while the port is
 *         active (IsPortCaptureRunning()): stop capture or let it fill first.
 */
TXAUDIO_API int32_t ReleaseCaptureBufferInDll(int32_t port);

/* ---- Exported state (read-only for hosts) ------------------------------- */

/**
 * @name Exported state
 * The library's own state, exported for hosts that inspect it.  Never write
 * it.  Fields the callbacks share are read safely only with atomic loads
 * (C: __atomic_load_n(&field, __ATOMIC_ACQUIRE); C++: std::atomic_ref); the
 * functions above read them so, and are the better way.
 * @{
 */
/**
 * Capture port table, user data of the capture callback.  @c count: written
 * by Prepare() when it finds the card.  Records: written by registration,
 * stop, release, Prepare() and Finish() on host threads, and by the callback
 * (@c position, then @c finished = 1, both release stores).  To read a
 * record: load @c finished with acquire, then @c position; the samples below
 * that position are then visible.
 */
TXAUDIO_API extern PortTotal inputPortTotal;
/** Playback port table, user data of the playback callback; as ::inputPortTotal. */
TXAUDIO_API extern PortTotal outputPortTotal;
/**
 * Capture running flag: set by StartCapture(), cleared by StopCapture(),
 * Prepare() and Finish() (sequentially consistent stores); read by the
 * capture callback on every block.  Read it with an atomic load.
 */
TXAUDIO_API extern bool isCaptureRunning;
/** Playback running flag; as ::isCaptureRunning, for playback. */
TXAUDIO_API extern bool isPlaybackRunning;
/** Card input channels: written by Prepare() and Finish(); read it with
 *  GetInputChannelCount(). */
TXAUDIO_API extern int32_t maxInputChannels;
/** Card output channels: as ::maxInputChannels; GetOutputChannelCount(). */
TXAUDIO_API extern int32_t maxOutputChannels;
/**
 * Library-owned capture block per port, null when none.  Written by
 * SetCaptureBufferInDll(), ReleaseCaptureBufferInDll() and Finish() on host
 * threads, never by a callback.  Read an entry on the thread that allocates
 * and releases that port's block (or one ordered after it).
 */
TXAUDIO_API extern int32_t *pBufferInDll[PortCount];
/** Rate for the next Prepare(), 44100 at load: written by SetSampleRate();
 *  read it with GetCurrentSampleRate(). */
TXAUDIO_API extern double sampleRate;
/** @} */

/**
 * @name Card session records
 * Written by Prepare() alone, with plain stores, and kept after Finish().
 * Read them on the thread that called Prepare() (or one ordered after it)
 * while no other Prepare() runs.
 * @{
 */
/** The device count PortAudio gave, negative on its error. */
TXAUDIO_API extern int32_t numDevices;
/** PortAudio device index of the card found (kept when none is found). */
TXAUDIO_API extern int32_t idTavrixCard;
/** PortAudio's record of the last device Prepare() examined; PortAudio frees
 *  it at Finish() or the next Prepare(). */
TXAUDIO_API extern const PaDeviceInfo *deviceInfo;
/** Parameters the capture stream was opened with. */
TXAUDIO_API extern PaStreamParameters inputParameters;
/** Parameters the playback stream was opened with. */
TXAUDIO_API extern PaStreamParameters outputParameters;
/** The capture stream; closed (dangling) after Finish(). */
TXAUDIO_API extern PaStream *streamRecord;
/** The playback stream; closed (dangling) after Finish(). */
TXAUDIO_API extern PaStream *streamPlay;
/** @} */

/* ==== Extensions: additions to the interface above ====================== */

/**
 * @defgroup extensions Extensions
 * Additions to the interface above; nothing above changes because of them.
 *
 * **Stream health and frame clocks.**  Each direction's callback counts its
 * blocks, its frames and PortAudio's status flags, and keeps for every port
 * the frames its latest transfer covered and how that transfer ended.
 *
 * Frame clock: each direction counts frames from the first callback after
 * Prepare() (frame 0).  A transfer moves sample k of the port's buffer at
 * frame firstFrame + k of its direction (captured then, or played then).
 * The two directions count separately; with one period for both, as on JACK
 * or ALSA, they advance together, so the difference of their frame counts
 * read close together relates a capture frame to a playback frame.
 *
 * Lifetime: Prepare() sets the counters to 0 and every port whose transfer
 * it does not end to ::TxPortIdle; the ports whose transfers it ends read
 * ::TxPortFinished, with frames of the earlier session's clock, until armed
 * again.  Finish() keeps everything for reading afterwards.
 *
 * Stalls: an open stream whose frame count has not moved for more than two
 * block periods (2 x 512 frames at the rate it opened with: 23 ms at
 * 44100 Hz, 5 ms at 192000 Hz) plus 200 ms is stalled.  The callbacks read
 * no clock: GetStreamHealth() and IsStreamStalled() remember the count they
 * last saw and when they first saw it (Prepare() sets that baseline as the
 * stream starts).  Call one of them now and then (every 50-100 ms is
 * plenty): a stall shows at the first query made more than the threshold
 * after the last query that saw the count move.
 *
 * Coherence: each result is one moment's values, on ARM64 as on x86-64.
 * The callback writes its counters and its active ports' clocks in one
 * window per block, the host a port's clock only while no callback can touch
 * the port; a query copies lock-free 64-bit atomics and retries a copy that
 * overlapped a window (a seqlock).
 * @{
 */

/** Direction argument of the health queries. */
enum TxDirection {
  TxCapture = 0, /**< the capture stream and ports (::inputPortTotal) */
  TxPlayback = 1 /**< the playback stream and ports (::outputPortTotal) */
};

/** How a port's latest transfer ended (TxPortClock::end). */
enum TxPortEnd {
  TxPortIdle = 0,      /**< never armed since Prepare() */
  TxPortActive = 1,    /**< armed; the callbacks move its samples (if served) */
  TxPortCompleted = 2, /**< buffer filled (capture) or played out (playback) */
  TxPortStopped = 3,   /**< StopCapture()/StopPlayback(), or the port registered again */
  TxPortFinished = 4,  /**< Finish(), or a new Prepare(), ended it */
  TxPortLost = 5       /**< the stream stopped delivering (card or server gone) */
};

/** Stream state of one direction (TxStreamHealth::state). */
enum TxStreamState {
  TxStreamClosed = 0,  /**< no stream: before Prepare(), after Finish(), no card */
  TxStreamRunning = 1, /**< callbacks arrive */
  TxStreamStalled = 2, /**< open, but no frame for two block periods plus 200 ms */
  TxStreamLost = 3     /**< given up on: teardown found it dead (until the next Prepare()) */
};

/** One direction's counters, as GetStreamHealth() copies them. */
typedef struct TxStreamHealth {
  uint32_t size;              /**< in: sizeof as the caller knows it; out: bytes filled */
  int32_t state;              /**< enum TxStreamState */
  uint64_t blocks;            /**< callbacks of this direction since Prepare() */
  uint64_t frames;            /**< frames in those callbacks: the direction's frame clock */
  uint64_t inputOverflows;    /**< capture: blocks flagged paInputOverflow */
  uint64_t inputUnderflows;   /**< capture: blocks flagged paInputUnderflow */
  uint64_t outputUnderflows;  /**< playback: blocks flagged paOutputUnderflow */
  uint64_t outputOverflows;   /**< playback: blocks flagged paOutputOverflow */
  uint64_t primingOutputs;    /**< playback: blocks flagged paPrimingOutput */
  uint64_t stallMicroseconds; /**< frame clock still this long as queries saw it; 0 if not open */
} TxStreamHealth;

/** One port's latest transfer, as GetPortClock() copies it. */
typedef struct TxPortClock {
  uint32_t size;      /**< in/out, as TxStreamHealth::size */
  int32_t end;        /**< enum TxPortEnd */
  int64_t firstFrame; /**< frame of the transfer's first sample; -1 before one moved */
  int64_t endFrame;   /**< one past its last sample once it ended; -1 while active or none */
  int64_t samples;    /**< samples moved by this transfer so far */
} TxPortClock;

/**
 * Copies a direction's counters and stream state, coherent as a whole, and
 * feeds the stall watch.  Every callback counts, whatever the ports and the
 * running flag: the stream runs from Prepare() to Finish().  A take during
 * which a flag count moved may be missing or repeating samples: treat it as
 * broken.  (PortAudio flags every xrun its host API reports, also one that
 * cost the stream nothing, such as a JACK server running late.)
 *
 * Host thread; takes no lock.  A copy that overlapped a callback's update is
 * retried (microseconds); should an audio thread stop mid-update, it gives
 * up after 100 ms and copies the values as they are.
 *
 * @param direction TxCapture or TxPlayback.
 * @param health    not null, 8-byte aligned; set health->size first.  The
 *                  whole fields that fit in it are filled, and size is set
 *                  to the bytes filled (a host built against a shorter
 *                  struct gets what it knows).
 * @return 0; ErrInvalidArgument, writing nothing, for another direction, a
 *         null or misaligned pointer, or size < 8.
 */
TXAUDIO_API int32_t GetStreamHealth(int32_t direction, TxStreamHealth *health);
/**
 * Copies a port's frame clock and end state, coherent as a whole.  Once a
 * status query reads the port finished by its callback, this reads
 * ::TxPortCompleted with the transfer's last frame.
 *
 * Host thread; takes no lock; retries as GetStreamHealth() does.
 *
 * @param direction TxCapture or TxPlayback.
 * @param port      0..PortCount-1.
 * @param clock     not null, 8-byte aligned; clock->size as for
 *                  GetStreamHealth().
 * @return 0; ErrInvalidArgument, writing nothing, for another direction, a
 *         port outside 0..31, a null or misaligned pointer, or size < 8.
 */
TXAUDIO_API int32_t GetPortClock(int32_t direction, int32_t port, TxPortClock *clock);
/**
 * True while a direction's stream is open but its frame count has not moved,
 * as the queries saw it, for more than two block periods plus 200 ms.  Feeds
 * the stall watch as GetStreamHealth() does.  Host thread; never blocks.
 *
 * @return false also for another direction, and for a closed or lost stream.
 */
TXAUDIO_API bool IsStreamStalled(int32_t direction);

/* ---- Load errors -------------------------------------------------------- */

/**
 * Why the last LoadLibrary() failed, as one line without a line feed: the
 * dynamic loader's reason when PortAudio could not be opened (it names the
 * file); why the file was refused (a file or directory on its path that a
 * user other than root or this process's own could have replaced); the
 * function PortAudio lacks; or that the library's own file was not found.
 *
 * Any thread; never blocks, never fails.  The text is the library's, never
 * to be freed; it stays valid until the next LoadLibrary(), which rewrites it
 * in place: do not read it while another thread is in LoadLibrary().
 * LoadLibrary() itself still prints only "dlopen failed" when opening fails.
 *
 * @return a zero-terminated text, never null: "" when the last LoadLibrary()
 *         succeeded or none was called.
 */
TXAUDIO_API const char *GetLastLoadError(void);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* TXAUDIO_H */
