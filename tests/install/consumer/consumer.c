/* A program another project would write: built only from the installed
 * package, it links libtxaudio.so and calls into it.  LoadLibrary binds the
 * PortAudio the install linked beside the library: the installed layout
 * passes the library's own check of who could have replaced it. */
#include <stdio.h>
#include <txaudio.h>

int main(void) {
  const int32_t rate = GetCurrentSampleRateInt();
  printf("GetCurrentSampleRateInt: %d\n", rate);
  const int32_t loaded = LoadLibrary();
  printf("LoadLibrary: %d %s\n", loaded, GetLastLoadError());
  return rate == 44100 && loaded == 0 ? 0 : 1;
}
