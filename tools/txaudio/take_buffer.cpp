/*
 * Reserves address space for one port's whole take and controls which of its pages are backed by
 * memory. The constructor maps the buffer rounded up to whole pages. backAhead faults in pages
 * ahead of the callbacks' writes. releaseBelow hands back pages behind them and keeps
 * releasedBytes_ as a high-water mark, so each page is handed back only once.
 * registerCaptureBuffers registers every buffer with the library while a helper thread keeps
 * handing back the pages that registration clears.
 */
#include "take_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tool_error.h"
#include "txaudio.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 // Linux 5.14; older kernels refuse it and the callback faults
#endif

namespace txtool {
namespace {

// Read once at static initialisation; every rounding below uses it.
const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

} // namespace

// The byte size is rounded up to a whole page. For example, 1000 samples are 4000 bytes, which
// becomes 4096 with 4096-byte pages.
TakeBuffer::TakeBuffer(int64_t samples)
    : samples_(samples), bytes_((static_cast<size_t>(samples) * 4 + kPage - 1) / kPage * kPage) {
  // MAP_NORESERVE reserves no swap for the mapping, so a long take asks only for address space.
  void *memory = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED)
    throw ToolError("cannot reserve " + std::to_string(bytes_ >> 20) + " MiB of address space");
  // Small pages: memory is backed and handed back in small steps.
  madvise(memory, bytes_, MADV_NOHUGEPAGE);
  data_ = static_cast<int32_t *>(memory);
}

TakeBuffer::~TakeBuffer() {
  // A moved-from buffer has a null data_, so only the last owner unmaps.
  if (data_ != nullptr) munmap(data_, bytes_);
}

TakeBuffer::TakeBuffer(TakeBuffer &&other) noexcept
    : data_(other.data_), samples_(other.samples_), bytes_(other.bytes_),
      releasedBytes_(other.releasedBytes_) {
  // Without this, the moved-from object's destructor would unmap memory the new owner still uses,
  // for example when the vector moves its elements.
  other.data_ = nullptr;
}

// The start is rounded down to a page and the end is rounded up, capped at bytes_. For example,
// from=1000 and to=2000 give first=0 and last=8192. The madvise result is ignored, so a kernel
// that refuses only costs page faults later.
void TakeBuffer::backAhead(int64_t from, int64_t to) {
  to = std::min(to, samples_);
  if (from >= to) return;
  const size_t first = static_cast<size_t>(from) * 4 / kPage * kPage;
  const size_t last = std::min(bytes_, (static_cast<size_t>(to) * 4 + kPage - 1) / kPage * kPage);
  madvise(reinterpret_cast<char *>(data_) + first, last - first, MADV_POPULATE_WRITE);
}

// Rounding down keeps the page that holds unfinished samples. For example, to=2000 gives
// 8000/4096*4096 = 4096. Once to reaches samples_, the padding up to bytes_ is handed back too.
void TakeBuffer::releaseBelow(int64_t to) {
  const size_t last = to >= samples_ ? bytes_ : static_cast<size_t>(to) * 4 / kPage * kPage;
  if (last <= releasedBytes_) return;
  madvise(reinterpret_cast<char *>(data_) + releasedBytes_, last - releasedBytes_, MADV_DONTNEED);
  releasedBytes_ = last;
}

// releasedBytes_ is left unchanged, so a later releaseBelow still advises from its old mark.
void TakeBuffer::releaseAll() { madvise(data_, bytes_, MADV_DONTNEED); }

// buffers[i] goes to ports[i]; buffers needs at least as many entries as ports.
void registerCaptureBuffers(std::vector<TakeBuffer> &buffers, const std::vector<int> &ports) {
  std::atomic<bool> registering{true};
  std::thread reaper([&] {
    // Clearing writes zeros and a handed-back page reads as zero: the
    // buffer's contents are the same whichever runs first.
    while (registering.load(std::memory_order_relaxed)) {
      for (TakeBuffer &buffer : buffers)
        buffer.releaseAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // ports.size() means nothing was refused. The loop stops at the first refusal and keeps that
  // index.
  size_t refused = ports.size();
  for (size_t i = 0; i < ports.size() && refused == ports.size(); ++i)
    if (SetCaptureBuffer(buffers[i].data(), buffers[i].sizeInBytes(), ports[i]) != 0) refused = i;
  registering.store(false, std::memory_order_relaxed);
  // The join makes the relaxed store sufficient. The reaper must be stopped before the final pass,
  // which hands back pages cleared after its last sweep.
  reaper.join();
  for (TakeBuffer &buffer : buffers)
    buffer.releaseAll();
  if (refused < ports.size())
    throw ToolError("the library refused a buffer for input port " +
                    std::to_string(ports[refused]));
}

} // namespace txtool
