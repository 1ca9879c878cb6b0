// Host threads registering, starting, stopping and re-registering ports, and
// freeing their buffers as soon as the library lets them, while two threads
// run the capture and playback callbacks back to back and another reads the
// stream health and port clocks without pause.  Meant above all for
// the tsan and asan presets: a callback touching a buffer after the host got
// it back, or a record mixed from two registrations, shows up as a report,
// a damaged guard band or a sample in the wrong place.
//
// A registration that arms its port with a relaxed store shows up only under
// the tsan preset (as a race between the host's writes into a fresh buffer
// and the callback's first store into it): x86-64 keeps the stores in order
// anyway, and the native build cannot see it.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_support.h"
#include "thread_failures.h"

namespace txaudio::test {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kChannels = 6;
constexpr unsigned long kMaxFrames = 700;
constexpr size_t kGuard = 8;
constexpr int32_t kCanary = 0x0DDBA11;
constexpr int32_t kMaxSamples = 3000;
constexpr auto kRunFor = 1500ms;

// Every capture block carries this value on channel i.
int32_t captureValue(int32_t channel) { return 0x1000 + channel; }
// Sample k of a playback buffer on port p: the port in the high bits.
int32_t playValue(int32_t port, size_t k) { return ((port + 1) << 20) | static_cast<int32_t>(k); }
int32_t portOfPlayValue(int32_t value) { return (value >> 20) - 1; }

using Failures = test_support::ThreadFailures;

class HostBuffer {
public:
  HostBuffer(size_t samples, int32_t port, bool playback)
      : storage_(samples + 2 * kGuard, kCanary) {
    if (playback)
      for (size_t k = 0; k < samples; ++k)
        data()[k] = playValue(port, k);
  }
  int32_t *data() { return storage_.data() + kGuard; }
  const int32_t *data() const { return storage_.data() + kGuard; }
  size_t samples() const { return storage_.size() - 2 * kGuard; }
  int32_t bytes() const { return static_cast<int32_t>(samples() * 4); }
  bool guardsIntact() const {
    for (size_t k = 0; k < kGuard; ++k)
      if (storage_[k] != kCanary || storage_[storage_.size() - 1 - k] != kCanary) return false;
    return true;
  }

private:
  std::vector<int32_t> storage_;
};

// What a buffer may hold once no callback can reach it.  A capture buffer
// holds its channel's value or silence (null blocks), and nothing at or past
// the position when that is known; a playback buffer is never written.
void checkDetached(const HostBuffer &buffer, int32_t port, bool playback, int32_t position,
                   Failures &failures) {
  const std::string where = (playback ? "playback port " : "capture port ") + std::to_string(port);
  if (!buffer.guardsIntact()) failures.add(where + ": guard band overwritten");
  for (size_t k = 0; k < buffer.samples(); ++k) {
    const int32_t value = buffer.data()[k];
    bool good;
    if (playback)
      good = value == playValue(port, k);
    else if (position >= 0 && k >= static_cast<size_t>(position))
      good = value == 0;
    else
      good = value == 0 || value == captureValue(port);
    if (!good) {
      failures.add(where + ": sample " + std::to_string(k) + " is " + std::to_string(value));
      return;
    }
  }
}

int32_t loadPosition(PortTotal &table, int32_t port) {
  return std::atomic_ref<int32_t>(table.ports[port].position).load(std::memory_order_acquire);
}

struct Workload {
  std::atomic<bool> stop{false};
  Failures failures{10};
  std::atomic<long> captureBlocks{0}, playbackBlocks{0}, samplesPlayed{0}, hostCycles{0};
  std::atomic<long> healthReads{0};
};

void runCaptureCallback(Workload &work) {
  std::vector<int32_t> block(kChannels * kMaxFrames);
  for (size_t k = 0; k < block.size(); ++k)
    block[k] = captureValue(static_cast<int32_t>(k % kChannels));
  unsigned long frames = 1;
  for (long n = 0; !work.stop.load(std::memory_order_relaxed); ++n) {
    const int32_t *input = n % 16 == 15 ? nullptr : block.data();
    const PaStreamCallbackFlags flags = n % 5 == 0 ? paInputOverflow : 0;
    recordCallback(input, nullptr, frames, nullptr, flags, &inputPortTotal);
    frames = (frames + 37) % kMaxFrames + 1;
    work.captureBlocks.fetch_add(1, std::memory_order_relaxed);
  }
}

// Checks each block as it comes out: channel i carries port i's samples in
// order, then silence, and nothing outside the block is written.
void runPlaybackCallback(Workload &work) {
  std::vector<int32_t> storage(kChannels * kMaxFrames + 2 * kGuard, kCanary);
  int32_t *block = storage.data() + kGuard;
  unsigned long frames = 1;
  while (!work.stop.load(std::memory_order_relaxed)) {
    int32_t *after = block + kChannels * frames;
    std::fill(after, after + kGuard, kCanary);
    playCallback(nullptr, block, frames, nullptr, 0, &outputPortTotal);
    for (size_t k = 0; k < kGuard; ++k)
      if (storage[k] != kCanary || after[k] != kCanary)
        work.failures.add("playback wrote outside its block");
    for (int32_t channel = 0; channel < kChannels; ++channel) {
      int32_t previous = 0;
      for (unsigned long j = 0; j < frames; ++j) {
        const int32_t value = block[j * kChannels + static_cast<size_t>(channel)];
        const bool good = value == 0      ? true
                          : previous == 0 ? j == 0 && portOfPlayValue(value) == channel
                                          : value == previous + 1;
        if (!good)
          work.failures.add("playback channel " + std::to_string(channel) + " frame " +
                            std::to_string(j) + " is " + std::to_string(value) + " after " +
                            std::to_string(previous));
        if (value != 0) work.samplesPlayed.fetch_add(1, std::memory_order_relaxed);
        previous = value;
      }
    }
    frames = (frames + 41) % kMaxFrames + 1;
    work.playbackBlocks.fetch_add(1, std::memory_order_relaxed);
  }
}

// Owns ports 0, 1 and 7 (7 lies above the channel count): registers fresh
// buffers, starts the direction, sometimes re-registers port 0 while it
// runs, stops, checks and frees.  The only thread that starts and stops.
void runTransportHost(const DirectionUnderTest &dir, bool playback, unsigned seed, Workload &work) {
  std::minstd_rand random(seed);
  auto length = [&] { return 1 + random() % kMaxSamples; };
  while (!work.stop.load(std::memory_order_relaxed)) {
    std::array<std::pair<int32_t, std::unique_ptr<HostBuffer>>, 3> ports{};
    const int32_t owned[] = {0, 1, 7};
    for (size_t p = 0; p < ports.size(); ++p) {
      ports[p] = {owned[p], std::make_unique<HostBuffer>(length(), owned[p], playback)};
      if (dir.registerBuffer(ports[p].second->data(), ports[p].second->bytes(), owned[p]) != 0)
        work.failures.add("registration failed");
    }
    dir.start();
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
    if (random() % 2 == 0) {
      auto fresh = std::make_unique<HostBuffer>(length(), 0, playback);
      if (dir.registerBuffer(fresh->data(), fresh->bytes(), 0) != 0)
        work.failures.add("re-registration failed");
      checkDetached(*ports[0].second, 0, playback, -1, work.failures);
      ports[0].second = std::move(fresh); // the old buffer is freed here
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 100));
    }
    dir.stop();
    for (auto &[port, buffer] : ports) {
      if (dir.isPortRunning(port) || dir.table->ports[port].buffer != nullptr)
        work.failures.add("port " + std::to_string(port) + " still attached after stop");
      checkDetached(*buffer, port, playback, loadPosition(*dir.table, port), work.failures);
      buffer.reset();
    }
    work.hostCycles.fetch_add(1, std::memory_order_relaxed);
  }
}

