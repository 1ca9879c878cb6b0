// Host operations whose cost the callbacks set: StopCapture/StopPlayback,
// which wait for a callback still using the ports they detach, and
// SetCaptureBufferInDll at its largest, against malloc + memset.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace txaudio::bench {
namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

struct DirectionOps {
  PortTotal *table;
  int32_t (*registerBuffer)(int32_t *, int32_t, int32_t);
  void (*start)();
  void (*stop)();
  bool capture;
};

// The callback of one direction runs back to back on its own thread, as on a
// card whose audio thread never sleeps: a stop almost always finds a callback
// in flight.  Each stop is timed alone; the counters give its median and
// 99th percentile, and the median duration of one callback moving all 32
// ports, measured first on this thread, to compare with.
void BM_StopWait(benchmark::State &state, DirectionOps ops) {
  constexpr int32_t kChannels = 32;
  constexpr int32_t kPortSamples = 16 * kFrames; // outlives the few blocks of one trial
  const auto trials = static_cast<int>(state.range(0));
  resetEngine(kChannels);
  std::vector<std::vector<int32_t>> buffers(kChannels, std::vector<int32_t>(kPortSamples));
  std::vector<int32_t> block(static_cast<size_t>(kChannels) * kFrames, 7);

  auto runCallback = [&] {
    if (ops.capture)
      recordCallback(block.data(), nullptr, kFrames, nullptr, 0, ops.table);
    else
      playCallback(nullptr, block.data(), kFrames, nullptr, 0, ops.table);
  };

  std::vector<double> callbackDurations;
  for (int32_t port = 0; port < kChannels; ++port)
    ops.registerBuffer(buffers[port].data(), kPortSamples * 4, port);
  ops.start();
  for (int i = 0; i < 15; ++i) { // stays short of the buffers' end
    const auto begin = Clock::now();
    runCallback();
    callbackDurations.push_back(microseconds(Clock::now() - begin));
  }
  ops.stop();

  std::atomic<bool> quit{false};
  std::atomic<uint64_t> callbacks{0};
  std::thread audio([&] {
    while (!quit.load(std::memory_order_relaxed)) {
      runCallback();
      callbacks.fetch_add(1, std::memory_order_release);
    }
  });

  std::vector<double> waits;
  for (auto _ : state) {
    waits.clear();
    for (int trial = 0; trial < trials; ++trial) {
      for (int32_t port = 0; port < kChannels; ++port)
        ops.registerBuffer(buffers[port].data(), kPortSamples * 4, port);
      ops.start();
      // Let the armed ports reach the audio thread.
      const uint64_t seen = callbacks.load(std::memory_order_acquire);
      while (callbacks.load(std::memory_order_acquire) < seen + 2)
        std::this_thread::yield();
      const auto begin = Clock::now();
      ops.stop();
      waits.push_back(microseconds(Clock::now() - begin));
    }
  }
  quit.store(true);
  audio.join();
  Finish();

  state.counters["median_us"] = percentile(waits, 0.5);
  state.counters["p99_us"] = percentile(waits, 0.99);
  state.counters["callback_us"] = percentile(callbackDurations, 0.5);
}

BENCHMARK_CAPTURE(BM_StopWait, StopCapture,
                  DirectionOps{&inputPortTotal, SetCaptureBuffer, StartCapture, StopCapture, true})
    ->Arg(500)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StopWait, StopPlayback,
                  DirectionOps{&outputPortTotal, SetPlayBuffer, StartPlayback, StopPlayback, false})
    ->Arg(500)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The largest owned buffer: 100 s at 192000 Hz, 76.8 MB.  Allocating and
// clearing it is all SetCaptureBufferInDll does; the fresh pages' faults
// dominate both it and the baseline.
constexpr float kSeconds = 100.0f;
constexpr size_t kOwnedSamples = 100 * 192000;

void BM_SetCaptureBufferInDll(benchmark::State &state) {
  resetEngine(32);
  SetSampleRate(192000.0);
  for (auto _ : state) {
    int32_t *buffer = nullptr;
    int32_t samples = 0;
    const int32_t result = SetCaptureBufferInDll(0, &buffer, &samples, kSeconds);
    benchmark::DoNotOptimize(buffer);
    if (result != 0) {
      state.SkipWithError(("SetCaptureBufferInDll returned " + std::to_string(result)).c_str());
      break;
    }
    state.PauseTiming();
    StartCapture(); // a stop detaches the port, so that it may be released
    StopCapture();
    ReleaseCaptureBufferInDll(0);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOwnedSamples * 4));
  SetSampleRate(44100.0);
  Finish();
}

void BM_MallocMemset(benchmark::State &state) {
  for (auto _ : state) {
    void *buffer = std::malloc(kOwnedSamples * 4);
    benchmark::DoNotOptimize(buffer); // keeps malloc + memset from becoming calloc
    std::memset(buffer, 0, kOwnedSamples * 4);
    benchmark::ClobberMemory();
    state.PauseTiming();
    std::free(buffer);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOwnedSamples * 4));
}

// The same bytes with their pages already mapped: the memory bandwidth alone.
void BM_MemsetFaultedIn(benchmark::State &state) {
  std::vector<int32_t> buffer(kOwnedSamples, 1);
  for (auto _ : state) {
    std::memset(buffer.data(), 0, kOwnedSamples * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOwnedSamples * 4));
}

BENCHMARK(BM_SetCaptureBufferInDll)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MallocMemset)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemsetFaultedIn)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace txaudio::bench
