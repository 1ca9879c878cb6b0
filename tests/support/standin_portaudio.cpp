// The stand-in PortAudio: a scripted device list, injectable failures, a
// record of every stream, and callbacks driven on demand or from a thread per
// stream.  Everything is process-wide, as PortAudio's own state is.
#include "standin_portaudio.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Packs the version the way standin_set_version unpacks it: major in bits 16 to 23, minor in bits
// 8 to 15, sub-minor in bits 0 to 7; standin_reset restores it together with kDefaultVersionText.
constexpr int kDefaultVersion = (19 << 16) | (6 << 8);
constexpr const char *kDefaultVersionText = "PortAudio V19.6.0-standin";
// Block length used for the thread's blocks and the open-time buffer when a stream is opened with
// framesPerBuffer 0.
constexpr unsigned long kUnspecifiedFrames = 256;
// Pa_GetDeviceInfo tallies calls only for indices 0 to 255 and for -1; other indices are still
// looked up but not counted.
constexpr int kCountedDeviceIndices = 256;

// One record per Pa_OpenStream call, failed or not; a successful open's handle is the record's own
// address, so the record has to stay in State::streams until standin_reset clears them.
struct Stream {
  StandinStream info{};
  unsigned long keepCapacity = 0; // frames kept per channel (playback)
  std::vector<int32_t> kept;      // interleaved, keepCapacity x channels
  // Frames copied into `kept` so far; it never exceeds keepCapacity, and blocks past that point
  // are not recorded.
  unsigned long keptFrames = 0;
  // Scratch buffer handed to the callback; sized at open for one block and grown in runBlockLocked
  // if a driven call asks for more frames.
  std::vector<int32_t> block;
  // Absolute frame position, fed to standin_signal for capture and reported to the observer;
  // advances by each block's frame count.
  uint64_t nextFrame = 0;
  // Serialises callback invocations (PortAudio never runs one stream's
  // callback twice at once) and guards `info`'s counters and `kept`.
  std::mutex mutex;
  // Only started when threads are enabled at Pa_StartStream; terminateStream joins it.
  std::thread thread;
  // Set by terminateStream; the thread checks it once per period, so stopping waits at most one
  // period plus one callback.
  std::atomic<bool> stop{false};
  int index = 0; // in the order of Pa_OpenStream calls
  StandinBlockObserver observer = nullptr;
  void *observerContext = nullptr;
  // Keyed by the callback count at which the flags apply, so block 0 is the first callback; blocks
  // with no entry get no flags.
  std::map<uint64_t, PaStreamCallbackFlags> injectedFlags; // by block number
  // While set, the thread keeps its timing but runs no callbacks, and runDriven refuses the stream
  // with paStreamIsStopped.
  bool stalled = false;

  // openStream rejects duplex, so record streams have only input parameters and play streams only
  // output ones; the direction picks the side that was filled.
  int channels() const {
    return info.direction == STANDIN_RECORD ? info.inputParameters.channelCount
                                            : info.outputParameters.channelCount;
  }
};

