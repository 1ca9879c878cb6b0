// Aligning a play-and-record take by a cable instead of the frame clocks:
// a marker goes out on one output port at the take's start and comes back
// on one input port; where it comes back is where the stimulus's frame 0
// lands in the capture, whatever the card's converters and buffers add.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "take_buffer.h"

namespace txtool {

struct ReferencePair {
  int out = 0, in = 0;
};

// "OUT:IN", each a port the library serves.  Throws ToolError (usage).
ReferencePair parseReferencePair(std::string_view text);

// The pair takes ports of its own: neither may carry the stimulus or the
// response.  Throws ToolError (usage).
void checkReferenceApart(const ReferencePair &pair, const std::vector<int> &outPorts,
                         const std::vector<int> &inPorts);

// The marker: a short burst of noise, which lines up with itself at one lag
// only.
std::vector<int32_t> makeReferenceMarker();

// The capture index where the marker starts, or nothing when the capture
// does not carry it.  A flipped polarity still marks the place.
std::optional<int64_t> findMarker(std::span<const int32_t> captured);

// The marker's output port and the input port it is looked for on, for one
// take.  arm() after the take's own buffers are registered and before the
// directions start; search() on the host while the take runs.
class ReferenceTake {
public:
  // searchFrames: how late the marker may come back.
  ReferenceTake(ReferencePair pair, int64_t searchFrames);
  ~ReferenceTake();
  ReferenceTake(const ReferenceTake &) = delete;
  ReferenceTake &operator=(const ReferenceTake &) = delete;

  // Registers the marker on the output port and the capture buffer on the
  // input port.  Throws ToolError when the library refuses.
  void arm();
  // Looks for the marker in what has come in; true once it is found.
  // Throws ToolError when the whole search window holds no marker.
  bool search();
  int64_t offset() const { return offset_; }
  const ReferencePair &pair() const { return pair_; }

private:
  ReferencePair pair_;
  TakeBuffer marker_;
  std::vector<TakeBuffer> capture_; // one buffer, as registration takes them
  bool armed_ = false;
  bool found_ = false;
  int64_t searchedUpTo_ = 0;
  int64_t offset_ = 0;
};

} // namespace txtool
