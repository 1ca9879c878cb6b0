/*
 * Supplies what record and play share: the library's limits on one buffer's length and byte size,
 * a port's published position, a polling loop that waits for the listed ports while feeding the
 * live display with peak levels, and compact text for a port list. waitForPorts reads positions
 * through portPosition and, at each display, measures only the samples that earlier displays have
 * not yet covered, so each peak describes the latest interval rather than the whole take.
 */
#include "transfer.h"

#include <atomic>
#include <chrono>
#include <span>
#include <thread>

#include "interrupt.h"
#include "level_meter.h"
#include "progress.h"
#include "tool_error.h"

namespace txtool {

void checkDuration(double seconds) {
  // Written as a negation so that a NaN, for which both comparisons are false, is refused as well.
  if (!(seconds >= 0.1 && seconds <= 100.0))
    throw ToolError("--seconds must be between 0.1 and 100 (the longest buffer the library takes)",
                    kExitUsage);
}

int32_t bufferBytes(int64_t frames) {
  const int64_t bytes = frames * int64_t{sizeof(int32_t)};
  // INT32_MAX / 4 allows at most 536,870,911 frames (2,147,483,644 bytes); a count of zero or less
  // is refused too.
  if (frames <= 0 || bytes > INT32_MAX) throw ToolError("too many samples for one buffer");
  return static_cast<int32_t>(bytes);
}

int32_t portPosition(PortTotal &table, int port) {
  // The callbacks publish a position after the samples before it.
  return std::atomic_ref<int32_t>(table.ports[port].position).load(std::memory_order_acquire);
}

bool waitForPorts(PortTotal &table, bool (*isRunning)(int32_t), const std::vector<int> &ports,
                  const std::vector<std::vector<int32_t>> &buffers, double rate,
                  double totalSeconds, const char *label) {
  Progress progress(totalSeconds, label, ports);
  std::vector<int32_t> shownUpTo(ports.size(), 0);
  std::vector<double> peaks(ports.size());
  auto anyRunning = [&] {
    for (int port : ports)
      if (isRunning(port)) return true;
    return false;
  };
  while (anyRunning()) {
    if (interrupted()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Levels are worked out only when the display is showing; otherwise the loop just polls.
    if (!progress.shown()) continue;
    int32_t furthest = 0;
    for (size_t i = 0; i < ports.size(); ++i) {
      const int32_t position = portPosition(table, ports[i]);
      LevelMeter meter;
      // The meter covers only the samples since the previous display, and shownUpTo never moves
      // back, so a port that has not advanced adds nothing.
      if (position > shownUpTo[i])
        meter.add(std::span(buffers[i]).subspan(shownUpTo[i], position - shownUpTo[i]));
      peaks[i] = meter.peakDbfs();
      shownUpTo[i] = std::max(shownUpTo[i], position);
      furthest = std::max(furthest, position);
    }
    // The furthest port's position divided by the rate gives the elapsed seconds shown.
    progress.update(furthest / rate, peaks);
  }
  // Checked once more so that a Ctrl-C arriving just as the last port stops still reports an
  // interruption.
  return !interrupted();
}

std::string portListText(const std::vector<int> &ports) {
  std::string text;
  for (size_t i = 0; i < ports.size(); ++i) {
    if (!text.empty()) text += ',';
    size_t last = i;
    // Ascending consecutive ports collapse into a run: {6,0,1,2,31} gives "6,0-2,31"; a run of one
    // is written as a single number, and {5,2} stays "5,2".
    while (last + 1 < ports.size() && ports[last + 1] == ports[last] + 1)
      ++last;
    text += std::to_string(ports[i]);
    if (last > i) text += '-' + std::to_string(ports[last]);
    i = last;
  }
  return text;
}

} // namespace txtool