// Owns ports 2 and 3: keeps re-registering them with fresh buffers and frees
// each old one right after, whatever the transport thread is doing; asks the
// status queries in between.  On capture it also takes and gives back a
// library-owned block on port 4.  The buffers still registered at the end
// are left in `held` for the caller to check and free once all is detached.
void runRegisteringHost(const DirectionUnderTest &dir, bool playback, unsigned seed, Workload &work,
                        std::array<std::unique_ptr<HostBuffer>, 2> &held) {
  std::minstd_rand random(seed);
  bool ownsBlock = false;
  while (!work.stop.load(std::memory_order_relaxed)) {
    for (int32_t port : {2, 3}) {
      auto fresh = std::make_unique<HostBuffer>(1 + random() % kMaxSamples, port, playback);
      if (dir.registerBuffer(fresh->data(), fresh->bytes(), port) != 0)
        work.failures.add("registration failed");
      std::unique_ptr<HostBuffer> &old = held[static_cast<size_t>(port - 2)];
      if (old) checkDetached(*old, port, playback, -1, work.failures);
      old = std::move(fresh);
    }
    static_cast<void>(dir.isRunning());
    static_cast<void>(dir.innerIsRunning());
    static_cast<void>(dir.isPortRunning(2));
    if (!playback) {
      if (!ownsBlock) {
        int32_t *block = nullptr;
        int32_t samples = 0;
        ownsBlock = SetCaptureBufferInDll(4, &block, &samples, 0.1f) == 0;
        if (!ownsBlock) work.failures.add("SetCaptureBufferInDll failed");
      } else {
        const int32_t released = ReleaseCaptureBufferInDll(4);
        if (released != 0 && released != ErrPortBusy)
          work.failures.add("ReleaseCaptureBufferInDll returned " + std::to_string(released));
        ownsBlock = released != 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
  }
}

// A port clock read together with its direction's health read right after:
// a copy mixed from two moments breaks one of these.
void checkClock(const TxPortClock &clock, const TxStreamHealth &later, const std::string &where,
                Failures &failures) {
  auto fail = [&](const char *what) { failures.add(where + ": " + what); };
  if (clock.end < TxPortIdle || clock.end > TxPortLost) fail("end state out of range");
  if ((clock.firstFrame < 0) != (clock.samples == 0)) fail("first frame without samples");
  // The longest buffer: the library-owned 0.1 s block on capture port 4.
  if (clock.samples < 0 || clock.samples > std::max(kMaxSamples, 4410))
    fail("more samples than any buffer");
  if (clock.firstFrame >= 0 &&
      static_cast<uint64_t>(clock.firstFrame + clock.samples) > later.frames)
    fail("samples beyond the direction's frame count");
  const int64_t endFrame = clock.firstFrame < 0 ? -1 : clock.firstFrame + clock.samples;
  if (clock.end == TxPortActive || clock.end == TxPortIdle) {
    if (clock.endFrame != -1) fail("an end frame before the end");
  } else if (clock.endFrame != endFrame) {
    fail("end frame is not first frame plus samples");
  }
}

// Reads both directions' health and the served ports' clocks back to back.
void runHealthReader(Workload &work) {
  TxStreamHealth previous[2] = {};
  while (!work.stop.load(std::memory_order_relaxed)) {
    for (int32_t direction : {TxCapture, TxPlayback}) {
      const std::string name = direction == TxCapture ? "capture" : "playback";
      for (int32_t port = 0; port < 8; ++port) {
        TxPortClock clock{};
        clock.size = sizeof clock;
        TxStreamHealth health{};
        health.size = sizeof health;
        if (GetPortClock(direction, port, &clock) != 0 ||
            GetStreamHealth(direction, &health) != 0) {
          work.failures.add("a health query failed");
          return;
        }
        checkClock(clock, health, name + " port " + std::to_string(port), work.failures);
        TxStreamHealth &before = previous[direction];
        if (health.blocks < before.blocks || health.frames < before.frames ||
            health.inputOverflows < before.inputOverflows)
          work.failures.add(name + ": a counter went back");
        if (health.frames < health.blocks || health.inputOverflows > health.blocks)
          work.failures.add(name + ": counters from different blocks");
        before = health;
      }
    }
    work.healthReads.fetch_add(1, std::memory_order_relaxed);
  }
}

TEST(EngineConcurrency, HostThreadsAndBothCallbacksShareThePorts) {
  resetEngine(kChannels, kChannels);
  Workload work;
  const DirectionUnderTest capture = captureDirection();
  const DirectionUnderTest playback = playbackDirection();
  std::array<std::unique_ptr<HostBuffer>, 2> heldForCapture{}, heldForPlayback{};
  std::vector<std::thread> threads;
  threads.emplace_back(runCaptureCallback, std::ref(work));
  threads.emplace_back(runPlaybackCallback, std::ref(work));
  threads.emplace_back(runTransportHost, std::cref(capture), false, 1u, std::ref(work));
  threads.emplace_back(runTransportHost, std::cref(playback), true, 2u, std::ref(work));
  threads.emplace_back(runRegisteringHost, std::cref(capture), false, 3u, std::ref(work),
                       std::ref(heldForCapture));
  threads.emplace_back(runRegisteringHost, std::cref(playback), true, 4u, std::ref(work),
                       std::ref(heldForPlayback));
  threads.emplace_back(runHealthReader, std::ref(work));

  std::this_thread::sleep_for(kRunFor);
  work.stop.store(true);
  for (std::thread &thread : threads)
    thread.join();
  // Detaches every port whatever the flags, and frees the library's block.
  Finish();
  for (int32_t port : {2, 3}) {
    checkDetached(*heldForCapture[port - 2], port, false, -1, work.failures);
    checkDetached(*heldForPlayback[port - 2], port, true, -1, work.failures);
  }

  EXPECT_EQ(0, work.failures.count()) << work.failures.text();
  // The run proved something only if all sides really took turns.
  EXPECT_GT(work.captureBlocks.load(), 100);
  EXPECT_GT(work.playbackBlocks.load(), 100);
  EXPECT_GT(work.samplesPlayed.load(), 0);
  EXPECT_GT(work.hostCycles.load(), 10);
  EXPECT_GT(work.healthReads.load(), 10);
}

} // namespace
} // namespace txaudio::test