struct State {
  // Lock order is State then Stream; runDriven and changeStream drop State's lock once the stream
  // lock is held, so State's lock is not held while a driven callback runs.
  std::mutex mutex;                // guards everything below; taken before a Stream's mutex
  // A deque keeps existing elements in place when more are appended, so the name pointers in
  // device, host-API and version records stay valid until standin_reset clears this.
  std::deque<std::string> strings; // stable storage for the records' names
  std::vector<PaDeviceInfo> devices;
  std::vector<PaHostApiInfo> hostApis;
  int version = kDefaultVersion;
  PaVersionInfo versionInfo{19, 6, 0, "standin", kDefaultVersionText};
  // Per fail point, the error a call returns instead of succeeding; standin_reset fills every
  // entry with paNoError, which means no injected failure.
  std::array<PaError, STANDIN_FAIL_POINT_COUNT> failures{};
  std::array<int, STANDIN_FUNCTION_COUNT> calls{};
  // Slots 0 to 255 count requests by device index; the extra last slot counts requests for index
  // -1.
  std::array<int, kCountedDeviceIndices + 1> deviceInfoCalls{}; // last: -1
  // Nesting count: each successful Pa_Initialize adds one and each Pa_Terminate removes one, and
  // streams are ended only when it drops to zero; most calls treat zero as not initialised.
  int initializeDepth = 0;
  // Grows with every open, including failed ones, and only standin_reset clears it, so an index
  // given to the control API keeps naming the same open attempt.
  std::vector<std::unique_ptr<Stream>> streams;
  // Frames per channel to keep from each play stream opened afterwards; 0 keeps nothing.
  unsigned long keepPlayback = 0;
  // Above zero, Pa_StartStream gives the stream a thread running this many times faster than real
  // time; 0 leaves callbacks to standin_run_capture and standin_run_playback.
  double threadSpeed = 0.0;
  StandinBlockObserver observer = nullptr;
  void *observerContext = nullptr;
  StandinOpenHook openHook = nullptr;
  void *openHookContext = nullptr;
};

// Built on first use, so it exists whatever the order of static initialisation.
State &state() {
  static State instance;
  return instance;
}

// Kept outside State so threads decrement it without State's lock; Pa_StartStream increments it
// before creating the thread, so a reader never sees a running thread that is not counted.
std::atomic<int> runningThreads{0};

// Copies the text, with null stored as empty, and returns a pointer that lives until
// standin_reset.
const char *keep(State &s, const char *text) {
  s.strings.emplace_back(text != nullptr ? text : "");
  return s.strings.back().c_str();
}

void count(State &s, StandinFunction function) { ++s.calls[function]; }

// Failed opens leave their handle null; the null check keeps a null handle from matching those
// records.
Stream *findByHandle(State &s, PaStream *handle) {
  for (auto &stream : s.streams)
    if (stream->info.handle != nullptr && stream->info.handle == handle) return stream.get();
  return nullptr;
}

Stream *findByIndex(State &s, int index) {
  if (index < 0 || index >= static_cast<int>(s.streams.size())) return nullptr;
  return s.streams[static_cast<size_t>(index)].get();
}

// One block through the stream's callback; the stream's mutex is held.
void runBlockLocked(Stream &stream, unsigned long frames) {
  const auto channels = static_cast<size_t>(stream.channels());
  const size_t samples = channels * frames;
  // Only grows; a driven call with more frames than the open size enlarges it here, and a smaller
  // one reuses the front of it.
  if (stream.block.size() < samples) stream.block.resize(samples);
  int32_t *block = stream.block.data();
  PaStreamCallbackTimeInfo time{};
  // Looked up before callbacks is incremented at the end, so flags injected for block n reach the
  // (n+1)th callback.
  const auto injected = stream.injectedFlags.find(stream.info.callbacks);
  const PaStreamCallbackFlags flags = injected != stream.injectedFlags.end() ? injected->second : 0;
  int result;
  if (stream.info.direction == STANDIN_RECORD) {
    // Samples depend only on channel and absolute frame, so tests can recompute them: frame 300 of
    // channel 1 is standin_signal(1, 300) whatever the block sizes.
    for (unsigned long j = 0; j < frames; ++j)
      for (size_t c = 0; c < channels; ++c)
        block[j * channels + c] = standin_signal(static_cast<int>(c), stream.nextFrame + j);
    result = stream.info.callback(block, nullptr, frames, &time, flags, stream.info.userData);
  } else {
    // Prefilling with STANDIN_POISON makes any sample the callback leaves unwritten visible in the
    // kept record and to the observer.
    std::fill(block, block + samples, STANDIN_POISON);
    result = stream.info.callback(nullptr, block, frames, &time, flags, stream.info.userData);
    // keptFrames never exceeds keepCapacity, so this unsigned subtraction cannot wrap; for
    // example, capacity 1000, 900 kept and a 256-frame block keep 100 more frames and drop the
    // rest.
    const unsigned long room = stream.keepCapacity - stream.keptFrames;
    const unsigned long keptNow = std::min(room, frames);
    if (keptNow > 0) {
      std::copy(block, block + keptNow * channels,
                stream.kept.data() + stream.keptFrames * channels);
      stream.keptFrames += keptNow;
    }
  }
  // The observer sees the block after the callback, capture input or played output, with nextFrame
  // still at the block's first frame.
  if (stream.observer != nullptr)
    stream.observer(stream.observerContext, stream.index, stream.info.direction, block,
                    static_cast<int>(channels), frames, stream.nextFrame);
  stream.nextFrame += frames;
  stream.info.framesProcessed += frames;
  ++stream.info.callbacks;
  // Any result other than paContinue ends the stream: the thread exits and runDriven stops, but
  // the counters above already include this last block.
  if (result != paContinue) stream.info.callbackEnded = 1;
}

