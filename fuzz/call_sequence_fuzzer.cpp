// Reads its input as a sequence of calls into the library's exported
// interface, with the arguments a careless or hostile host could pass, set-up
// and tear-down in any order, PortAudio failures injected at any of its
// calls, and both callbacks driven synchronously with any frame count.
//
// After every call:
//  - every port's position lies in 0..length;
//  - the health queries accept exactly the valid directions and ports, and
//    what they return hangs together (see checkHealth);
//  - no sample outside an active capture port's buffer changed (a finished
//    or playback port's buffer is never written);
//  - after Finish, no channel count, no attached port, no owned block.
// Each input ends with Finish and the same check; LeakSanitizer checks at
// exit that nothing the library allocated outlives it.
//
// The executable sits beside the stand-in libportaudio.so: the library,
// linked in statically, finds PortAudio next to the file that holds it.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <vector>

#include "backend/entry_table.h"
#include "engine/stream_callbacks.h"
#include "standin_portaudio.h"
#include "txaudio.h"

namespace {

constexpr size_t kPoolBuffers = 3;
constexpr size_t kPoolSamples = 2048;
constexpr unsigned long kMaxFrames = 4096;

[[noreturn]] void broken(const char *what, int port = -1) {
  std::fprintf(stderr, "invariant broken: %s (port %d)\n", what, port);
  std::abort();
}

// ---- Hostile argument tables -------------------------------------------------

const int32_t kPorts[] = {INT_MIN, INT_MIN + 1, -32, -2, -1, 0,  1,  2,           3,      7,
                          8,       15,          30,  31, 32, 33, 64, INT_MAX - 1, INT_MAX};

const int32_t kSizes[] = {INT_MIN, INT_MIN + 3, -5, -4, -1, 0, 1, 2, 3, 4, 5, 7, 8, 2044, 2047};

double rateChoice(FuzzedDataProvider &in) {
  static const double kAccepted[] = {44100.0, 48000.0, 88200.0, 96000.0, 192000.0};
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
  case 0:
    return kAccepted[in.ConsumeIntegralInRange<size_t>(0, 4)];
  case 1:
    return std::nextafter(kAccepted[in.ConsumeIntegralInRange<size_t>(0, 4)], 0.0);
  case 2:
    return std::nextafter(kAccepted[in.ConsumeIntegralInRange<size_t>(0, 4)], 1e300);
  case 3:
    return std::numeric_limits<double>::quiet_NaN();
  case 4:
    return in.ConsumeBool() ? HUGE_VAL : -HUGE_VAL;
  case 5:
    return in.ConsumeBool() ? std::numeric_limits<double>::denorm_min() : -0.0;
  case 6:
    return in.ConsumeBool() ? DBL_MAX : -44100.0;
  case 7:
    return static_cast<double>(static_cast<float>(44100.1)); // a float's rounding
  case 8:
    return 22050.0;
  default:
    return in.ConsumeFloatingPoint<double>();
  }
}

float secondsChoice(FuzzedDataProvider &in) {
  switch (in.ConsumeIntegralInRange<int>(0, 11)) {
  case 0:
    return 0.1f;
  case 1:
    return std::nextafter(0.1f, 0.0f);
  case 2:
    return std::nextafter(0.1f, 1.0f);
  case 3:
    return 100.0f;
  case 4:
    return std::nextafter(100.0f, 0.0f);
  case 5:
    return std::nextafter(100.0f, 1000.0f);
  case 6:
    return std::numeric_limits<float>::quiet_NaN();
  case 7:
    return in.ConsumeBool() ? HUGE_VALF : -HUGE_VALF;
  case 8:
    return in.ConsumeBool() ? std::numeric_limits<float>::denorm_min() : -0.0f;
  case 9:
    return in.ConsumeBool() ? FLT_MAX : 0.0f;
  case 10:
    return in.ConsumeBool() ? 0.09f : 100.5f;
  default:
    return in.ConsumeFloatingPoint<float>();
  }
}

