// The loops that move samples between an interleaved block and the ports'
// buffers, for the stream callbacks.
//
// REAL-TIME CODE: called from recordCallback and playCallback.  Nothing here
// allocates, locks, waits, prints or makes a system call.
//
// The kernels take the callbacks' per-channel plans as they are: a capture
// plan has `destination` and `frames` (samples to store; 0 for a channel
// that takes nothing), a playback plan has `source` and `frames` (samples to
// take; silence after them, and all silence for 0).  Every buffer receives
// exactly the samples, and only the samples, that a frame-by-frame copy
// would store, and a playback block receives exactly that copy's values.
//
// The kernel follows the stride (the card's channel count):
//  - 1 channel: the block is the port's run of samples, one memcpy;
//  - 2 channels: four frames are two 16-byte rows, split into (or merged
//    from) one 4-sample run per port with two shuffles;
//  - 3 or more: four neighbouring channels move together.  Four frames of
//    four channels are a 4x4 square of the block, loaded as four 16-byte rows,
//    transposed in registers and stored as one 16-byte run per port (the
//    reverse for playback): a quarter of the loads and stores of a
//    sample-by-sample copy, which the compiler cannot vectorise itself for a
//    stride of 8 or more.  When the served channels are not a multiple of
//    four, the last group starts four channels before the end and overlaps
//    the one before it: the channels they share are stored twice with the
//    same samples.  Three channels use the square with three live columns.
//    The work goes in tiles of frames (tileFrames), so that one tile of the
//    block stays in the L1 cache while every port takes its run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace txaudio::kernels {

// Frames per tile: the tile's part of the block (8 KiB, and 64 frames at
// least) stays in the L1 cache while every port takes its run.  Fewer
// channels take longer tiles, so fewer passes over the groups: at 4 channels
// hot, 64-frame tiles measured twice the time of one 512-frame tile.
inline unsigned long tileFrames(uint32_t served) noexcept {
  return std::max(64ul, (8192ul / 4 / static_cast<unsigned long>(served)) & ~7ul);
}

