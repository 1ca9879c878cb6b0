#include "card_session.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "console.h"
#include "stop_signals.h"
#include "stream_health.h"
#include "tool_error.h"
#include "txaudio.h"

namespace txtool {
namespace {

bool isCardName(const char *name) {
  if (name == nullptr) return false;
  for (const char *pattern : kCardNamePatterns)
    if (std::strstr(name, pattern) != nullptr) return true;
  return false;
}

bool libraryAccepts(double rate) {
  const double current = GetCurrentSampleRate();
  const bool accepted = SetSampleRate(rate) == 0;
  SetSampleRate(current);
  return accepted;
}

PaStreamParameters streamParameters(int device, int channels) {
  PaStreamParameters parameters{};
  parameters.device = device;
  parameters.channelCount = channels;
  parameters.sampleFormat = paInt32;
  return parameters;
}

// Whether the card runs both directions at rate, each on all its channels,
// as the library will open them.
bool cardRuns(int device, const CardProbe &card, double rate) {
  const PaStreamParameters in = streamParameters(device, card.inputs);
  const PaStreamParameters out = streamParameters(device, card.outputs);
  return (card.inputs == 0 || TX_Pa_IsFormatSupported(&in, nullptr, rate) == paFormatIsSupported) &&
         (card.outputs == 0 || TX_Pa_IsFormatSupported(nullptr, &out, rate) == paFormatIsSupported);
}

} // namespace

std::string rateText(double rate) {
  char text[48];
  std::snprintf(text, sizeof text, "%.10g Hz", rate);
  return text;
}

void loadBackend() {
  int32_t loaded = 0;
  {
    HoldStopSignals held;
    LibraryChatter chatter;
    loaded = LoadLibrary();
  }
  if (loaded != 0) {
    // The library prints only that opening failed; its reason says what to fix.
    const std::string why = lastLoadError();
    throw ToolError("cannot load PortAudio: " +
                    (why.empty() ? "libportaudio.so must sit beside libtxaudio.so" : why));
  }
}

void checkLibraryRate(double rate, int status) {
  if (!libraryAccepts(rate))
    throw ToolError("the library cannot run at " + rateText(rate) +
                        " (it accepts 44100, 48000, 88200, 96000 and 192000 Hz)",
                    status);
}

// The rate the card will run at is known only to PortAudio: ask it through
// the library's own entry table, in a PortAudio session of our own, before
// the library opens anything.
CardSession::CardSession(std::optional<double> requestedRate) {
  if (requestedRate) checkLibraryRate(*requestedRate);
  loadBackend();
  // PortAudio's host APIs (JACK, ALSA) talk on standard error as they start.
  HoldStopSignals held;
  LibraryChatter chatter;
  if (TX_Pa_Initialize() != paNoError) throw ToolError("PortAudio failed to start");
  int device = -1;
  const PaDeviceIndex devices = TX_Pa_GetDeviceCount();
  for (PaDeviceIndex i = 0; i < devices && device < 0; ++i) {
    const PaDeviceInfo *info = TX_Pa_GetDeviceInfo(i);
    if (info == nullptr || !isCardName(info->name)) continue;
    device = i;
    const PaHostApiInfo *api = TX_Pa_GetHostApiInfo(info->hostApi);
    card_ = {info->name, api != nullptr && api->name != nullptr ? api->name : "",
             info->maxInputChannels, info->maxOutputChannels, info->defaultSampleRate};
  }
  if (device >= 0) {
    rate_ = requestedRate.value_or(libraryAccepts(card_.defaultRate) ? card_.defaultRate
                                                                     : GetCurrentSampleRate());
  }
  const bool runs = device >= 0 && cardRuns(device, card_, rate_);
  TX_Pa_Terminate();
  if (device < 0) throw ToolError("no card found: no audio device is named *VODevar* or *TX4820*");
  if (!runs)
    throw ToolError("the card cannot run at " + rateText(rate_) + " (it runs at " +
                    rateText(card_.defaultRate) + ")");
}

CardSession::~CardSession() { close(); }

void CardSession::close() {
  if (!open_) return;
  HoldStopSignals held;
  LibraryChatter chatter;
  Finish();
  open_ = false;
}

namespace {
bool abandoned = false;
} // namespace

void CardSession::abandon() {
  if (!open_) return;
  open_ = false;
  abandoned = true;
}

bool CardSession::anyAbandoned() { return abandoned; }

void CardSession::open() {
  SetSampleRate(rate_);
  int32_t result = 0;
  {
    HoldStopSignals held;
    LibraryChatter chatter; // the library describes the card as it sets it up
    result = Prepare();
  }
  open_ = true; // even a failed Prepare may have started a stream
  if (result != 0)
    throw ToolError("the library could not set up the card at " + rateText(rate_) + " (result " +
                    std::to_string(result) + "; -v shows the library's messages)");
  if (GetInputChannelCount() == 0 && GetOutputChannelCount() == 0)
    throw ToolError("no card found: the library did not find the card");
}

} // namespace txtool
