// Another library that exports a function named `test`, as a host or a
// plug-in might: loaded globally before libtxaudio.so, it must not change
// where the library looks for PortAudio.
extern "C" __attribute__((visibility("default"))) void test(void) {}