const unsigned long kFrames[] = {0, 1, 2, 3, 63, 64, 65, 511, 512, 513, 1000, kMaxFrames};

const PaError kErrors[] = {
    paNoError, paInternalError, paNotInitialized, paInsufficientMemory, -1, INT_MIN, 1, 3};

// ---- Machines the stand-in can pretend to be ---------------------------------

StandinDevice device(const char *name, int inputs, int outputs) {
  return {name, "ALSA", 2, inputs, outputs, 0.0087, 0.0058, 0.0348, 0.0464, 44100.0};
}

void scriptMachine(int which) {
  const StandinDevice machines[][2] = {
      {device("HDA Intel PCH", 2, 2), device("USB VODevar 8x8", 8, 8)},
      {device("TX4820 Pro", 2, 2), device("HDA Intel PCH", 2, 2)},
      {device("VODevar 40x36", 40, 36), device("TX4820", 4, 4)},
      {device("VODevar no inputs", 0, 4), device("other", 1, 1)},
      {device("txaudio 8x8", 8, 8), device("HDA Intel PCH", 2, 2)},
  };
  const int count = which == 0 ? 0 : which == 1 ? 1 : 2;
  standin_set_devices(machines[which % 5], count);
}

// ---- State the checks need -----------------------------------------------------

struct Pool {
  std::vector<int32_t> buffers[kPoolBuffers];
  std::vector<int32_t> before[kPoolBuffers];
  // Bytes for out-parameters, misaligned on purpose at +1..+3.
  alignas(16) unsigned char outBytes[64];
  std::vector<int32_t> block;
  Pool() {
    for (auto &buffer : buffers)
      buffer.assign(kPoolSamples, 0x7E7E7E7E);
    block.resize(kMaxFrames * 40);
  }
};

Pool &pool() {
  static Pool instance;
  return instance;
}

struct Range {
  const char *begin;
  const char *end;
};

void addCaptureRange(std::vector<Range> &ranges, const PortRecord &record) {
  if (record.buffer == nullptr || record.length <= 0) return;
  const char *begin = reinterpret_cast<const char *>(record.buffer);
  ranges.push_back({begin, begin + static_cast<size_t>(record.length) * 4});
}

bool allowed(const std::vector<Range> &ranges, const char *byte) {
  for (const Range &range : ranges)
    if (byte >= range.begin && byte < range.end) return true;
  return false;
}

bool sameRecord(const PortRecord &a, const PortRecord &b) {
  return a.buffer == b.buffer && a.position == b.position && a.length == b.length &&
         a.finished == b.finished;
}

void checkPositions() {
  for (const PortTotal *table : {&inputPortTotal, &outputPortTotal})
    for (int port = 0; port < PortCount; ++port) {
      const PortRecord &record = table->ports[port];
      if (record.position < 0 || record.position > record.length)
        broken("position outside 0..length", port);
    }
}