void streamThread(Stream *stream, double speed) {
  // Example: 256 frames at 44100 Hz with speed 2 gives a period of about 2.9 ms.
  const unsigned long frames =
      stream->info.framesPerBuffer != 0 ? stream->info.framesPerBuffer : kUnspecifiedFrames;
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / stream->info.sampleRate / speed));
  // Deadlines advance by a fixed period from the start rather than from each wake-up, so callback
  // time causes no drift; a thread that falls behind runs blocks back to back until it catches up.
  auto next = std::chrono::steady_clock::now();
  while (!stream->stop.load(std::memory_order_acquire)) {
    {
      std::lock_guard lock(stream->mutex);
      if (stream->info.callbackEnded) break;
      if (!stream->stalled) runBlockLocked(*stream, frames);
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  // Reached both when stop is set and when the callback ended the stream.
  runningThreads.fetch_sub(1, std::memory_order_acq_rel);
}

// Ends a stream as Pa_Terminate does; returns once no callback runs on it.
void terminateStream(Stream &stream) {
  // Stop is set first and the join happens without the stream lock, because the thread takes that
  // lock each period; terminated is then set under the lock, once no callback can run.
  stream.stop.store(true, std::memory_order_release);
  if (stream.thread.joinable()) stream.thread.join();
  std::lock_guard lock(stream.mutex);
  stream.info.terminated = 1;
}

// Only successful opens not yet ended; failed opens never had a callback or thread.
void terminateAll(State &s) {
  for (auto &stream : s.streams)
    if (stream->info.openResult == paNoError && !stream->info.terminated) terminateStream(*stream);
}

// The device must index the scripted list and the sample format must be paInt32; nothing else is
// checked here.
PaError checkParameters(const State &s, const PaStreamParameters &parameters) {
  if (parameters.device < 0 || parameters.device >= static_cast<int>(s.devices.size()))
    return paInvalidDevice;
  if (parameters.sampleFormat != paInt32) return paSampleFormatNotSupported;
  return paNoError;
}

// Requires that checkParameters has accepted the device, so the index is in range.
PaError checkChannels(const State &s, const PaStreamParameters &parameters, bool input) {
  const PaDeviceInfo &device = s.devices[static_cast<size_t>(parameters.device)];
  const int maximum = input ? device.maxInputChannels : device.maxOutputChannels;
  if (parameters.channelCount <= 0 || parameters.channelCount > maximum)
    return paInvalidChannelCount;
  return paNoError;
}

// Holds the stream lock for all blocks, so a thread on the same stream waits meanwhile; it stops
// early once the callback ends the stream and still returns paNoError.
PaError runDriven(int index, int blocks, unsigned long frames, StandinDirection direction) {
  State &s = state();
  std::unique_lock stateLock(s.mutex);
  Stream *stream = findByIndex(s, index);
  if (stream == nullptr || stream->info.openResult != paNoError) return paBadStreamPtr;
  if (stream->info.direction != direction)
    return direction == STANDIN_RECORD ? paCanNotReadFromAnOutputOnlyStream
                                       : paCanNotWriteToAnInputOnlyStream;
  std::lock_guard lock(stream->mutex);
  stateLock.unlock();
  // Checked under the stream lock, so a concurrent terminate or stall is seen before any block
  // runs.
  if (!stream->info.started || stream->info.terminated || stream->info.callbackEnded ||
      stream->stalled)
    return paStreamIsStopped;
  for (int b = 0; b < blocks && !stream->info.callbackEnded; ++b)
    runBlockLocked(*stream, frames);
  return paNoError;
}

// The stream by index with its own lock held, the machine's lock released.
template <typename Change> int changeStream(int index, Change change) {
  State &s = state();
  std::unique_lock stateLock(s.mutex);
  Stream *stream = findByIndex(s, index);
  if (stream == nullptr || stream->info.openResult != paNoError) return -1;
  std::lock_guard lock(stream->mutex);
  stateLock.unlock();
  change(*stream);
  return 0;
}

// Both switches are set only through the control API and are not cleared by standin_reset.
std::atomic<bool> terminateHangs{false};
std::atomic<bool> terminateAborts{false};

// Never returns; a cancellation ends it.  Built without AddressSanitizer's
// stack red zones, as PortAudio is: a cancellation unwinds without clearing
// them, and the thread's exit would trip over them.
__attribute__((no_sanitize_address)) void waitForEver() {
  // The condition is never signalled, so the loop only absorbs spurious wake-ups.
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t never = PTHREAD_COND_INITIALIZER;
  pthread_mutex_lock(&mutex);
  for (;;)
    pthread_cond_wait(&never, &mutex);
}

// noinline keeps this function and its lock_guard out of Pa_Terminate's own frame.
[[gnu::noinline]] PaError terminateMachine() {
  State &s = state();
  std::lock_guard lock(s.mutex);
  count(s, STANDIN_PA_TERMINATE);
  // A terminate without a matching initialise is still counted but reports paNotInitialized.
  if (s.initializeDepth == 0) return paNotInitialized;
  // Only the last nesting level ends the streams; inner terminates only decrement.
  if (--s.initializeDepth == 0) terminateAll(s);
  return paNoError;
}

} // namespace