// Four samples in one 16-byte register (SSE2 on x86-64, NEON on ARM64).
// Loads and stores go through memcpy: neither buffers nor blocks are aligned.
using Lanes = int32_t __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Lanes load4(const int32_t *from) noexcept {
  Lanes v;
  std::memcpy(&v, from, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store4(int32_t *to, Lanes v) noexcept {
  std::memcpy(to, &v, sizeof v);
}

// Rows a, b, c, d become columns: a = {a0, b0, c0, d0}, b = {a1, b1, c1, d1}...
[[gnu::always_inline]] inline void transpose4(Lanes &a, Lanes &b, Lanes &c, Lanes &d) noexcept {
  const Lanes ab01 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const Lanes ab23 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const Lanes cd01 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const Lanes cd23 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(ab01, cd01, 0, 1, 4, 5);
  b = __builtin_shufflevector(ab01, cd01, 2, 3, 6, 7);
  c = __builtin_shufflevector(ab23, cd23, 0, 1, 4, 5);
  d = __builtin_shufflevector(ab23, cd23, 2, 3, 6, 7);
}

// Asks for the next tile's lines of each port of a group (destinations on
// capture, sources on playback): 32 ports are more streams than the
// hardware prefetcher follows.
template <typename Plan>
[[gnu::always_inline]] inline void
prefetchNextTile(const Plan *group, int ports, unsigned long last, unsigned long tile) noexcept {
  for (int i = 0; i < ports; ++i) {
    if (last + tile > group[i].frames) continue;
    for (unsigned long k = 0; k < tile; k += 16) {
      if constexpr (requires { group[i].destination; })
        __builtin_prefetch(group[i].destination + last + k, 1);
      else
        __builtin_prefetch(group[i].source + last + k, 0);
    }
  }
}

#if defined(__x86_64__)
// Processors with AVX2 (nearly every x86-64 machine since 2013) move a group
// of four channels eight frames at a time in 32-byte registers: one 4x4
// transpose in each half of the registers does the work of two 4x4 squares
// with half the shuffles.  Decided once at load time; the library is built for baseline
// x86-64 (SSE2).
inline const bool hasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

using Lanes8 = int32_t __attribute__((vector_size(32)));

[[gnu::target("avx2"), gnu::always_inline]] inline Lanes8 load8(const int32_t *from) noexcept {
  Lanes8 v;
  std::memcpy(&v, from, sizeof v);
  return v;
}

[[gnu::target("avx2"), gnu::always_inline]] inline void store8(int32_t *to, Lanes8 v) noexcept {
  std::memcpy(to, &v, sizeof v);
}

// Four samples at `low` in the lower half, four at `high` in the upper.
[[gnu::target("avx2"), gnu::always_inline]] inline Lanes8 halves(const int32_t *low,
                                                                 const int32_t *high) noexcept {
  return __builtin_shufflevector(load4(low), load4(high), 0, 1, 2, 3, 4, 5, 6, 7);
}

// transpose4 in each 128-bit half at once.
[[gnu::target("avx2"), gnu::always_inline]] inline void
transposeHalves(Lanes8 &a, Lanes8 &b, Lanes8 &c, Lanes8 &d) noexcept {
  const Lanes8 ab01 = __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13);
  const Lanes8 ab23 = __builtin_shufflevector(a, b, 2, 10, 3, 11, 6, 14, 7, 15);
  const Lanes8 cd01 = __builtin_shufflevector(c, d, 0, 8, 1, 9, 4, 12, 5, 13);
  const Lanes8 cd23 = __builtin_shufflevector(c, d, 2, 10, 3, 11, 6, 14, 7, 15);
  a = __builtin_shufflevector(ab01, cd01, 0, 1, 8, 9, 4, 5, 12, 13);
  b = __builtin_shufflevector(ab01, cd01, 2, 3, 10, 11, 6, 7, 14, 15);
  c = __builtin_shufflevector(ab23, cd23, 0, 1, 8, 9, 4, 5, 12, 13);
  d = __builtin_shufflevector(ab23, cd23, 2, 3, 10, 11, 6, 7, 14, 15);
}

// Four channels from `corner`, eight frames at a time from `first` while
// every port of the group takes them; returns the first frame not moved.
// Row r of a register's lower half is frame j + r, of its upper half frame
// j + 4 + r; after the transposes each register holds one port's 8 frames.
template <typename Plan>
[[gnu::target("avx2")]] unsigned long scatterEights(const Plan *group, const int32_t *corner,
                                                    size_t stride, unsigned long first,
                                                    unsigned long last) noexcept {
  unsigned long together = last;
  for (int i = 0; i < 4; ++i)
    together = std::min(together, group[i].frames);
  // Local copies: a store through a buffer could alias the plans as far as
  // the compiler knows, which would reload every pointer after every store.
  int32_t *to[4];
  for (int i = 0; i < 4; ++i)
    to[i] = group[i].destination;
  const size_t down = 4 * stride;
  unsigned long j = first;
  for (; j + 8 <= together; j += 8) {
    const int32_t *row = corner + j * stride;
    Lanes8 a = halves(row, row + down), b = halves(row + stride, row + stride + down),
           c = halves(row + 2 * stride, row + 2 * stride + down),
           d = halves(row + 3 * stride, row + 3 * stride + down);
    transposeHalves(a, b, c, d);
    store8(to[0] + j, a);
    store8(to[1] + j, b);
    store8(to[2] + j, c);
    store8(to[3] + j, d);
  }
  return j;
}

// The reverse: four ports' runs of eight frames into the block while every
// port of the group has samples; returns the first frame not written.
template <typename Plan>
[[gnu::target("avx2")]] unsigned long gatherEights(const Plan *group, int32_t *corner,
                                                   size_t stride, unsigned long first,
                                                   unsigned long last) noexcept {
  unsigned long together = last;
  for (int i = 0; i < 4; ++i)
    together = std::min(together, group[i].frames);
  const int32_t *from[4]; // local copies, as on capture
  for (int i = 0; i < 4; ++i)
    from[i] = group[i].source;
  const size_t down = 4 * stride;
  unsigned long j = first;
  for (; j + 8 <= together; j += 8) {
    Lanes8 a = load8(from[0] + j), b = load8(from[1] + j), c = load8(from[2] + j),
           d = load8(from[3] + j);
    transposeHalves(a, b, c, d); // a = {frame j | frame j + 4}, b = {j + 1 | j + 5}...
    int32_t *row = corner + j * stride;
    store4(row, __builtin_shufflevector(a, a, 0, 1, 2, 3));
    store4(row + down, __builtin_shufflevector(a, a, 4, 5, 6, 7));
    store4(row + stride, __builtin_shufflevector(b, b, 0, 1, 2, 3));
    store4(row + stride + down, __builtin_shufflevector(b, b, 4, 5, 6, 7));
    store4(row + 2 * stride, __builtin_shufflevector(c, c, 0, 1, 2, 3));
    store4(row + 2 * stride + down, __builtin_shufflevector(c, c, 4, 5, 6, 7));
    store4(row + 3 * stride, __builtin_shufflevector(d, d, 0, 1, 2, 3));
    store4(row + 3 * stride + down, __builtin_shufflevector(d, d, 4, 5, 6, 7));
  }
  return j;
}

// Two channels, eight frames at a time while both ports take them (capture)
// or have samples (playback); return the first frame not moved.
template <typename Plan>
[[gnu::target("avx2")]] unsigned long scatterPairEights(const Plan *pair, const int32_t *block,
                                                        unsigned long together) noexcept {
  int32_t *left = pair[0].destination, *right = pair[1].destination;
  unsigned long j = 0;
  for (; j + 8 <= together; j += 8) {
    const Lanes8 a = load8(block + 2 * j), b = load8(block + 2 * j + 8);
    // In each half first ({l0 l1 l4 l5 | l2 l3 l6 l7}), then the middle
    // quarters swap: two single-cycle shuffles per port.
    const Lanes8 l = __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14);
    const Lanes8 r = __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
    store8(left + j, __builtin_shufflevector(l, l, 0, 1, 4, 5, 2, 3, 6, 7));
    store8(right + j, __builtin_shufflevector(r, r, 0, 1, 4, 5, 2, 3, 6, 7));
  }
  return j;
}