// The health queries for the valid directions and a hostile one, with a
// port from the hostile table.
void checkHealth(int32_t anyPort) {
  const bool validPort = anyPort >= 0 && anyPort < PortCount;
  for (int32_t direction : {int32_t{TxCapture}, int32_t{TxPlayback}, anyPort}) {
    const bool validDirection = direction == TxCapture || direction == TxPlayback;
    TxPortClock clock{};
    clock.size = sizeof clock;
    const int32_t clockResult = GetPortClock(direction, anyPort, &clock);
    TxStreamHealth health{};
    health.size = sizeof health;
    const int32_t healthResult = GetStreamHealth(direction, &health);
    const bool stalled = IsStreamStalled(direction);
    if (!validDirection) {
      if (healthResult != ErrInvalidArgument || clockResult != ErrInvalidArgument || stalled)
        broken("a health query accepted a bad direction", direction);
      continue;
    }
    if (healthResult != 0 || health.size != sizeof health) broken("GetStreamHealth result");
    if (health.state < TxStreamClosed || health.state > TxStreamLost) broken("stream state");
    if (health.inputOverflows > health.blocks || health.primingOutputs > health.blocks)
      broken("more flagged blocks than blocks");
    if (clockResult != (validPort ? 0 : ErrInvalidArgument)) broken("GetPortClock result", anyPort);
    if (!validPort) continue;
    if (clock.end < TxPortIdle || clock.end > TxPortLost) broken("port end state", anyPort);
    if ((clock.firstFrame < 0) != (clock.samples == 0)) broken("first frame and samples", anyPort);
    const int64_t endFrame = clock.firstFrame < 0 ? -1 : clock.firstFrame + clock.samples;
    const bool ended = clock.end != TxPortIdle && clock.end != TxPortActive;
    if (clock.endFrame != (ended ? endFrame : -1)) broken("port end frame", anyPort);
    // While a session's stream is open, every transfer but one its Prepare
    // ended (on the earlier session's clock) counts on this session's clock.
    const bool open = health.state == TxStreamRunning || health.state == TxStreamStalled;
    if (open && clock.end != TxPortFinished && clock.firstFrame >= 0 &&
        static_cast<uint64_t>(endFrame) > health.frames)
      broken("a port moved more frames than its direction", anyPort);
  }
}

void checkFinished() {
  if (maxInputChannels != 0 || maxOutputChannels != 0) broken("channel counts after Finish");
  if (IsStreamStalled(TxCapture) || IsStreamStalled(TxPlayback)) broken("stalled after Finish");
  if (isCaptureRunning || isPlaybackRunning) broken("a direction runs after Finish");
  for (const PortTotal *table : {&inputPortTotal, &outputPortTotal})
    for (int port = 0; port < PortCount; ++port)
      if (table->ports[port].buffer != nullptr || !table->ports[port].finished)
        broken("a port is attached after Finish", port);
  for (int port = 0; port < PortCount; ++port)
    if (pBufferInDll[port] != nullptr) broken("an owned block outlives Finish", port);
}

int ownedBlocks() {
  int owned = 0;
  for (int32_t *block : pBufferInDll)
    owned += block != nullptr;
  return owned;
}

// ---- One call ------------------------------------------------------------------

int32_t port(FuzzedDataProvider &in) {
  return in.ConsumeBool() ? in.PickValueInArray(kPorts) : in.ConsumeIntegral<int32_t>();
}

void registerBuffer(FuzzedDataProvider &in, bool capture) {
  Pool &p = pool();
  int32_t *buffer = nullptr;
  int64_t capacityBytes = INT64_MAX;
  if (in.ConsumeIntegralInRange<int>(0, 5) != 0) {
    auto &storage = p.buffers[in.ConsumeIntegralInRange<size_t>(0, kPoolBuffers - 1)];
    const size_t offset = in.ConsumeIntegralInRange<size_t>(0, kPoolSamples - 1);
    const size_t misalign =
        in.ConsumeIntegralInRange<size_t>(0, 7) < 6 ? 0 : in.ConsumeIntegralInRange<size_t>(1, 3);
    char *start = reinterpret_cast<char *>(storage.data() + offset) + misalign;
    buffer = reinterpret_cast<int32_t *>(start);
    capacityBytes = static_cast<int64_t>((kPoolSamples - offset) * 4 - misalign);
  }
  int32_t size = in.ConsumeBool() ? in.PickValueInArray(kSizes) : in.ConsumeIntegral<int32_t>();
  // A size larger than the buffer is the host's own overflow, not a test of
  // the library: only a null buffer gets one.
  if (size > capacityBytes) size = static_cast<int32_t>(capacityBytes);
  const int32_t result =
      capture ? SetCaptureBuffer(buffer, size, port(in)) : SetPlayBuffer(buffer, size, port(in));
  if (result != 0 && result != ErrInvalidArgument) broken("registration result");
}