// ---- PortAudio ------------------------------------------------------------

extern "C" {

int Pa_GetVersion(void) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  count(s, STANDIN_PA_GET_VERSION);
  return s.version;
}

const PaVersionInfo *Pa_GetVersionInfo(void) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  count(s, STANDIN_PA_GET_VERSION_INFO);
  // Returns a pointer into State; its versionText stays valid until standin_reset.
  return &s.versionInfo;
}

PaError Pa_Initialize(void) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  count(s, STANDIN_PA_INITIALIZE);
  // An injected failure leaves the depth unchanged, so a later Pa_Terminate reports
  // paNotInitialized.
  if (s.failures[STANDIN_FAIL_INITIALIZE] != paNoError) return s.failures[STANDIN_FAIL_INITIALIZE];
  ++s.initializeDepth;
  return paNoError;
}

// The frame a hanging call waits under has no red zones either (see
// waitForEver): the work is in terminateMachine().
PaError Pa_Terminate(void) {
  // Hanging wins over aborting; a hanging call never reaches terminateMachine, so it is neither
  // counted nor changes the depth.
  if (terminateHangs.load()) waitForEver();
  const PaError result = terminateMachine();
  // Aborts only after the work, so the call is counted and streams are already ended.
  if (terminateAborts.load()) std::abort();
  return result;
}