template <typename Plan>
[[gnu::target("avx2")]] unsigned long gatherPairEights(const Plan *pair, int32_t *block,
                                                       unsigned long together) noexcept {
  const int32_t *left = pair[0].source, *right = pair[1].source;
  unsigned long j = 0;
  for (; j + 8 <= together; j += 8) {
    const Lanes8 l = load8(left + j), r = load8(right + j);
    store8(block + 2 * j, __builtin_shufflevector(l, r, 0, 8, 1, 9, 2, 10, 3, 11));
    store8(block + 2 * j + 8, __builtin_shufflevector(l, r, 4, 12, 5, 13, 6, 14, 7, 15));
  }
  return j;
}
#endif

// ---- Capture: block -> ports -------------------------------------------

// Frames [first, end) of the channel whose first sample is `column[0]`.
template <typename Plan>
void scatterRun(const Plan &plan, const int32_t *column, size_t stride, unsigned long first,
                unsigned long end) noexcept {
  for (unsigned long j = first; j < end; ++j)
    plan.destination[j] = column[j * stride];
}

// Frames [first, last) of `kColumns` neighbouring channels (3 or 4), the
// first of which starts at `corner`.  Every row load reads four samples:
// with three columns the fourth is the next frame's first channel, so the
// squares stop one frame before the block's end (`frameCount`).
template <int kColumns, typename Plan>
void scatterSquares(const Plan *group, const int32_t *corner, size_t stride, unsigned long first,
                    unsigned long last, unsigned long frameCount) noexcept {
  unsigned long together = last; // frames that every port taking this tile takes
  unsigned taking = 0;           // bit i: port i takes frames of this tile
  for (int i = 0; i < kColumns; ++i) {
    if (group[i].frames <= first) continue;
    together = std::min(together, group[i].frames);
    taking |= 1u << i;
  }
  if (taking == 0) return;
  if (kColumns == 3) together = std::min(together, frameCount - 1);

  unsigned long j = first;
  constexpr unsigned kAll = (1u << kColumns) - 1;
  if (taking == kAll) {
    // Local copies: a store through a buffer could alias the plans as far as
    // the compiler knows, which would reload every pointer after every store.
    int32_t *to[kColumns];
    for (int i = 0; i < kColumns; ++i)
      to[i] = group[i].destination;
    for (; j + 4 <= together; j += 4) {
      const int32_t *square = corner + j * stride;
      Lanes a = load4(square), b = load4(square + stride), c = load4(square + 2 * stride),
            d = load4(square + 3 * stride);
      transpose4(a, b, c, d);
      store4(to[0] + j, a);
      store4(to[1] + j, b);
      store4(to[2] + j, c);
      if constexpr (kColumns == 4) store4(to[kColumns - 1] + j, d);
    }
  } else {
    for (; j + 4 <= together; j += 4) {
      const int32_t *square = corner + j * stride;
      Lanes a = load4(square), b = load4(square + stride), c = load4(square + 2 * stride),
            d = load4(square + 3 * stride);
      transpose4(a, b, c, d);
      if (taking & 1u) store4(group[0].destination + j, a);
      if (taking & 2u) store4(group[1].destination + j, b);
      if (taking & 4u) store4(group[2].destination + j, c);
      if constexpr (kColumns == 4)
        if (taking & 8u) store4(group[3].destination + j, d);
    }
  }
  for (int i = 0; i < kColumns; ++i)
    scatterRun(group[i], corner + i, stride, j, std::min(last, group[i].frames));
}