void ownedBuffer(FuzzedDataProvider &in) {
  Pool &p = pool();
  const auto place = [&](size_t aligned) -> unsigned char * {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return nullptr;
    case 1:
      return p.outBytes + aligned + in.ConsumeIntegralInRange<size_t>(1, 3);
    default:
      return p.outBytes + aligned;
    }
  };
  auto **buffer = reinterpret_cast<int32_t **>(place(0));
  auto *samples = reinterpret_cast<int32_t *>(place(32));
  const float seconds = secondsChoice(in);
  // One long block at a time: 100 s at 192 kHz is 77 MB to clear.
  if (seconds > 1.0f && ownedBlocks() > 0) return;
  const int32_t result = SetCaptureBufferInDll(port(in), buffer, samples, seconds);
  if (result != 0 && result != ErrInvalidArgument && result != ErrAlreadyAllocated &&
      result != ErrOutOfMemory)
    broken("SetCaptureBufferInDll result");
}

void driveStream(FuzzedDataProvider &in, bool capture) {
  const int stream = standin_find_stream(capture ? STANDIN_RECORD : STANDIN_PLAY);
  const int blocks = in.ConsumeIntegralInRange<int>(0, 3);
  const unsigned long frames = in.PickValueInArray(kFrames);
  if (stream < 0) return;
  if (capture)
    standin_run_capture(stream, blocks, frames);
  else
    standin_run_playback(stream, blocks, frames);
}

// The callbacks as PortAudio may call them: any frame count, a null capture
// block (an input underflow); and with a missing table, which it never does.
void callDirectly(FuzzedDataProvider &in, bool capture) {
  Pool &p = pool();
  const unsigned long frames = in.PickValueInArray(kFrames);
  const int32_t channels = (capture ? inputPortTotal : outputPortTotal).count;
  if (channels < 0 || static_cast<size_t>(channels) * frames > p.block.size()) return;
  // Status flags of every kind, without taking more of the input.
  const auto flags = static_cast<PaStreamCallbackFlags>(frames & 0x1F);
  void *table = in.ConsumeIntegralInRange<int>(0, 7) == 0
                    ? nullptr
                    : static_cast<void *>(capture ? &inputPortTotal : &outputPortTotal);
  if (capture) {
    for (size_t k = 0; k < static_cast<size_t>(channels) * frames; ++k)
      p.block[k] = standin_signal(static_cast<int>(k % static_cast<size_t>(channels)), k);
    const void *input = in.ConsumeBool() ? p.block.data() : nullptr;
    recordCallback(input, nullptr, frames, nullptr, flags, table);
  } else {
    playCallback(nullptr, p.block.data(), frames, nullptr, flags, table);
  }
}

// A LoadLibrary that failed: the table emptied and not bound.
void loseBackend() {
  for (const txaudio::EntrySlot &entry : txaudio::entryTable())
    entry.store(nullptr);
  txaudio::setBackendBound(false);
}

