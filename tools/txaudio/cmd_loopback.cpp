#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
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

// The two directions are separate streams, and a start takes effect at each
// stream's next block: playback may begin a block or so after capture.  How
// far capture is ahead shows in the two port positions, read while both run
// (a read that a capture block interrupted is dropped).  The most frequent
// difference wins over reads that fell between the two streams' blocks.
int64_t captureLead(const std::map<int64_t, int> &seen) {
  int64_t best = 0;
  int bestCount = 0;
  for (const auto &[lead, count] : seen)
    if (count > bestCount) best = lead, bestCount = count;
  return best;
}

void sampleLead(int inPort, int outPort, std::map<int64_t, int> &seen) {
  const int32_t before = portPosition(inputPortTotal, inPort);
  const int32_t played = portPosition(outputPortTotal, outPort);
  const int32_t after = portPosition(inputPortTotal, inPort);
  if (before == after && played > 0) ++seen[int64_t{after} - played];
}

} // namespace

int runLoopback(const LoopbackOptions &options) {
  CardSession session;
  checkPortsOnCard({options.outPort}, session.card().outputs, "output");
  checkPortsOnCard({options.inPort}, session.card().inputs, "input");
  const double rate = session.rate();
  const auto listenFrames = static_cast<size_t>(rate * kListenSeconds);
  // Silence after the signal keeps playback running as long as capture, so
  // that the two positions can be compared throughout.
  std::vector<int32_t> sent = makeTestSignal(kSignalFrames);
  std::vector<int32_t> played = sent;
  played.resize(listenFrames, 0);
  std::vector<int32_t> captured(listenFrames);

  catchInterrupt();
  session.open();
  if (SetCaptureBuffer(captured.data(), bufferBytes(captured.size()), options.inPort) != 0 ||
      SetPlayBuffer(played.data(), bufferBytes(played.size()), options.outPort) != 0)
    throw ToolError("the library refused the loopback buffers");
  StartCapture();
  StartPlayback();
  std::map<int64_t, int> leads;
  while (IsPortCaptureRunning(options.inPort) && !interrupted()) {
    sampleLead(options.inPort, options.outPort, leads);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  StopPlayback();
  StopCapture();
  if (interrupted()) return kExitInterrupted;

  const auto result = findSignal(sent, captured);
  if (!result)
    throw ToolError("the test signal sent on output port " + std::to_string(options.outPort) +
                    " did not come back on input port " + std::to_string(options.inPort));
  const int64_t roundTrip = result->lagFrames - captureLead(leads);
  std::printf("Round trip output %d -> input %d: %lld frames = %.3f ms at %d Hz, gain %.2f dB%s\n",
              options.outPort, options.inPort, static_cast<long long>(roundTrip),
              1000.0 * double(roundTrip) / rate, static_cast<int>(rate), result->gainDb,
              result->inverted ? ", polarity inverted" : "");
  return kExitOk;
}

} // namespace txtool
