// The stream callbacks against the floor of their work and against a
// hand-written peer, in one run.
//
// Cases are named BM_<Direction>/<temperature>/<method>/<channels>:
//  - direction: Capture (block -> ports) or Playback (ports -> block);
//  - temperature: hot (every port's buffer and the block together fit the
//    L2 cache) or cold (the ports' buffers together are larger than the last
//    level cache and are walked through, each line touched once per pass);
//  - method: library (recordCallback/playCallback), peer (bench/
//    peer_callbacks.cpp), floor (one memcpy per port of the same bytes into
//    or out of the same port buffers at the same positions, its size opaque
//    to the compiler), and for capture library_owned (the library's callback
//    on blocks from SetCaptureBufferInDll).
// Idle cases compare a callback with nothing to move against a memset of the
// block.  bench/ratios.py turns a JSON run into the tables of
// docs/PERFORMANCE.md.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "peer_callbacks.h"

namespace txaudio::bench {
namespace {

// Hot: four blocks per port, of which the walk uses three (32 ports:
// 256 KiB, plus the 64 KiB block).
// Cold: 96 MiB of port buffers at every channel count, three times the L3.
int32_t portSamples(bool hot, int32_t channels) {
  if (hot) return 4 * static_cast<int32_t>(kFrames);
  return static_cast<int32_t>((96u << 20) / 4 / static_cast<uint32_t>(channels));
}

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

enum class Method { Library, LibraryOwned, Peer, Floor };

// The floor's walk: the same positions in the same buffers as the
// callbacks', rewound at the same point.
struct FloorWalk {
  const ArmedPorts &ports;
  int32_t channels;
  int32_t position = 0;

  void advance() {
    position += static_cast<int32_t>(kFrames);
    if (position + static_cast<int32_t>(kFrames) >= ports.samples()) position = 0;
  }
};

void BM_Capture(benchmark::State &state, bool hot, Method method) {
  const auto channels = static_cast<int32_t>(state.range(0));
  resetEngine(channels);
  const Buffers kind =
      method == Method::LibraryOwned ? Buffers::LibraryBlocks : Buffers::HostMallocs;
  ArmedPorts ports(SetCaptureBuffer, inputPortTotal, channels, portSamples(hot, channels), kind);
  const std::vector<int32_t> block = interleavedBlock(channels);
  FloorWalk walk{ports, channels};
  size_t bytes = kFrames * sizeof(int32_t);
  StartCapture();
  for (auto _ : state) {
    switch (method) {
    case Method::Library:
    case Method::LibraryOwned:
      recordCallback(block.data(), nullptr, kFrames, nullptr, 0, &inputPortTotal);
      ports.rewindBeforeEnd();
      break;
    case Method::Peer:
      peerRecordCallback(block.data(), nullptr, kFrames, nullptr, 0, &inputPortTotal);
      ports.rewindBeforeEnd();
      break;
    case Method::Floor:
      // A memcpy of a constant 2048 bytes becomes an inline `rep movsq`, far
      // slower on mutually misaligned buffers than the library's memcpy.
      benchmark::DoNotOptimize(bytes);
      for (int32_t port = 0; port < channels; ++port)
        std::memcpy(ports.buffer(static_cast<size_t>(port)) + walk.position,
                    block.data() + static_cast<size_t>(port) * kFrames, bytes);
      benchmark::ClobberMemory();
      walk.advance();
      break;
    }
  }
  setBlockCounters(state, channels);
}

void BM_Playback(benchmark::State &state, bool hot, Method method) {
  const auto channels = static_cast<int32_t>(state.range(0));
  resetEngine(channels);
  ArmedPorts ports(SetPlayBuffer, outputPortTotal, channels, portSamples(hot, channels),
                   hot ? Buffers::HostMallocs : Buffers::PageArena);
  std::vector<int32_t> block = interleavedBlock(channels);
  FloorWalk walk{ports, channels};
  size_t bytes = kFrames * sizeof(int32_t);
  StartPlayback();
  for (auto _ : state) {
    switch (method) {
    case Method::Library:
    case Method::LibraryOwned:
      playCallback(nullptr, block.data(), kFrames, nullptr, 0, &outputPortTotal);
      ports.rewindBeforeEnd();
      break;
    case Method::Peer:
      peerPlayCallback(nullptr, block.data(), kFrames, nullptr, 0, &outputPortTotal);
      ports.rewindBeforeEnd();
      break;
    case Method::Floor:
      benchmark::DoNotOptimize(bytes);
      for (int32_t port = 0; port < channels; ++port)
        std::memcpy(block.data() + static_cast<size_t>(port) * kFrames,
                    ports.buffer(static_cast<size_t>(port)) + walk.position, bytes);
      walk.advance();
      break;
    }
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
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
  size_t bytes = block.size() * sizeof(int32_t);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes);
    std::memset(block.data(), 0, bytes);
    benchmark::ClobberMemory();
  }
  setBlockCounters(state, channels);
}

void channelCounts(benchmark::internal::Benchmark *b) {
  for (int channels : {1, 2, 3, 4, 6, 8, 12, 16, 24, 32})
    b->Arg(channels);
}

const bool registered = [] {
  const std::pair<const char *, Method> methods[] = {{"library", Method::Library},
                                                     {"library_owned", Method::LibraryOwned},
                                                     {"peer", Method::Peer},
                                                     {"floor", Method::Floor}};
  for (bool hot : {true, false}) {
    const std::string temperature = hot ? "hot" : "cold";
    for (const auto &[name, method] : methods) {
      // Library blocks are 0.1 s at least: too large for the hot case.
      if (method == Method::LibraryOwned && hot) continue;
      benchmark::RegisterBenchmark(("BM_Capture/" + temperature + "/" + name).c_str(), BM_Capture,
                                   hot, method)
          ->Apply(channelCounts);
      if (method == Method::LibraryOwned) continue;
      benchmark::RegisterBenchmark(("BM_Playback/" + temperature + "/" + name).c_str(), BM_Playback,
                                   hot, method)
          ->Apply(channelCounts);
    }
  }
  return true;
}();

BENCHMARK_CAPTURE(BM_CaptureIdle, flag_clear, Idle::FlagClear)->Apply(channelCounts);
BENCHMARK_CAPTURE(BM_CaptureIdle, all_finished, Idle::AllFinished)->Apply(channelCounts);
BENCHMARK_CAPTURE(BM_PlaybackIdle, flag_clear, Idle::FlagClear)->Apply(channelCounts);
BENCHMARK_CAPTURE(BM_PlaybackIdle, all_finished, Idle::AllFinished)->Apply(channelCounts);
BENCHMARK(BM_Memset)->Apply(channelCounts);

} // namespace
} // namespace txaudio::bench
