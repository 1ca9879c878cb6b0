// A stand-in PortAudio for the loader tests: every function the library binds,
// defined against <portaudio.h> so that a signature that drifts from
// PortAudio's fails to compile.  Each call is counted, so a test can tell
// whether the library talked to PortAudio at all.  Built once complete and
// once without Pa_GetVersionInfo.
#include <portaudio.h>

extern "C" {

__attribute__((visibility("default"))) int standinCalls = 0;

PaDeviceIndex Pa_GetDeviceCount(void) {
  ++standinCalls;
  return 0;
}
const PaDeviceInfo *Pa_GetDeviceInfo(PaDeviceIndex) {
  ++standinCalls;
  return nullptr;
}
const PaHostApiInfo *Pa_GetHostApiInfo(PaHostApiIndex) {
  ++standinCalls;
  return nullptr;
}
int Pa_GetVersion(void) {
  ++standinCalls;
  return 0x130600;
}
#ifndef STANDIN_WITHOUT_GET_VERSION_INFO
const PaVersionInfo *Pa_GetVersionInfo() {
  ++standinCalls;
  return nullptr;
}
#endif
// Fails, so that a Prepare that gets this far stops at once.
PaError Pa_Initialize(void) {
  ++standinCalls;
  return paNotInitialized;
}
PaError Pa_IsFormatSupported(const PaStreamParameters *, const PaStreamParameters *, double) {
  ++standinCalls;
  return paFormatIsSupported;
}
PaError Pa_OpenStream(PaStream **, const PaStreamParameters *, const PaStreamParameters *, double,
                      unsigned long, PaStreamFlags, PaStreamCallback *, void *) {
  ++standinCalls;
  return paInternalError;
}
PaError Pa_StartStream(PaStream *) {
  ++standinCalls;
  return paInternalError;
}
PaError Pa_Terminate(void) {
  ++standinCalls;
  return paNoError;
}

} // extern "C"
