// Atomic access to the port tables and flags that the host's threads share
// with the two audio threads.  The exported data keeps its plain C layout;
// every shared access goes through std::atomic_ref over it.
//
// Orderings:
//  - a host arms a port by writing buffer/position/length and then storing
//    finished = 0 with release; a callback loads finished with acquire
//    (seq_cst, see callback_gate.h) before it reads the other fields;
//  - a callback publishes the samples it wrote by storing position and then
//    finished with release; the host reads them after an acquire load.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "txaudio.h"

namespace txaudio {

static_assert(sizeof(PortRecord) == 2 * sizeof(void *) + 8, "PortRecord layout");
static_assert(offsetof(PortRecord, buffer) == 0);
static_assert(offsetof(PortRecord, position) == sizeof(void *));
static_assert(offsetof(PortRecord, length) == sizeof(void *) + 4);
static_assert(offsetof(PortRecord, finished) == sizeof(void *) + 8);
static_assert(offsetof(PortTotal, count) == 0);
static_assert(offsetof(PortTotal, ports) == alignof(PortRecord));
static_assert(sizeof(PortTotal) == alignof(PortRecord) + PortCount * sizeof(PortRecord));
static_assert(sizeof(bool) == 1);
static_assert(std::atomic_ref<bool>::is_always_lock_free);
static_assert(std::atomic_ref<int32_t>::is_always_lock_free);
static_assert(std::atomic_ref<int32_t *>::is_always_lock_free);

template <typename T> inline std::atomic_ref<T> shared(T &field) noexcept {
  return std::atomic_ref<T>(field);
}

inline bool validPort(int32_t port) noexcept { return port >= 0 && port < PortCount; }

// A host written in another language can hand over any address; the library
// stores samples and results only through properly aligned ones.
template <typename T> bool aligned(const T *pointer) noexcept {
  return reinterpret_cast<uintptr_t>(pointer) % alignof(T) == 0;
}

// Ports a callback serves and a status query consults: the channel count,
// never more than the table holds.
inline uint32_t servedPorts(int32_t channels) noexcept {
  if (channels <= 0) return 0;
  return static_cast<uint32_t>(channels < PortCount ? channels : int32_t{PortCount});
}

} // namespace txaudio
