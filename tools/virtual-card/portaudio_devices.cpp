// Lists the devices PortAudio sees, one a line: index, name, input channels,
// output channels, default sample rate and host API, separated by tabs.
// Exit status 0 when PortAudio started, 1 when it did not.
#include <portaudio.h>

#include <cstdio>

int main() {
  if (Pa_Initialize() != paNoError) return 1;
  const PaDeviceIndex count = Pa_GetDeviceCount();
  for (PaDeviceIndex index = 0; index < count; ++index) {
    const PaDeviceInfo *info = Pa_GetDeviceInfo(index);
    if (info == nullptr) continue;
    const PaHostApiInfo *api = Pa_GetHostApiInfo(info->hostApi);
    std::printf("%d\t%s\t%d\t%d\t%.0f\t%s\n", index, info->name, info->maxInputChannels,
                info->maxOutputChannels, info->defaultSampleRate, api != nullptr ? api->name : "");
  }
  Pa_Terminate();
  return count < 0 ? 1 : 0;
}