// Two channels: frames j..j+3 are two rows {l0 r0 l1 r1} {l2 r2 l3 r3}.
template <typename Plan>
void scatterPairs(const Plan *pair, const int32_t *block, unsigned long frameCount) noexcept {
  if (pair[0].frames == 0 && pair[1].frames == 0) return;
  unsigned long together = frameCount;
  for (int i = 0; i < 2; ++i)
    if (pair[i].frames > 0) together = std::min(together, pair[i].frames);
  int32_t *left = pair[0].frames > 0 ? pair[0].destination : nullptr;
  int32_t *right = pair[1].frames > 0 ? pair[1].destination : nullptr;
  unsigned long j = 0;
#if defined(__x86_64__)
  if (hasAvx2 && left != nullptr && right != nullptr) j = scatterPairEights(pair, block, together);
#endif
  for (; j + 4 <= together; j += 4) {
    const Lanes a = load4(block + 2 * j), b = load4(block + 2 * j + 4);
    if (left != nullptr) store4(left + j, __builtin_shufflevector(a, b, 0, 2, 4, 6));
    if (right != nullptr) store4(right + j, __builtin_shufflevector(a, b, 1, 3, 5, 7));
  }
  for (int i = 0; i < 2; ++i)
    scatterRun(pair[i], block + i, 2, j, pair[i].frames);
}

// The block's `frameCount` frames into every served channel's port.  With a
// stride above `served` the channels past the ports are skipped.
template <typename Plan>
void scatterBlock(const Plan *plans, uint32_t served, const int32_t *block, size_t stride,
                  unsigned long frameCount) noexcept {
  if (stride == 1) {
    if (plans[0].frames > 0)
      std::memcpy(plans[0].destination, block, plans[0].frames * sizeof(int32_t));
    return;
  }
  if (stride == 2) {
    scatterPairs(plans, block, frameCount);
    return;
  }
  const unsigned long tile = tileFrames(served);
  for (unsigned long first = 0; first < frameCount; first += tile) {
    const unsigned long last = std::min(frameCount, first + tile);
    if (served < 4) {
      prefetchNextTile(plans, 3, last, tile);
      scatterSquares<3>(plans, block, stride, first, last, frameCount);
      continue;
    }
    for (uint32_t channel = 0; channel < served; channel += 4) {
      const uint32_t start = std::min(channel, served - 4);
      prefetchNextTile(plans + start, 4, last, tile);
      unsigned long from = first;
#if defined(__x86_64__)
      if (hasAvx2) from = scatterEights(plans + start, block + start, stride, first, last);
#endif
      scatterSquares<4>(plans + start, block + start, stride, from, last, frameCount);
    }
  }
}

// ---- Playback: ports -> block ------------------------------------------

// Frames j..j+3 of a playback port: its samples while it has them, zeros
// after.  Never reads past the port's samples.
template <typename Plan>
[[gnu::always_inline]] inline Lanes fourFrames(const Plan &plan, unsigned long j) noexcept {
  if (j + 4 <= plan.frames) return load4(plan.source + j);
  Lanes v = {0, 0, 0, 0};
  for (unsigned long k = 0; k < 4 && j + k < plan.frames; ++k)
    v[k] = plan.source[j + k];
  return v;
}

// Four columns of four frames into the 4x4 square whose first row starts at
// `square`.
[[gnu::always_inline]] inline void putSquare(int32_t *square, size_t stride, Lanes a, Lanes b,
                                             Lanes c, Lanes d) noexcept {
  transpose4(a, b, c, d);
  store4(square, a);
  store4(square + stride, b);
  store4(square + 2 * stride, c);
  store4(square + 3 * stride, d);
}

// Frames [first, last) of the channel whose first sample is `column[0]`.
template <typename Plan>
void gatherRun(const Plan &plan, int32_t *column, size_t stride, unsigned long first,
               unsigned long last) noexcept {
  const unsigned long end = std::clamp(plan.frames, first, last);
  for (unsigned long j = first; j < end; ++j)
    column[j * stride] = plan.source[j];
  for (unsigned long j = end; j < last; ++j)
    column[j * stride] = 0;
}