PaDeviceIndex Pa_GetDeviceCount(void) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  count(s, STANDIN_PA_GET_DEVICE_COUNT);
  // Not being initialised takes precedence over an injected failure.
  if (s.initializeDepth == 0) return paNotInitialized;
  if (s.failures[STANDIN_FAIL_GET_DEVICE_COUNT] != paNoError)
    return s.failures[STANDIN_FAIL_GET_DEVICE_COUNT];
  return static_cast<PaDeviceIndex>(s.devices.size());
}

const PaDeviceInfo *Pa_GetDeviceInfo(PaDeviceIndex device) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  count(s, STANDIN_PA_GET_DEVICE_INFO);
  // Counted even when uninitialised or when the index is out of the device list's range.
  if (device >= 0 && device < kCountedDeviceIndices)
    ++s.deviceInfoCalls[static_cast<size_t>(device)];
  else if (device == -1)
    ++s.deviceInfoCalls[kCountedDeviceIndices];
  if (s.initializeDepth == 0 || device < 0 || device >= static_cast<int>(s.devices.size()))
    return nullptr;
  return &s.devices[static_cast<size_t>(device)];
}

const PaHostApiInfo *Pa_GetHostApiInfo(PaHostApiIndex hostApi) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  count(s, STANDIN_PA_GET_HOST_API_INFO);
  if (s.initializeDepth == 0 || hostApi < 0 || hostApi >= static_cast<int>(s.hostApis.size()))
    return nullptr;
  return &s.hostApis[static_cast<size_t>(hostApi)];
}

PaError Pa_IsFormatSupported(const PaStreamParameters *inputParameters,
                             const PaStreamParameters *outputParameters, double sampleRate) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  count(s, STANDIN_PA_IS_FORMAT_SUPPORTED);
  if (s.initializeDepth == 0) return paNotInitialized;
  // Passing neither side is reported as a channel-count error.
  if (inputParameters == nullptr && outputParameters == nullptr) return paInvalidChannelCount;
  for (const PaStreamParameters *parameters : {inputParameters, outputParameters}) {
    if (parameters == nullptr) continue;
    if (PaError e = checkParameters(s, *parameters); e != paNoError) return e;
    if (PaError e = checkChannels(s, *parameters, parameters == inputParameters); e != paNoError)
      return e;
  }
  // Any positive rate passes; the device's default rate is not compared.
  return sampleRate > 0 ? paFormatIsSupported : paInvalidSampleRate;
}

