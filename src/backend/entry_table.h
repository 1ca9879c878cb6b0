// The backend entry table as the loader fills it: the PortAudio names in the
// order in which they are looked up and checked.
#pragma once

#include <array>
#include <cstddef>

#include "txaudio.h"

namespace txaudio {

constexpr std::size_t kEntryCount = 10;

struct EntrySlot {
  const char *name;             // PortAudio's name; the pointer's is "TX_" + name
  void (*store)(void *address); // sets the exported TX_ pointer to what dlsym found
  bool (*isSet)();              // whether the exported TX_ pointer is bound
};

const std::array<EntrySlot, kEntryCount> &entryTable() noexcept;

// True only after a LoadLibrary that bound all ten entries.
bool backendBound() noexcept;
void setBackendBound(bool value) noexcept;

} // namespace txaudio