// Frames [first, last) of `kColumns` neighbouring channels (3 or 4).  With
// three columns each row store also writes the next frame's first channel
// (a zero), which that frame's own store then overwrites; so the squares
// stop one frame before the block's end.
template <int kColumns, typename Plan>
void gatherSquares(const Plan *group, int32_t *corner, size_t stride, unsigned long first,
                   unsigned long last, unsigned long frameCount) noexcept {
  const unsigned long squaresEnd = kColumns == 3 ? std::min(last, frameCount - 1) : last;
  unsigned long together = squaresEnd; // frames for which every port has samples
  for (int i = 0; i < kColumns; ++i)
    together = std::min(together, group[i].frames);

  unsigned long j = first;
  const int32_t *from[kColumns]; // local copies, as on capture
  for (int i = 0; i < kColumns; ++i)
    from[i] = group[i].source;
  for (; j + 4 <= together; j += 4) {
    Lanes fourth = {0, 0, 0, 0};
    if constexpr (kColumns == 4) fourth = load4(from[kColumns - 1] + j);
    putSquare(corner + j * stride, stride, load4(from[0] + j), load4(from[1] + j),
              load4(from[2] + j), fourth);
  }
  for (; j + 4 <= squaresEnd; j += 4) {
    Lanes fourth = {0, 0, 0, 0};
    if constexpr (kColumns == 4) fourth = fourFrames(group[3], j);
    putSquare(corner + j * stride, stride, fourFrames(group[0], j), fourFrames(group[1], j),
              fourFrames(group[2], j), fourth);
  }
  for (int i = 0; i < kColumns; ++i)
    gatherRun(group[i], corner + i, stride, j, last);
}

// Two channels: one run of four frames per port, merged into two rows.
template <typename Plan>
void gatherPairs(const Plan *pair, int32_t *block, unsigned long frameCount) noexcept {
  const unsigned long together = std::min(pair[0].frames, pair[1].frames);
  unsigned long j = 0;
#if defined(__x86_64__)
  if (hasAvx2) j = gatherPairEights(pair, block, together);
#endif
  for (; j + 4 <= together; j += 4) {
    const Lanes l = load4(pair[0].source + j), r = load4(pair[1].source + j);
    store4(block + 2 * j, __builtin_shufflevector(l, r, 0, 4, 1, 5));
    store4(block + 2 * j + 4, __builtin_shufflevector(l, r, 2, 6, 3, 7));
  }
  for (; j + 4 <= frameCount; j += 4) {
    const Lanes l = fourFrames(pair[0], j), r = fourFrames(pair[1], j);
    store4(block + 2 * j, __builtin_shufflevector(l, r, 0, 4, 1, 5));
    store4(block + 2 * j + 4, __builtin_shufflevector(l, r, 2, 6, 3, 7));
  }
  for (int i = 0; i < 2; ++i)
    gatherRun(pair[i], block + i, 2, j, frameCount);
}

// Every served channel of the block's `frameCount` frames: the port's
// samples, then silence.  Channels past `served` are left to the caller.
template <typename Plan>
void gatherBlock(const Plan *plans, uint32_t served, int32_t *block, size_t stride,
                 unsigned long frameCount) noexcept {
  if (stride == 1) {
    const unsigned long frames = plans[0].frames;
    if (frames > 0) std::memcpy(block, plans[0].source, frames * sizeof(int32_t));
    std::memset(block + frames, 0, (frameCount - frames) * sizeof(int32_t));
    return;
  }
  if (stride == 2) {
    gatherPairs(plans, block, frameCount);
    return;
  }
  const unsigned long tile = tileFrames(served);
  for (unsigned long first = 0; first < frameCount; first += tile) {
    const unsigned long last = std::min(frameCount, first + tile);
    if (served < 4) {
      prefetchNextTile(plans, 3, last, tile);
      gatherSquares<3>(plans, block, stride, first, last, frameCount);
      continue;
    }
    for (uint32_t channel = 0; channel < served; channel += 4) {
      const uint32_t start = std::min(channel, served - 4);
      prefetchNextTile(plans + start, 4, last, tile);
      unsigned long from = first;
#if defined(__x86_64__)
      if (hasAvx2) from = gatherEights(plans + start, block + start, stride, first, last);
#endif
      gatherSquares<4>(plans + start, block + start, stride, from, last, frameCount);
    }
  }
}

} // namespace txaudio::kernels
