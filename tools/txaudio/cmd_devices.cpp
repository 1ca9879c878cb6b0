/*
 * Lists every device PortAudio reports, in a PortAudio session of the tool's own opened through
 * the library's entry table, and marks the first whose name contains a card pattern. The same
 * device records feed both the printed table and the JSON report.
 */
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>

#include "card_session.h"
#include "commands.h"
#include "console.h"
#include "stop_signals.h"
#include "take_report.h"
#include "tool_error.h"
#include "txaudio.h"

namespace txtool {

// Every device PortAudio lists, as the library sees them when it looks for
// the card: the first whose name contains one of its patterns is the card.
int runDevices() {
  // Throws ToolError when the library cannot load, before any PortAudio call is made.
  loadBackend();
  nlohmann::json devices = nlohmann::json::array();
  int chosen = -1;
  std::string chosenPattern;
  {
    HoldStopSignals held;
    LibraryChatter chatter; // the host APIs talk on standard error as they start
    if (TX_Pa_Initialize() != paNoError) throw ToolError("PortAudio failed to start");
    const PaDeviceIndex count = TX_Pa_GetDeviceCount();
    for (PaDeviceIndex index = 0; index < count; ++index) {
      const PaDeviceInfo *info = TX_Pa_GetDeviceInfo(index);
      // A device without a record is left out of both the table and the JSON.
      if (info == nullptr) continue;
      const PaHostApiInfo *api = TX_Pa_GetHostApiInfo(info->hostApi);
      const char *name = info->name != nullptr ? info->name : "";
      std::string pattern;
      // Takes the first pattern, in kCardNamePatterns order, that the name contains.
      for (const char *candidate : kCardNamePatterns)
        if (pattern.empty() && std::strstr(name, candidate) != nullptr) pattern = candidate;
      // Only the first matching device is marked. For example, with names "X", "TX4820 A" and
      // "VODevar B", chosen becomes 1 with pattern "TX4820", and device 2 is not marked.
      const bool isCard = chosen < 0 && !pattern.empty();
      if (isCard) chosen = index, chosenPattern = pattern;
      devices.push_back({{"index", index},
                         {"name", name},
                         {"hostApi", api != nullptr && api->name != nullptr ? api->name : ""},
                         {"inputs", info->maxInputChannels},
                         {"outputs", info->maxOutputChannels},
                         {"defaultRate", info->defaultSampleRate},
                         {"card", isCard}});
    }
    // Balances the Initialize above, so PortAudio is terminated again before the library opens it
    // itself.
    TX_Pa_Terminate();
  }
  // The table is printed from the JSON records, so both outputs show the same values.
  say("  #  %-26s  in  out  default Hz  name\n", "host API");
  for (const auto &device : devices)
    say("%s%2d  %-26s %3d  %3d  %10.0f  %s\n", device["card"].get<bool>() ? "*" : " ",
        device["index"].get<int>(), device["hostApi"].get<std::string>().c_str(),
        device["inputs"].get<int>(), device["outputs"].get<int>(),
        device["defaultRate"].get<double>(), device["name"].get<std::string>().c_str());
  std::string why;
  if (chosen >= 0)
    why = "* the library uses device " + std::to_string(chosen) +
          ": the first whose name "
          "contains \"" +
          chosenPattern + "\"";
  else
    why = "no device is the card: the library looks for a name containing \"VODevar\" or "
          "\"TX4820\"";
  say("%s\n", why.c_str());
  // When no device matched, card is null and cardPattern is empty.
  printJson({{"command", "devices"},
             {"devices", devices},
             {"card", chosen >= 0 ? nlohmann::json(chosen) : nlohmann::json(nullptr)},
             {"cardPattern", chosenPattern},
             {"patterns", kCardNamePatterns}});
  return kExitOk;
}

} // namespace txtool
