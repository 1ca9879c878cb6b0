// The stream callbacks against the floor of their work: moving the block's
// bytes once (memcpy), or clearing the block once (memset).  bench/ratios.py
// turns a JSON run into the callback/baseline table.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_support.h"

namespace txaudio::bench {
namespace {

// Ten seconds at 48000 Hz per port: ~940 blocks between rewinds, and 32
// ports' buffers (61 MB) far beyond any cache, as in a real recording.
constexpr int32_t kPortSamples = 10 * 48000;

std::vector<int32_t> interleavedBlock(int32_t channels) {
  std::vector<int32_t> block(static_cast<size_t>(channels) * kFrames);
  for (size_t k = 0; k < block.size(); ++k)
    block[k] = static_cast<int32_t>(k * 2654435761u);
  return block;
}

void setBlockCounters(benchmark::State &state, int32_t channels) {
  const auto bytes = static_cast<int64_t>(channels) * kFrames * 4;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void BM_Capture(benchmark::State &state) {
  const auto channels = static_cast<int32_t>(state.range(0));
  resetEngine(channels);
  ArmedPorts ports(SetCaptureBuffer, inputPortTotal, channels, kPortSamples);
  const std::vector<int32_t> block = interleavedBlock(channels);
  StartCapture();
  for (auto _ : state) {
    recordCallback(block.data(), nullptr, kFrames, nullptr, 0, &inputPortTotal);
    ports.rewindBeforeEnd();
  }
  setBlockCounters(state, channels);
}

void BM_Playback(benchmark::State &state) {
  const auto channels = static_cast<int32_t>(state.range(0));
  resetEngine(channels);
  ArmedPorts ports(SetPlayBuffer, outputPortTotal, channels, kPortSamples);
  std::vector<int32_t> block = interleavedBlock(channels);
  StartPlayback();
  for (auto _ : state) {
    playCallback(nullptr, block.data(), kFrames, nullptr, 0, &outputPortTotal);
    benchmark::DoNotOptimize(block.data());
    ports.rewindBeforeEnd();
  }
  setBlockCounters(state, channels);
}

// The same bytes moved once between the block and memory that walks through
// as much as all ports' buffers together, so that the baseline meets the
// same cache misses as the callback.
template <bool kIntoBlock> void BM_Memcpy(benchmark::State &state) {
  const auto channels = static_cast<int32_t>(state.range(0));
  const size_t blockSamples = static_cast<size_t>(channels) * kFrames;
  const size_t total = static_cast<size_t>(channels) * kPortSamples;
  std::vector<int32_t> block = interleavedBlock(channels);
  std::vector<int32_t> memory(total, 1);
  size_t offset = 0;
  for (auto _ : state) {
    if (kIntoBlock)
      std::memcpy(block.data(), memory.data() + offset, blockSamples * 4);
    else
      std::memcpy(memory.data() + offset, block.data(), blockSamples * 4);
    benchmark::ClobberMemory();
    offset += blockSamples;
    if (offset + blockSamples > total) offset = 0;
  }
  setBlockCounters(state, channels);
}

enum class Idle { FlagClear, AllFinished };

void BM_CaptureIdle(benchmark::State &state, Idle idle) {
  const auto channels = static_cast<int32_t>(state.range(0));
  resetEngine(channels);
  const std::vector<int32_t> block = interleavedBlock(channels);
  if (idle == Idle::AllFinished) StartCapture(); // every port is finished after a reset
  for (auto _ : state)
    recordCallback(block.data(), nullptr, kFrames, nullptr, 0, &inputPortTotal);
  setBlockCounters(state, channels);
  Finish();
}

void BM_PlaybackIdle(benchmark::State &state, Idle idle) {
  const auto channels = static_cast<int32_t>(state.range(0));
  resetEngine(channels);
  std::vector<int32_t> block = interleavedBlock(channels);
  if (idle == Idle::AllFinished) StartPlayback();
  for (auto _ : state) {
    playCallback(nullptr, block.data(), kFrames, nullptr, 0, &outputPortTotal);
    benchmark::DoNotOptimize(block.data());
  }
  setBlockCounters(state, channels);
  Finish();
}

void BM_Memset(benchmark::State &state) {
  const auto channels = static_cast<int32_t>(state.range(0));
  std::vector<int32_t> block = interleavedBlock(channels);
  for (auto _ : state) {
    std::memset(block.data(), 0, block.size() * 4);
    benchmark::ClobberMemory();
  }
  setBlockCounters(state, channels);
}

void channelCounts(benchmark::internal::Benchmark *b) {
  for (int channels : {1, 2, 8, 16, 32})
    b->Arg(channels);
}

BENCHMARK(BM_Capture)->Apply(channelCounts);
BENCHMARK(BM_Memcpy<false>)->Name("BM_CaptureMemcpy")->Apply(channelCounts);
BENCHMARK(BM_Playback)->Apply(channelCounts);
BENCHMARK(BM_Memcpy<true>)->Name("BM_PlaybackMemcpy")->Apply(channelCounts);
BENCHMARK_CAPTURE(BM_CaptureIdle, flag_clear, Idle::FlagClear)->Apply(channelCounts);
BENCHMARK_CAPTURE(BM_CaptureIdle, all_finished, Idle::AllFinished)->Apply(channelCounts);
BENCHMARK_CAPTURE(BM_PlaybackIdle, flag_clear, Idle::FlagClear)->Apply(channelCounts);
BENCHMARK_CAPTURE(BM_PlaybackIdle, all_finished, Idle::AllFinished)->Apply(channelCounts);
BENCHMARK(BM_Memset)->Apply(channelCounts);

} // namespace
} // namespace txaudio::bench
