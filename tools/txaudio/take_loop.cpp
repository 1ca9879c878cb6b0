/*
 * Runs a take from the host side and gives the text shown about it. runTake polls every 20 ms. On
 * each pass it calls serve, stops once finished is true, then checks for a stop signal. It then
 * checks for a stalled card, either reported per direction or inferred from framesDone not moving
 * for a second. Finally it refreshes the display at most every 100 ms. A ToolError thrown by serve
 * leaves runTake unhandled.
 */
#include "take_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "stop_signals.h"

namespace txtool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kServePeriod = std::chrono::milliseconds(20);
constexpr auto kShowPeriod = std::chrono::milliseconds(100);
// Without the library's own stall report, frames standing still this long
// while ports are active mean the card stopped delivering: far above any
// block period the card runs at, and well inside the 2 s the tool allows
// itself to notice.
constexpr auto kStandstill = std::chrono::milliseconds(1000);

} // namespace

// The acquire load pairs with the callbacks' publication, so samples below the returned position
// can be read.
int32_t portPosition(const PortTotal &table, int port) {
  // The callbacks publish a position after the samples before it.
  return std::atomic_ref<const int32_t>(table.ports[port].position).load(std::memory_order_acquire);
}

int64_t slowestPosition(const PortTotal &table, const std::vector<int> &ports) {
  int64_t slowest = INT64_MAX;
  for (int port : ports)
    slowest = std::min<int64_t>(slowest, portPosition(table, port));
  // With no ports the result is 0 rather than INT64_MAX.
  return ports.empty() ? 0 : slowest;
}

TakeResult runTake(const TakeWatch &watch) {
  TakeResult result;
  // -1 differs from any frame count, so the first pass counts as movement and restarts the
  // standstill clock.
  int64_t lastFrames = -1;
  auto lastMove = Clock::now();
  // Starting one period back makes the first pass show at once.
  auto lastShow = Clock::now() - kShowPeriod;
  while (true) {
    watch.serve();
    // Checked after serve, so the last samples are moved before the loop ends.
    if (watch.finished()) break;
    if (const int signal = stopSignal()) {
      result = {TakeEnd::Signal, signal, 0.0};
      break;
    }
    const int64_t frames = watch.framesDone();
    const auto now = Clock::now();
    if (frames != lastFrames) lastFrames = frames, lastMove = now;
    const auto &directions = watch.health->directions();
    const bool stalled = std::any_of(directions.begin(), directions.end(),
                                     [](Direction d) { return streamStopped(d); });
    // For example, if frames stay at 48000 for more than 1000 ms at rate 48000, the take ends as
    // CardStopped with stoppedAfter 1.0 s.
    if (stalled || now - lastMove > kStandstill) {
      result = {TakeEnd::CardStopped, 0, double(frames) / watch.rate};
      break;
    }
    if (watch.show && now - lastShow >= kShowPeriod) {
      watch.show(liveHealthText(*watch.health));
      lastShow = now;
    }
    std::this_thread::sleep_for(kServePeriod);
  }
  return result;
}

std::string liveHealthText(const TakeHealth &health) {
  std::string text;
  for (size_t i = 0; i < health.directions().size(); ++i) {
    const Direction direction = health.directions()[i];
    const HealthCounts counts = health.during(i);
    // Directions without known counters are left out entirely; "" results when none are known.
    if (!counts.known) continue;
    if (!text.empty()) text += "  ";
    text += direction == Direction::Capture ? "in: " : "out: ";
    text += std::to_string(counts.blocks) + " blocks, " +
            std::to_string(counts.lostBlocks(direction)) + " with lost samples";
  }
  return text;
}

// Runs of consecutive ports collapse in the order given: {0,1,2,5,7,8} gives "0-2,5,7-8", while
// {5,2,7} stays "5,2,7".
std::string portListText(const std::vector<int> &ports) {
  std::string text;
  for (size_t i = 0; i < ports.size(); ++i) {
    if (!text.empty()) text += ',';
    size_t last = i;
    while (last + 1 < ports.size() && ports[last + 1] == ports[last] + 1)
      ++last;
    text += std::to_string(ports[i]);
    if (last > i) text += '-' + std::to_string(ports[last]);
    i = last;
  }
  return text;
}

} // namespace txtool
