// The stream callbacks never allocate and never make a system call: driven
// for thousands of blocks (every port active, buffers running out mid-block
// and exactly at a block's end, ports re-armed, running flags toggled, silent
// input, card widths from 1 to beyond the port table) with every allocation
// counted, and once more in a process that seccomp's strict mode kills at the
// first system call other than read, write and exit.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/stream_callbacks.h"
#include "txaudio.h"

namespace {
// Allocations made while `counting` is set, by any route: operator new here,
// and the C allocator as wrapped at link time.
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};

void noteAllocation() noexcept {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *pointer, size_t size);
void *__real_aligned_alloc(size_t alignment, size_t size);
int __real_posix_memalign(void **pointer, size_t alignment, size_t size);

void *__wrap_malloc(size_t size) {
  noteAllocation();
  return __real_malloc(size);
}
void *__wrap_calloc(size_t count, size_t size) {
  noteAllocation();
  return __real_calloc(count, size);
}
void *__wrap_realloc(void *pointer, size_t size) {
  noteAllocation();
  return __real_realloc(pointer, size);
}
void *__wrap_aligned_alloc(size_t alignment, size_t size) {
  noteAllocation();
  return __real_aligned_alloc(alignment, size);
}
int __wrap_posix_memalign(void **pointer, size_t alignment, size_t size) {
  noteAllocation();
  return __real_posix_memalign(pointer, alignment, size);
}
}

void *operator new(size_t size) {
  noteAllocation();
  if (void *pointer = __real_malloc(size == 0 ? 1 : size)) return pointer;
  throw std::bad_alloc();
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  noteAllocation();
  return __real_malloc(size == 0 ? 1 : size);
}
void *operator new[](size_t size, const std::nothrow_t &tag) noexcept {
  return operator new(size, tag);
}
// The replaced operator new takes its memory from malloc, so delete gives it
// back with free (which GCC cannot see pair up).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *pointer) noexcept { std::free(pointer); }
void operator delete[](void *pointer) noexcept { std::free(pointer); }
void operator delete(void *pointer, size_t) noexcept { std::free(pointer); }
void operator delete[](void *pointer, size_t) noexcept { std::free(pointer); }
#pragma GCC diagnostic pop

namespace txaudio::test {
namespace {

constexpr unsigned long kFrames = 512;
// Card widths: the usual ones, odd ones, and one wider than the port table.
constexpr int32_t kChannelCounts[] = {1, 2, 3, 4, 8, 16, 31, 32, 40};
constexpr int32_t kMaxChannels = 40;
constexpr int kBlocksPerWidth = 400;

template <typename T> std::atomic_ref<T> shared(T &field) { return std::atomic_ref<T>(field); }

struct DriveSummary {
  uint64_t blocks = 0;
  uint64_t captureEnds = 0; // ports found finished and re-armed
  uint64_t playbackEnds = 0;
  uint64_t allocations = 0;
};

// Everything the drive touches, allocated before it starts.
class Rig {
public:
  Rig()
      : input_(static_cast<size_t>(kMaxChannels) * kFrames, 5),
        output_(static_cast<size_t>(kMaxChannels) * kFrames) {
    for (int32_t port = 0; port < PortCount; ++port) {
      // Lengths that end mid-block, exactly at a block's end, and within
      // the first block.
      const auto samples = static_cast<size_t>(port % 3 == 0   ? 2 * kFrames
                                               : port % 3 == 1 ? 3 * kFrames + 77
                                                               : 100 + port);
      capture_.emplace_back(samples);
      playback_.emplace_back(samples, 9);
    }
  }