void step(FuzzedDataProvider &in) {
  switch (in.ConsumeIntegralInRange<int>(0, 20)) {
  case 0:
    LoadLibrary();
    break;
  case 1:
    Prepare();
    break;
  case 2:
    if (Finish() != 0) broken("Finish result");
    checkFinished();
    break;
  case 3: {
    const double before = GetCurrentSampleRate();
    const double rate = rateChoice(in);
    const int32_t result = SetSampleRate(rate);
    if (result != 0 && (result != ErrSampleRate || GetCurrentSampleRate() != before))
      broken("SetSampleRate changed the rate on failure");
    if (result == 0 && GetCurrentSampleRate() != rate) broken("SetSampleRate kept another rate");
    break;
  }
  case 4:
    registerBuffer(in, true);
    break;
  case 5:
    registerBuffer(in, false);
    break;
  case 6:
    StartCapture();
    break;
  case 7:
    StartPlayback();
    break;
  case 8:
    StopCapture();
    break;
  case 9:
    StopPlayback();
    break;
  case 10: {
    const int32_t any = port(in);
    const bool valid = any >= 0 && any < PortCount;
    if (!valid && (IsPortCaptureRunning(any) || IsPortPlaybackRunning(any)))
      broken("an invalid port reads as running");
    if (!isCaptureRunning && InnerIsCaptureRunning()) broken("InnerIsCaptureRunning");
    if (!isPlaybackRunning && InnerIsPlaybackRunning()) broken("InnerIsPlaybackRunning");
    if (maxInputChannels == 0 && IsCaptureRunning()) broken("IsCaptureRunning without a card");
    if (maxOutputChannels == 0 && IsPlaybackRunning()) broken("IsPlaybackRunning without a card");
    checkHealth(any);
    break;
  }
  case 11:
    ownedBuffer(in);
    break;
  case 12: {
    const int32_t result = ReleaseCaptureBufferInDll(port(in));
    if (result != 0 && result != ErrInvalidArgument && result != ErrPortBusy)
      broken("ReleaseCaptureBufferInDll result");
    break;
  }
  case 13:
    driveStream(in, true);
    break;
  case 14:
    driveStream(in, false);
    break;
  case 15:
    standin_fail(static_cast<StandinFailPoint>(
                     in.ConsumeIntegralInRange<int>(0, STANDIN_FAIL_POINT_COUNT - 1)),
                 in.PickValueInArray(kErrors));
    break;
  case 16:
    callDirectly(in, true);
    break;
  case 17:
    callDirectly(in, false);
    break;
  case 18:
    if (Initialize() != 0 || IsTxcardInsert() != 0) broken("Initialize or IsTxcardInsert");
    test();
    FunSoPath();
    if (GetInputChannelCount() != maxInputChannels || GetOutputChannelCount() != maxOutputChannels)
      broken("channel count getters");
    if (GetCurrentSampleRateInt() != static_cast<int32_t>(GetCurrentSampleRate()))
      broken("GetCurrentSampleRateInt");
    break;
  case 19:
    loseBackend();
    break;
  default:
    scriptMachine(in.ConsumeIntegralInRange<int>(0, 4));
    break;
  }
}

// One call with the write check around it.
void checkedStep(FuzzedDataProvider &in) {
  Pool &p = pool();
  PortRecord before[PortCount];
  std::memcpy(before, inputPortTotal.ports, sizeof before);
  for (size_t i = 0; i < kPoolBuffers; ++i)
    p.before[i] = p.buffers[i];

  step(in);
  checkPositions();

  // Writes may land in a capture port that was active before the call, or in
  // one the call registered (its buffer is cleared).
  std::vector<Range> ranges;
  for (int port = 0; port < PortCount; ++port) {
    const PortRecord &now = inputPortTotal.ports[port];
    if (!before[port].finished) addCaptureRange(ranges, before[port]);
    if (!sameRecord(before[port], now)) addCaptureRange(ranges, now);
  }
  for (size_t i = 0; i < kPoolBuffers; ++i) {
    const char *now = reinterpret_cast<const char *>(p.buffers[i].data());
    const char *then = reinterpret_cast<const char *>(p.before[i].data());
    for (size_t byte = 0; byte < kPoolSamples * 4; ++byte)
      if (now[byte] != then[byte] && !allowed(ranges, now + byte))
        broken("a buffer changed outside every active capture port");
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The library reports on standard output; keep the fuzzer's own (stderr)
  // readable and the runs fast.
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  standin_reset();
  scriptMachine(in.ConsumeIntegralInRange<int>(0, 4));
  SetSampleRate(44100.0);
  // Start each input unbound or bound, as the first byte says.
  if (in.ConsumeBool())
    LoadLibrary();
  else
    loseBackend();
  for (int calls = 0; calls < 64 && in.remaining_bytes() > 0; ++calls)
    checkedStep(in);
  Finish();
  checkFinished();
  standin_reset();
  return 0;
}
