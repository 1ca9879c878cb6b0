// One port's buffer for a whole take, as the library wants it (one buffer
// from the first sample to the last), in reserved address space of which
// only a window around the callbacks' position is backed by memory: pages
// ahead are faulted in by the host before the callback reaches them, and
// pages the host has finished with are handed back.  So a take costs a few
// seconds of memory whatever its length.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace txtool {

// The longest buffer the library takes: its size argument is a 32-bit count
// of bytes, so (2^31 - 1) / 4 samples.
constexpr int64_t kMaxPortSamples = INT32_MAX / 4;

class TakeBuffer {
public:
  explicit TakeBuffer(int64_t samples); // throws ToolError when the space cannot be reserved
  ~TakeBuffer();
  TakeBuffer(TakeBuffer &&other) noexcept;
  TakeBuffer &operator=(TakeBuffer &&) = delete;
  TakeBuffer(const TakeBuffer &) = delete;

  int32_t *data() const { return data_; }
  int64_t samples() const { return samples_; }
  int32_t sizeInBytes() const { return static_cast<int32_t>(samples_ * 4); }
  std::span<const int32_t> view(int64_t from, int64_t to) const {
    return {data_ + from, data_ + to};
  }

  // Backs [from, to) with memory now, without changing its contents, so
  // that the callback writing there takes no page fault.  Best effort.
  void backAhead(int64_t from, int64_t to);
  // Gives back the whole pages before sample `to` not given back yet; they
  // read as zero after.
  void releaseBelow(int64_t to);
  // Gives back every page (a cleared buffer stays cleared).
  void releaseAll();

private:
  int32_t *data_ = nullptr;
  int64_t samples_ = 0;
  size_t bytes_ = 0;
  size_t releasedBytes_ = 0;
};

// Registers each buffer on its capture port.  Registration clears the whole
// buffer, which would back all of it with memory: a helper thread hands the
// cleared pages back while it runs, so the peak stays near one window.
// Throws ToolError when the library refuses a buffer.
void registerCaptureBuffers(std::vector<TakeBuffer> &buffers, const std::vector<int> &ports);

} // namespace txtool