  // The drive itself: no allocation, no system call, no gtest.
  DriveSummary drive() noexcept {
    DriveSummary summary;
    for (int32_t channels : kChannelCounts) {
      shared(inputPortTotal.count).store(channels);
      shared(outputPortTotal.count).store(channels);
      for (int block = 0; block < kBlocksPerWidth; ++block) {
        summary.captureEnds += rearmFinished(inputPortTotal, capture_);
        summary.playbackEnds += rearmFinished(outputPortTotal, playback_);
        // Both flags off now and then, and one off while the other runs.
        shared(isCaptureRunning).store(block % 7 != 3);
        shared(isPlaybackRunning).store(block % 11 != 5);
        const unsigned long frames = block % 13 == 0 ? 1 + block % 600 : kFrames;
        const int32_t *input = block % 17 == 0 ? nullptr : input_.data();
        // Status flags now and then, which the callbacks count.
        const PaStreamCallbackFlags flags =
            block % 19 == 0 ? paInputOverflow | paOutputUnderflow : 0;
        recordCallback(input, nullptr, std::min(frames, kFrames), nullptr, flags, &inputPortTotal);
        playCallback(nullptr, output_.data(), std::min(frames, kFrames), nullptr, flags,
                     &outputPortTotal);
        ++summary.blocks;
      }
    }
    shared(isCaptureRunning).store(false);
    shared(isPlaybackRunning).store(false);
    return summary;
  }

private:
  // Re-arms every finished port as a host writing the exported table would:
  // buffer, position and length first, then finished = 0 with release.
  static uint64_t rearmFinished(PortTotal &table, std::vector<std::vector<int32_t>> &buffers) {
    uint64_t rearmed = 0;
    for (int32_t port = 0; port < PortCount; ++port) {
      PortRecord &record = table.ports[port];
      if (!shared(record.finished).load(std::memory_order_acquire)) continue;
      std::vector<int32_t> &buffer = buffers[static_cast<size_t>(port)];
      shared(record.buffer).store(buffer.data(), std::memory_order_relaxed);
      shared(record.position).store(0, std::memory_order_relaxed);
      shared(record.length).store(static_cast<int32_t>(buffer.size()), std::memory_order_relaxed);
      shared(record.finished).store(false, std::memory_order_release);
      ++rearmed;
    }
    return rearmed;
  }

  std::vector<int32_t> input_;
  std::vector<int32_t> output_;
  std::vector<std::vector<int32_t>> capture_;
  std::vector<std::vector<int32_t>> playback_;
};

class RealtimeSafety : public testing::Test {
protected:
  void SetUp() override { Finish(); } // every port finished: the drive arms them all
  void TearDown() override { Finish(); }

  static void expectEveryPathExercised(const DriveSummary &summary) {
    EXPECT_EQ(std::size(kChannelCounts) * kBlocksPerWidth, summary.blocks);
    // Every port ran out more than once in both directions.
    EXPECT_GT(summary.captureEnds, 4u * PortCount);
    EXPECT_GT(summary.playbackEnds, 4u * PortCount);
  }
};

TEST_F(RealtimeSafety, CallbacksNeverAllocate) {
  Rig rig;
  allocations = 0;
  counting = true;
  const DriveSummary summary = rig.drive();
  counting = false;
  EXPECT_EQ(0u, allocations.load()) << "allocations inside the stream callbacks";
  expectEveryPathExercised(summary);
}

// A child process runs the drive after switching seccomp's strict mode on:
// from then on any system call but read, write, _exit and sigreturn kills it
// with SIGKILL.  It reports its summary through a pipe and ends with a bare
// exit system call (glibc's _exit would call exit_group, which strict mode
// forbids).
TEST_F(RealtimeSafety, CallbacksMakeNoSystemCall) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer runs a thread of its own in the forked child, which outlives "
                  "the child's bare exit system call, so the child never ends; the native and "
                  "AddressSanitizer builds run this test";
#endif
  Rig rig;
  int pipeEnds[2];
  ASSERT_EQ(0, pipe(pipeEnds));
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    close(pipeEnds[0]);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) _exit(2);
    allocations.store(0);
    counting.store(true);
    DriveSummary summary = rig.drive();
    counting.store(false);
    summary.allocations = allocations.load();
    if (write(pipeEnds[1], &summary, sizeof summary) != sizeof summary) syscall(SYS_exit, 3);
    syscall(SYS_exit, 0);
  }
  close(pipeEnds[1]);
  DriveSummary summary;
  const ssize_t got = read(pipeEnds[0], &summary, sizeof summary);
  close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "killed by seccomp: a system call inside the stream callbacks";
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 2)
    GTEST_SKIP() << "seccomp strict mode is not available here (qemu-user, for one, emulates "
                    "no seccomp); the allocation count still runs";
  ASSERT_EQ(0, WEXITSTATUS(status));
  ASSERT_EQ(static_cast<ssize_t>(sizeof summary), got);
  EXPECT_EQ(0u, summary.allocations) << "allocations inside the stream callbacks";
  expectEveryPathExercised(summary);
}

} // namespace
} // namespace txaudio::test
