/* A program another project would write: built only from the installed
 * package, it links libtxaudio.so and calls into it. */
#include <stdio.h>
#include <txaudio.h>

int main(void) {
  const int32_t rate = GetCurrentSampleRateInt();
  printf("GetCurrentSampleRateInt: %d\n", rate);
  return rate == 44100 ? 0 : 1;
}