namespace {

// Runs under State's lock and records every attempt, including failures, so tests can inspect what
// was requested.
PaError openStream(State &s, PaStream **stream, const PaStreamParameters *inputParameters,
                   const PaStreamParameters *outputParameters, double sampleRate,
                   unsigned long framesPerBuffer, PaStreamFlags streamFlags,
                   PaStreamCallback *streamCallback, void *userData) {
  count(s, STANDIN_PA_OPEN_STREAM);
  auto record = std::make_unique<Stream>();
  StandinStream &info = record->info;
  // A call with input parameters counts as record; a both-null call gets a play record and fails
  // below.
  info.direction = inputParameters != nullptr ? STANDIN_RECORD : STANDIN_PLAY;
  info.hasInputParameters = inputParameters != nullptr;
  if (inputParameters != nullptr) info.inputParameters = *inputParameters;
  info.hasOutputParameters = outputParameters != nullptr;
  if (outputParameters != nullptr) info.outputParameters = *outputParameters;
  info.sampleRate = sampleRate;
  info.framesPerBuffer = framesPerBuffer;
  info.streamFlags = streamFlags;
  info.callback = streamCallback;
  info.userData = userData;

  PaError result = paNoError;
  const StandinFailPoint failPoint =
      info.direction == STANDIN_RECORD ? STANDIN_FAIL_OPEN_RECORD : STANDIN_FAIL_OPEN_PLAY;
  // The order fixes which error wins, e.g. not initialised over a null stream pointer; injected
  // failures are consulted after the argument checks and before the device checks.
  if (s.initializeDepth == 0)
    result = paNotInitialized;
  else if (stream == nullptr)
    result = paBadStreamPtr;
  else if (inputParameters == nullptr && outputParameters == nullptr)
    result = paInvalidChannelCount;
  else if (inputParameters != nullptr && outputParameters != nullptr)
    result = paBadIODeviceCombination; // the stand-in has no duplex streams
  else if (sampleRate <= 0)
    result = paInvalidSampleRate;
  else if (streamCallback == nullptr)
    result = paNullCallback;
  else if (s.failures[failPoint] != paNoError)
    result = s.failures[failPoint];
  else {
    const PaStreamParameters &parameters =
        inputParameters != nullptr ? *inputParameters : *outputParameters;
    result = checkParameters(s, parameters);
    if (result == paNoError) result = checkChannels(s, parameters, inputParameters != nullptr);
  }
  info.openResult = result;
  // The index is the record's position in streams, matching findByIndex.
  record->index = static_cast<int>(s.streams.size());
  // The observer is copied at open, so changing it later affects only later streams.
  record->observer = s.observer;
  record->observerContext = s.observerContext;
  if (result == paNoError) {
    // The handle and *stream are set only on success; on failure *stream is left untouched.
    info.handle = static_cast<PaStream *>(record.get());
    if (info.direction == STANDIN_PLAY && s.keepPlayback > 0) {
      record->keepCapacity = s.keepPlayback;
      record->kept.assign(s.keepPlayback * static_cast<size_t>(record->channels()), 0);
    }
    const unsigned long frames = framesPerBuffer != 0 ? framesPerBuffer : kUnspecifiedFrames;
    record->block.resize(frames * static_cast<size_t>(record->channels()));
    *stream = info.handle;
  }
  s.streams.push_back(std::move(record));
  return result;
}

} // namespace

PaError Pa_OpenStream(PaStream **stream, const PaStreamParameters *inputParameters,
                      const PaStreamParameters *outputParameters, double sampleRate,
                      unsigned long framesPerBuffer, PaStreamFlags streamFlags,
                      PaStreamCallback *streamCallback, void *userData) {
  State &s = state();
  StandinOpenHook hook;
  void *context;
  PaError result;
  {
    std::lock_guard lock(s.mutex);
    result = openStream(s, stream, inputParameters, outputParameters, sampleRate, framesPerBuffer,
                        streamFlags, streamCallback, userData);
    hook = s.openHook;
    context = s.openHookContext;
  }
  if (hook != nullptr) hook(context, inputParameters != nullptr ? STANDIN_RECORD : STANDIN_PLAY);
  return result;
}

PaError Pa_StartStream(PaStream *handle) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  count(s, STANDIN_PA_START_STREAM);
  Stream *stream = findByHandle(s, handle);
  if (stream == nullptr) return paBadStreamPtr;
  std::lock_guard streamLock(stream->mutex);
  // A terminated stream's record remains, but it is refused as a bad pointer.
  if (stream->info.terminated) return paBadStreamPtr;
  if (stream->info.started) return paStreamIsNotStopped;
  const StandinFailPoint failPoint = stream->info.direction == STANDIN_RECORD
                                         ? STANDIN_FAIL_START_RECORD
                                         : STANDIN_FAIL_START_PLAY;
  // A failed start leaves started clear, so a retry succeeds once the failure is cleared.
  if (s.failures[failPoint] != paNoError) return s.failures[failPoint];
  stream->info.started = 1;
  // The thread speed is read at start, so standin_use_threads affects only later starts.
  if (s.threadSpeed > 0) {
    runningThreads.fetch_add(1, std::memory_order_acq_rel);
    stream->thread = std::thread(streamThread, stream, s.threadSpeed);
  }
  return paNoError;
}

// ---- Control API ----------------------------------------------------------

