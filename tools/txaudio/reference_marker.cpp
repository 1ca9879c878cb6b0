#include "reference_marker.h"

#include <algorithm>
#include <string>

#include "loopback_analysis.h"
#include "port_list.h"
#include "take_loop.h"
#include "tool_error.h"
#include "txaudio.h"

namespace txtool {
namespace {

// Long enough to stand far above noise and the stimulus leaking onto the
// cable, short enough that searching a second of capture stays quick.
constexpr int kMarkerFrames = 2048;

bool overlaps(int port, const std::vector<int> &ports) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

} // namespace

ReferencePair parseReferencePair(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    throw ToolError("--reference takes OUT:IN (an output and an input port), not '" +
                        std::string(text) + "'",
                    kExitUsage);
  const std::vector<int> out = parsePortList(text.substr(0, colon));
  const std::vector<int> in = parsePortList(text.substr(colon + 1));
  if (out.size() != 1 || in.size() != 1)
    throw ToolError("--reference takes one output and one input port, not '" + std::string(text) +
                        "'",
                    kExitUsage);
  return {out[0], in[0]};
}

void checkReferenceApart(const ReferencePair &pair, const std::vector<int> &outPorts,
                         const std::vector<int> &inPorts) {
  if (overlaps(pair.out, outPorts))
    throw ToolError("--reference output port " + std::to_string(pair.out) +
                        " also plays the stimulus; give the marker a port of its own",
                    kExitUsage);
  if (overlaps(pair.in, inPorts))
    throw ToolError("--reference input port " + std::to_string(pair.in) +
                        " is also recorded to the response; give the marker a port of its own",
                    kExitUsage);
}

std::vector<int32_t> makeReferenceMarker() { return makeTestSignal(kMarkerFrames); }

std::optional<int64_t> findMarker(std::span<const int32_t> captured) {
  static const std::vector<int32_t> marker = makeReferenceMarker();
  const auto found = findSignal(marker, std::vector<int32_t>(captured.begin(), captured.end()));
  if (!found) return std::nullopt;
  return found->lagFrames;
}

ReferenceTake::ReferenceTake(ReferencePair pair, int64_t searchFrames)
    : pair_(pair), marker_(kMarkerFrames) {
  capture_.emplace_back(searchFrames + kMarkerFrames);
  const std::vector<int32_t> marker = makeReferenceMarker();
  std::copy(marker.begin(), marker.end(), marker_.data());
}

ReferenceTake::~ReferenceTake() {
  if (armed_) {
    StopPlayback();
    StopCapture();
  }
}

void ReferenceTake::arm() {
  armed_ = true;
  registerCaptureBuffers(capture_, {pair_.in});
  capture_[0].backAhead(0, capture_[0].samples());
  if (SetPlayBuffer(marker_.data(), marker_.sizeInBytes(), pair_.out) != 0)
    throw ToolError("the library refused the marker's buffer for output port " +
                    std::to_string(pair_.out));
}

bool ReferenceTake::search() {
  if (found_) return true;
  // Looked for again as every eighth of the window comes in, so a marker
  // that came back early is found early.
  const int64_t step = std::max<int64_t>(kMarkerFrames, capture_[0].samples() / 8);
  const int64_t done =
      std::min<int64_t>(portPosition(inputPortTotal, pair_.in), capture_[0].samples());
  if (done < capture_[0].samples() && done < searchedUpTo_ + step) return false;
  if (done <= searchedUpTo_) return false;
  // Lags up to the last search's end were tried then: only the new ones
  // now, so the window is searched about once however it is cut.
  const int64_t from = std::max<int64_t>(0, searchedUpTo_ - kMarkerFrames + 1);
  searchedUpTo_ = done;
  if (const auto offset = findMarker(capture_[0].view(from, done))) {
    offset_ = from + *offset;
    found_ = true;
    return true;
  }
  if (done >= capture_[0].samples())
    throw ToolError("the marker on output port " + std::to_string(pair_.out) +
                    " did not come back on input port " + std::to_string(pair_.in) +
                    " (is the cable in?)");
  return false;
}

} // namespace txtool
