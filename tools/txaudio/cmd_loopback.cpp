#include <cstdio>
#include <vector>

#include "card_session.h"
#include "commands.h"
#include "interrupt.h"
#include "loopback_analysis.h"
#include "port_list.h"
#include "tool_error.h"
#include "transfer.h"
#include "txaudio.h"

namespace txtool {
namespace {

constexpr int kSignalFrames = 4096;
constexpr double kListenSeconds = 0.5; // the longest round trip measured is this less the signal

} // namespace

int runLoopback(const LoopbackOptions &options) {
  CardSession session;
  checkPortsOnCard({options.outPort}, session.card().outputs, "output");
  checkPortsOnCard({options.inPort}, session.card().inputs, "input");
  const double rate = session.rate();
  std::vector<int32_t> signal = makeTestSignal(kSignalFrames);
  // In a table of one: the live display reads the capture as it fills.
  std::vector<std::vector<int32_t>> listened(1,
                                             std::vector<int32_t>(size_t(rate * kListenSeconds)));
  std::vector<int32_t> &captured = listened[0];

  catchInterrupt();
  session.open();
  if (SetCaptureBuffer(captured.data(), bufferBytes(captured.size()), options.inPort) != 0 ||
      SetPlayBuffer(signal.data(), bufferBytes(signal.size()), options.outPort) != 0)
    throw ToolError("the library refused the loopback buffers");
  // Back to back, so both directions start on the same block of the card.
  StartCapture();
  StartPlayback();
  const bool complete = waitForPorts(inputPortTotal, IsPortCaptureRunning, {options.inPort},
                                     listened, rate, kListenSeconds, "in");
  StopPlayback();
  StopCapture();
  if (!complete) return kExitInterrupted;

  const auto result = findSignal(signal, captured);
  if (!result)
    throw ToolError("the test signal sent on output port " + std::to_string(options.outPort) +
                    " did not come back on input port " + std::to_string(options.inPort));
  std::printf("Round trip output %d -> input %d: %lld frames = %.3f ms at %d Hz, gain %.2f dB%s\n",
              options.outPort, options.inPort, static_cast<long long>(result->lagFrames),
              1000.0 * double(result->lagFrames) / rate, static_cast<int>(rate), result->gainDb,
              result->inverted ? ", polarity inverted" : "");
  return kExitOk;
}

} // namespace txtool
