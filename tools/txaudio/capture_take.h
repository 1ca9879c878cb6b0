// Recording to disk while the take runs: one take-long buffer per input
// port, registered before capture starts so that every port begins on the
// same block; the host follows the ports' published positions, writes the
// finished samples to the file in interleaved frames and hands their memory
// back.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "level_meter.h"
#include "sound_file.h"
#include "take_buffer.h"

namespace txtool {

class CaptureTake {
public:
  // frames: the length of each port's buffer.
  CaptureTake(std::vector<int> ports, int64_t frames);

  // Stops the direction if the buffers were registered: no callback may
  // touch them once they are unmapped.
  ~CaptureTake();
  CaptureTake(const CaptureTake &) = delete;
  CaptureTake &operator=(const CaptureTake &) = delete;

  // Registers the buffers (the card must be open) and backs the first
  // stretch with memory.  Throws ToolError when the library refuses.
  void arm();
  // Where the file starts in the ports' buffers, and how many frames it
  // takes.  Until it is set nothing is written (and nothing handed back).
  void writeFrom(int64_t first, int64_t count, SoundFileWriter &writer);
  // Writes what the callbacks have finished, keeps memory ahead of them.
  void serve();

  int64_t captured() const; // frames every port holds
  bool fileComplete() const { return writer_ != nullptr && written_ >= count_; }
  int64_t framesWritten() const { return written_; }
  // Peak per channel of what serve() wrote since the last call.
  std::vector<double> takeRecentPeaks();
  const std::vector<LevelMeter> &meters() const { return meters_; }
  const std::vector<int> &ports() const { return ports_; }

private:
  std::vector<int> ports_;
  std::vector<TakeBuffer> buffers_;
  bool armed_ = false;
  SoundFileWriter *writer_ = nullptr;
  int64_t first_ = 0;
  int64_t count_ = 0;
  int64_t written_ = 0;
  std::vector<LevelMeter> meters_;
  std::vector<LevelMeter> recent_;
  std::vector<int32_t> interleaved_;
};

} // namespace txtool