void standin_hang_terminate(int hang) { terminateHangs.store(hang != 0); }
void standin_abort_terminate(int abort_) { terminateAborts.store(abort_ != 0); }

// Ends live streams and joins their threads before clearing the records those threads use; the
// terminate switches and runningThreads are left as they are.
void standin_reset(void) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  terminateAll(s);
  s.streams.clear();
  s.devices.clear();
  s.hostApis.clear();
  s.strings.clear();
  s.version = kDefaultVersion;
  s.versionInfo = {19, 6, 0, "standin", kDefaultVersionText};
  s.failures.fill(paNoError);
  s.calls.fill(0);
  s.deviceInfoCalls.fill(0);
  s.initializeDepth = 0;
  s.keepPlayback = 0;
  s.threadSpeed = 0.0;
  s.observer = nullptr;
  s.observerContext = nullptr;
  s.openHook = nullptr;
  s.openHookContext = nullptr;
}

// Replaces the device list; host APIs are created in order of first appearance of their name, and
// the first device with inputs or outputs becomes that API's default. Example: A (ALSA, 2 in), B
// (ALSA, 2 out), C (JACK, 2 in, 2 out) give ALSA defaults 0 and 1, JACK defaults 2 and 2.
void standin_set_devices(const StandinDevice *devices, int count) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  s.devices.clear();
  s.hostApis.clear();
  for (int i = 0; i < count; ++i) {
    const StandinDevice &d = devices[i];
    const std::string hostApiName = d.hostApiName != nullptr ? d.hostApiName : "";
    auto api = std::find_if(s.hostApis.begin(), s.hostApis.end(),
                            [&](const PaHostApiInfo &a) { return hostApiName == a.name; });
    if (api == s.hostApis.end()) {
      // Starts with no devices and defaults of -1 until a device with channels on that side is
      // added.
      s.hostApis.push_back({1, paInDevelopment, keep(s, hostApiName.c_str()), 0, -1, -1});
      // push_back may reallocate, so the iterator is taken again from the end.
      api = s.hostApis.end() - 1;
    }
    const auto apiIndex = static_cast<PaHostApiIndex>(api - s.hostApis.begin());
    if (d.maxInputChannels > 0 && api->defaultInputDevice < 0) api->defaultInputDevice = i;
    if (d.maxOutputChannels > 0 && api->defaultOutputDevice < 0) api->defaultOutputDevice = i;
    ++api->deviceCount;
    s.devices.push_back({d.structVersion, keep(s, d.name), apiIndex, d.maxInputChannels,
                         d.maxOutputChannels, d.defaultLowInputLatency, d.defaultLowOutputLatency,
                         d.defaultHighInputLatency, d.defaultHighOutputLatency,
                         d.defaultSampleRate});
  }
}

// Unlike Pa_GetDeviceInfo, needs no initialisation and is not counted.
const PaDeviceInfo *standin_device_record(int index) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  if (index < 0 || index >= static_cast<int>(s.devices.size())) return nullptr;
  return &s.devices[static_cast<size_t>(index)];
}

void standin_set_version(int number, const char *text) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  s.version = number;
  // Example: (19 << 16) | (6 << 8) splits into 19, 6 and 0.
  s.versionInfo.versionMajor = (number >> 16) & 0xFF;
  s.versionInfo.versionMinor = (number >> 8) & 0xFF;
  s.versionInfo.versionSubMinor = number & 0xFF;
  s.versionInfo.versionText = keep(s, text);
}

void standin_fail(StandinFailPoint point, PaError error) {
  // Out-of-range points are ignored.
  if (point < 0 || point >= STANDIN_FAIL_POINT_COUNT) return;
  State &s = state();
  std::lock_guard lock(s.mutex);
  s.failures[point] = error;
}

