/* A host written in C and linked against libtxaudio.so at build time as a
 * non-PIE program, the way older hosts are built.  The loader then copies
 * every exported variable the host reads into the program (copy
 * relocations), and the library must work on those copies: a library that
 * binds its own data references locally (-Bsymbolic, protected visibility,
 * direct PC-relative access) keeps writing to its originals and the host
 * reads stale values.  No PortAudio is loaded: the checks use only what
 * works without a card. */
#include "txaudio.h"

#include <stdio.h>

static int failures;

#define CHECK(condition)                                                                           \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      printf("%s:%d: failed: %s\n", __FILE__, __LINE__, #condition);                               \
      ++failures;                                                                                  \
    }                                                                                              \
  } while (0)

int main(void) {
  CHECK(sampleRate == 44100.0);
  CHECK(SetSampleRate(48000.0) == 0);
  CHECK(sampleRate == 48000.0);
  CHECK(GetCurrentSampleRateInt() == 48000);

  /* Every port reads as armed until the first tear-down detaches it. */
  CHECK(Finish() == 0);
  CHECK(inputPortTotal.ports[3].finished == 1);

  int32_t samples[64];
  for (int i = 0; i < 64; ++i)
    samples[i] = -1;
  CHECK(SetCaptureBuffer(samples, (int32_t)sizeof samples, 3) == 0);
  CHECK(inputPortTotal.ports[3].finished == 0);
  CHECK(inputPortTotal.ports[3].buffer == samples);
  CHECK(inputPortTotal.ports[3].length == 64);
  CHECK(inputPortTotal.ports[3].position == 0);
  CHECK(samples[0] == 0 && samples[63] == 0);

  StartCapture();
  CHECK(isCaptureRunning);
  StopCapture();
  CHECK(!isCaptureRunning);
  CHECK(inputPortTotal.ports[3].finished == 1);
  CHECK(inputPortTotal.ports[3].buffer == NULL);

  int32_t *owned = NULL;
  int32_t ownedSamples = 0;
  CHECK(SetCaptureBufferInDll(5, &owned, &ownedSamples, 0.1f) == 0);
  CHECK(owned != NULL);
  CHECK(pBufferInDll[5] == owned);
  CHECK(ownedSamples == 4800);
  CHECK(inputPortTotal.ports[5].buffer == owned);
  CHECK(inputPortTotal.ports[5].finished == 0);

  CHECK(Finish() == 0);
  CHECK(pBufferInDll[5] == NULL);
  CHECK(inputPortTotal.ports[5].finished == 1);
  CHECK(inputPortTotal.ports[5].buffer == NULL);
  CHECK(maxInputChannels == 0);
  CHECK(!isCaptureRunning);
  CHECK(sampleRate == 48000.0);
  CHECK(TX_Pa_Initialize == NULL);

  if (failures != 0) return 1;
  puts("copy-relocated data reads the library's live state");
  return 0;
}
