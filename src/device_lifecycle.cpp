// The card's lifecycle as the host sees it: the sample rate, card set-up
// (PortAudio start, card discovery, stream opening), tear-down and the small
// informational entry points.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "backend/bounded_terminate.h"
#include "backend/entry_table.h"
#include "backend/lifecycle_lock.h"
#include "engine/callback_gate.h"
#include "engine/health_control.h"
#include "engine/owned_capture_buffers.h"
#include "engine/port_control.h"
#include "engine/shared_access.h"
#include "engine/stream_callbacks.h"

extern "C" {
TXAUDIO_API double sampleRate = 44100.0;
TXAUDIO_API int32_t numDevices = 0;
TXAUDIO_API int32_t idTavrixCard = 0;
TXAUDIO_API const PaDeviceInfo *deviceInfo = nullptr;
TXAUDIO_API PaStreamParameters inputParameters{};
TXAUDIO_API PaStreamParameters outputParameters{};
TXAUDIO_API PaStream *streamRecord = nullptr;
TXAUDIO_API PaStream *streamPlay = nullptr;
}

namespace txaudio {
namespace {

constexpr double kAcceptedRates[] = {44100.0, 48000.0, 88200.0, 96000.0, 192000.0};
constexpr unsigned long kFramesPerBuffer = 512;
constexpr const char *kCardPatterns[] = {"VODevar", "TX4820"};

// Set between a successful Pa_Initialize and the Pa_Terminate that balances
// it: a second Prepare ends the earlier session first, and Finish terminates
// only what was initialised.  The session keeps the Pa_Terminate it started
// with, so that a later LoadLibrary that fails cannot strand running streams.
decltype(&Pa_Terminate) sessionTerminate = nullptr;

// Set for the rest of the process once a Pa_Terminate did not return in time
// (the card or its sound server vanished): PortAudio is left half torn down
// and cannot be initialised again, so Prepare refuses from then on.
bool portAudioGivenUp = false;

constexpr const char *kGivenUpMessage =
    "ERROR: PortAudio did not shut down after the card or its sound server vanished and "
    "cannot be used again in this process: restart the program.";

bool isCardName(const char *name) {
  if (name == nullptr) return false;
  for (const char *pattern : kCardPatterns)
    if (std::strstr(name, pattern) != nullptr) return true;
  return false;
}

void describeCard(PaDeviceIndex index, const PaDeviceInfo &info) {
  const PaHostApiInfo *hostApi = TX_Pa_GetHostApiInfo(info.hostApi);
  std::printf("Tavrix Card Id:                            %d\n", index);
  std::printf("Tavrix Card Name:                          %s\n", info.name);
  std::printf("Tavrix Card StructVersion:                 %d\n", info.structVersion);
  std::printf("Tavrix Card HostAPI:                       %s\n",
              hostApi != nullptr && hostApi->name != nullptr ? hostApi->name : "");
  std::printf("Tavrix Card MxInputChannels:               %d\n", info.maxInputChannels);
  std::printf("Tavrix Card NaxOutputChannels:             %d\n", info.maxOutputChannels);
  std::printf("Tavrix Card DefaultLowInputLatency:        %8.4f\n", info.defaultLowInputLatency);
  std::printf("Tavrix Card DefaultLowOutputLatency:       %8.4f\n", info.defaultLowOutputLatency);
  std::printf("Tavrix Card DefaultHighInputLatency:       %8.4f\n", info.defaultHighInputLatency);
  std::printf("Tavrix Card DefaultHighOutputLatency:      %8.4f\n", info.defaultHighOutputLatency);
}

// Both directions stopped and every port detached, in the given order; the
// transfers this ends read as ended by Finish or Prepare.
void resetPorts(Direction &first, Direction &second) {
  for (Direction *dir : {&first, &second}) {
    std::lock_guard lock(dir->hostMutex);
    detachAllLocked(*dir, TxPortFinished);
  }
}

void setChannelCounts(int32_t inputs, int32_t outputs) {
  shared(maxInputChannels).store(inputs, std::memory_order_relaxed);
  shared(maxOutputChannels).store(outputs, std::memory_order_relaxed);
}

// Pa_Terminate closes the session's streams, and with them their callbacks,
// within kTerminateLimit and without failing an assertion; or PortAudio is
// given up with its streams perhaps still open: the callbacks are sealed so
// that they never reach a port again, and both streams read lost, with every
// transfer they carried.
void terminatePortAudio() {
  if (sessionTerminate == nullptr) return;
  const TerminateOutcome outcome = terminateWithin(sessionTerminate, kTerminateLimit);
  sessionTerminate = nullptr;
  if (outcome == TerminateOutcome::Returned) return;
  sealCallbacks();
  markStreamLost(capture());
  markStreamLost(playback());
  portAudioGivenUp = true;
  switch (outcome) {
  case TerminateOutcome::Aborted:
    std::puts("ERROR: Pa_Terminate failed an assertion (its sound server is gone); PortAudio is "
              "given up.");
    break;
  case TerminateOutcome::Cancelled:
    std::puts("ERROR: Pa_Terminate did not return in time; PortAudio is given up.");
    break;
  default:
    std::puts("ERROR: Pa_Terminate did not return in time and could not be stopped; PortAudio "
              "is given up, and may still end the process.");
  }
  std::fflush(stdout);
}

// Stops the streams, both directions and the channel counts of a card session
// that was never finished.  Library-owned buffers stay until released or
// until Finish: the host may still be reading them.
void endEarlierSession() {
  if (sessionTerminate == nullptr) return;
  terminatePortAudio();
  setChannelCounts(0, 0);
  resetPorts(playback(), capture());
}

// Once PortAudio is given up, a Prepare changes nothing: the lost streams
// and transfers stay as the host last saw them.
int32_t refuseGivenUp() {
  std::printf("%s\n", kGivenUpMessage);
  return ErrBackendInit;
}

int32_t prepareCard() {
  if (portAudioGivenUp) return refuseGivenUp();
  // Transfers that ended before this Prepare read idle from now on; those it
  // ends itself read finished.
  forgetEndedTransfers(capture());
  forgetEndedTransfers(playback());
  endEarlierSession();
  if (portAudioGivenUp) return refuseGivenUp();
  // No callback runs now: the earlier session's streams are closed and the
  // new ones are not open yet.
  resetStreamHealth(capture());
  resetStreamHealth(playback());

  const PaError initialized = TX_Pa_Initialize();
  if (initialized != paNoError) {
    std::printf("ERROR: TX_Pa_Initialize returned 0x%x\n", initialized);
    return ErrBackendInit;
  }
  sessionTerminate = TX_Pa_Terminate;

  std::printf("PortAudio version: 0x%08X\n", TX_Pa_GetVersion());
  const PaVersionInfo *version = TX_Pa_GetVersionInfo();
  std::printf("Version text: '%s'\n",
              version != nullptr && version->versionText != nullptr ? version->versionText : "");
  std::puts("Start to Find Tavrix Card.");

  numDevices = TX_Pa_GetDeviceCount();
  if (numDevices < 0) {
    std::printf("ERROR: TX_Pa_GetDeviceCount returned 0x%x\n", numDevices);
    return ErrDeviceCount;
  }
  std::printf("Totoal number of audio devices in this computer is %d.\n\n\n\n", numDevices);

  bool found = false;
  for (PaDeviceIndex index = 0; index < numDevices; ++index) {
    deviceInfo = TX_Pa_GetDeviceInfo(index);
    if (deviceInfo != nullptr && isCardName(deviceInfo->name)) {
      idTavrixCard = index;
      std::puts("Find Tavrix Card.");
      describeCard(index, *deviceInfo);
      found = true;
      break;
    }
  }
  if (!found) {
    std::puts("None Tavrix Card in this computer.");
    return 0;
  }

  const PaDeviceInfo *card = TX_Pa_GetDeviceInfo(idTavrixCard);
  if (card == nullptr) card = deviceInfo;
  setChannelCounts(card->maxInputChannels, card->maxOutputChannels);
  shared(inputPortTotal.count).store(card->maxInputChannels, std::memory_order_relaxed);
  shared(outputPortTotal.count).store(card->maxOutputChannels, std::memory_order_relaxed);
  std::printf("maxInputChannels is %d.\n", maxInputChannels);
  std::printf("maxOutputChannels is %d.\n", maxOutputChannels);

  resetPorts(capture(), playback());

  // SetSampleRate may run on another host thread: read the rate once, so that
  // both streams open at the same one.
  const double rate = GetCurrentSampleRate();
  inputParameters = {idTavrixCard, card->maxInputChannels, paInt32, card->defaultLowInputLatency,
                     nullptr};
  if (TX_Pa_OpenStream(&streamRecord, &inputParameters, nullptr, rate, kFramesPerBuffer, paClipOff,
                       recordCallback, &inputPortTotal) != paNoError) {
    std::puts("TX_Pa_OpenStream Record error.\r");
    return ErrStream;
  }
  if (TX_Pa_StartStream(streamRecord) != paNoError) {
    std::puts("TX_Pa_StartStream Record error\r");
    return ErrStream;
  }
  markStreamRunning(capture(), rate, kFramesPerBuffer);

  outputParameters = {idTavrixCard, card->maxOutputChannels, paInt32, card->defaultLowOutputLatency,
                      nullptr};
  if (TX_Pa_OpenStream(&streamPlay, nullptr, &outputParameters, rate, kFramesPerBuffer, paClipOff,
                       playCallback, &outputPortTotal) != paNoError) {
    std::fputs("TX_Pa_OpenStream Play error.", stdout);
    return ErrStream;
  }
  if (TX_Pa_StartStream(streamPlay) != paNoError) {
    std::puts("TX_Pa_StartStream Play error.\r");
    return ErrStream;
  }
  markStreamRunning(playback(), rate, kFramesPerBuffer);
  return 0;
}

} // namespace
} // namespace txaudio

