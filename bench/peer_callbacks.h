// The callbacks a host programmer would write by hand for the same tables:
// a frame loop around a channel loop, the library's end-of-buffer rules and
// its acquire/release publishing, nothing else.  The benchmarks measure the
// library's callbacks against them.
#pragma once

#include <portaudio.h>

namespace txaudio::bench {

int peerRecordCallback(const void *input, void *output, unsigned long frameCount,
                       const PaStreamCallbackTimeInfo *timeInfo, PaStreamCallbackFlags statusFlags,
                       void *userData) noexcept;

int peerPlayCallback(const void *input, void *output, unsigned long frameCount,
                     const PaStreamCallbackTimeInfo *timeInfo, PaStreamCallbackFlags statusFlags,
                     void *userData) noexcept;

} // namespace txaudio::bench
