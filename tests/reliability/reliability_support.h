// Shared by the reliability tests: quiet calls into the library and a
// scripted card.
#pragma once

#include <unistd.h>

#include <cstdio>

#include "standin_portaudio.h"
#include "txaudio.h"

namespace reliability {

// The result of `call`, with what it writes to standard output discarded.
template <typename Call> auto quietly(Call &&call) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  std::FILE *sink = std::fopen("/dev/null", "w");
  dup2(fileno(sink), STDOUT_FILENO);
  auto result = call();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::fclose(sink);
  return result;
}

// A card as a typical driver reports it.
inline StandinDevice device(const char *name, int inputs, int outputs) {
  return {name, "ALSA", 2, inputs, outputs, 0.0087, 0.0058, 0.0348, 0.0464, 44100.0};
}

} // namespace reliability