using namespace txaudio;

extern "C" {

TXAUDIO_API int32_t SetSampleRate(double rate) {
  for (double accepted : kAcceptedRates) {
    if (rate == accepted) {
      shared(sampleRate).store(rate, std::memory_order_relaxed);
      return 0;
    }
  }
  return ErrSampleRate;
}

TXAUDIO_API double GetCurrentSampleRate(void) {
  return shared(sampleRate).load(std::memory_order_relaxed);
}

TXAUDIO_API int32_t GetCurrentSampleRateInt(void) {
  return static_cast<int32_t>(GetCurrentSampleRate());
}

TXAUDIO_API int32_t Prepare(void) {
  std::lock_guard lifecycle(lifecycleMutex());
  if (!backendBound()) {
    std::puts("PortAudio is not loaded: call LoadLibrary first.");
    std::fflush(stdout);
    return ErrLoad;
  }
  const int32_t result = prepareCard();
  std::fflush(stdout);
  return result;
}

TXAUDIO_API int32_t Finish(void) {
  std::lock_guard lifecycle(lifecycleMutex());
  terminatePortAudio();
  setChannelCounts(0, 0);
  resetPorts(playback(), capture());
  markStreamClosed(capture());
  markStreamClosed(playback());
  std::lock_guard lock(capture().hostMutex);
  for (int32_t port = 0; port < PortCount; ++port)
    releaseOwnedCaptureBufferLocked(port);
  return 0;
}

TXAUDIO_API int32_t Initialize(void) { return 0; }
TXAUDIO_API int32_t IsTxcardInsert(void) { return 0; }

TXAUDIO_API int64_t GetInputChannelCount(void) {
  return shared(maxInputChannels).load(std::memory_order_relaxed);
}
TXAUDIO_API int64_t GetOutputChannelCount(void) {
  return shared(maxOutputChannels).load(std::memory_order_relaxed);
}

} // extern "C"