int standin_calls(StandinFunction function) {
  // An out-of-range function reads as 0 calls.
  if (function < 0 || function >= STANDIN_FUNCTION_COUNT) return 0;
  State &s = state();
  std::lock_guard lock(s.mutex);
  return s.calls[function];
}

int standin_total_calls(void) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  int total = 0;
  for (int calls : s.calls)
    total += calls;
  return total;
}

int standin_device_info_calls(int index) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  if (index >= 0 && index < kCountedDeviceIndices)
    return s.deviceInfoCalls[static_cast<size_t>(index)];
  // Indices outside 0 to 255 other than -1 report 0.
  return index == -1 ? s.deviceInfoCalls[kCountedDeviceIndices] : 0;
}

int standin_initialize_depth(void) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  return s.initializeDepth;
}

int standin_stream_count(void) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  return static_cast<int>(s.streams.size());
}

// Copies the record under both locks; -1 for an unknown index or null out.
int standin_stream(int index, StandinStream *out) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  Stream *stream = findByIndex(s, index);
  if (stream == nullptr || out == nullptr) return -1;
  std::lock_guard streamLock(stream->mutex);
  *out = stream->info;
  return 0;
}

int standin_find_stream(StandinDirection direction) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  // Searches newest first, so the latest live stream of that direction wins; -1 if there is none.
  for (int i = static_cast<int>(s.streams.size()) - 1; i >= 0; --i) {
    const StandinStream &info = s.streams[static_cast<size_t>(i)]->info;
    if (info.direction == direction && info.openResult == paNoError && !info.terminated) return i;
  }
  return -1;
}

PaError standin_run_capture(int stream, int blocks, unsigned long frames) {
  return runDriven(stream, blocks, frames, STANDIN_RECORD);
}

PaError standin_run_playback(int stream, int blocks, unsigned long frames) {
  return runDriven(stream, blocks, frames, STANDIN_PLAY);
}

int standin_inject_flags(int stream, uint64_t block, PaStreamCallbackFlags flags) {
  return changeStream(stream, [&](Stream &s) { s.injectedFlags[block] = flags; });
}

int standin_stall(int stream, int stalled) {
  return changeStream(stream, [&](Stream &s) { s.stalled = stalled != 0; });
}

// Applies to play streams opened after this call.
void standin_keep_playback(unsigned long frames) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  s.keepPlayback = frames;
}

// Stays 0 for record streams and for play streams opened without keeping.
unsigned long standin_played_frames(int index) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  Stream *stream = findByIndex(s, index);
  if (stream == nullptr) return 0;
  std::lock_guard streamLock(stream->mutex);
  return stream->keptFrames;
}

// De-interleaves one channel of the kept frames; returns the count copied, or 0 for a bad index,
// channel, direction or null destination.
unsigned long standin_played(int index, int channel, int32_t *destination,
                             unsigned long maxFrames) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  Stream *stream = findByIndex(s, index);
  if (stream == nullptr || stream->info.direction != STANDIN_PLAY || destination == nullptr)
    return 0;
  std::lock_guard streamLock(stream->mutex);
  const int channels = stream->channels();
  if (channel < 0 || channel >= channels) return 0;
  const unsigned long frames = std::min(maxFrames, stream->keptFrames);
  for (unsigned long j = 0; j < frames; ++j)
    destination[j] = stream->kept[j * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
  return frames;
}

// A non-positive speed disables threads for later starts; threads already running keep going.
void standin_use_threads(double speed) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  s.threadSpeed = speed > 0 ? speed : 0.0;
}

int standin_running_threads(void) { return runningThreads.load(std::memory_order_acquire); }

// Only streams opened afterwards get this observer.
void standin_observe_blocks(StandinBlockObserver observer, void *context) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  s.observer = observer;
  s.observerContext = context;
}

void standin_after_open(StandinOpenHook hook, void *context) {
  State &s = state();
  std::lock_guard lock(s.mutex);
  s.openHook = hook;
  s.openHookContext = context;
}

} // extern "C"
