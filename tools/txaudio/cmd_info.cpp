#include <cstdio>

#include "card_session.h"
#include "commands.h"
#include "tool_error.h"
#include "txaudio.h"

namespace txtool {

int runInfo() {
  CardSession session;
  session.open(); // the library describes the card as it sets it up
  std::printf("\ncard:          %s\n", session.card().name.c_str());
  std::printf("host API:      %s\n", session.card().hostApi.c_str());
  std::printf("input ports:   %lld\n", static_cast<long long>(GetInputChannelCount()));
  std::printf("output ports:  %lld\n", static_cast<long long>(GetOutputChannelCount()));
  std::printf("sample rate:   %d Hz\n", GetCurrentSampleRateInt());
  return kExitOk;
}

} // namespace txtool
