/*
 * Opens the card and reports what it found: the card's name, host API, input and output port
 * counts, sample rate and the suggested input and output latencies. The human text is printed
 * while the session is open, and the JSON object only after the session is closed.
 */
#include <nlohmann/json.hpp>

#include "card_session.h"
#include "commands.h"
#include "console.h"
#include "take_report.h"
#include "tool_error.h"
#include "txaudio.h"

namespace txtool {

int runInfo() {
  CardSession session;
  session.open(); // the library describes the card as it sets it up (-v shows it)
  // The suggested latencies are in seconds and are scaled to milliseconds here, so 0.005 s is
  // reported as 5 ms.
  const nlohmann::json json{{"command", "info"},
                            {"card", session.card().name},
                            {"hostApi", session.card().hostApi},
                            {"inputPorts", GetInputChannelCount()},
                            {"outputPorts", GetOutputChannelCount()},
                            {"rate", GetCurrentSampleRateInt()},
                            {"inputLatencyMs", 1000.0 * inputParameters.suggestedLatency},
                            {"outputLatencyMs", 1000.0 * outputParameters.suggestedLatency}};
  say("card:          %s\n", session.card().name.c_str());
  say("host API:      %s\n", session.card().hostApi.c_str());
  say("input ports:   %lld\n", static_cast<long long>(GetInputChannelCount()));
  say("output ports:  %lld\n", static_cast<long long>(GetOutputChannelCount()));
  say("sample rate:   %d Hz\n", GetCurrentSampleRateInt());
  session.close();
  printJson(json);
  return kExitOk;
}

} // namespace txtool
