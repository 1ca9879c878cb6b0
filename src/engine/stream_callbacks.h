// The two stream callbacks handed to PortAudio when the card's streams are
// opened.  Internal to the library: not exported.
#pragma once

#include <portaudio.h>

extern "C" {

// Scatters an interleaved capture block into the active capture ports.
int recordCallback(const void *input, void *output, unsigned long frameCount,
                   const PaStreamCallbackTimeInfo *timeInfo, PaStreamCallbackFlags statusFlags,
                   void *userData) noexcept;

// Gathers the active playback ports into an interleaved output block,
// silence on every other channel.
int playCallback(const void *input, void *output, unsigned long frameCount,
                 const PaStreamCallbackTimeInfo *timeInfo, PaStreamCallbackFlags statusFlags,
                 void *userData) noexcept;
}
