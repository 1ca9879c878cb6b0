// Shared by the tests that drive the whole library through the stand-in
// PortAudio: standard output captured around a call, scripted devices, and a
// fixture that leaves the process-wide library and stand-in as a fresh
// process would have them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "standin_portaudio.h"
#include "txaudio.h"

namespace test_support {

// Runs `call` with file descriptor 1 sent to a temporary file and returns
// its result and everything written there, byte for byte.
template <typename Call> auto capturedStdout(Call &&call) {
  std::fflush(stdout);
  std::FILE *sink = std::tmpfile();
  const int saved = dup(STDOUT_FILENO);
  dup2(fileno(sink), STDOUT_FILENO);
  auto result = call();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string text;
  std::rewind(sink);
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, sink)) > 0;)
    text.append(chunk, n);
  std::fclose(sink);
  return std::pair{result, text};
}

// The result of `call`, its output discarded.
template <typename Call> auto quietly(Call &&call) {
  return capturedStdout(std::forward<Call>(call)).first;
}

// A device as a typical driver reports it: ALSA, struct version 2.
inline StandinDevice device(const char *name, int inputs, int outputs) {
  return {name, "ALSA", 2, inputs, outputs, 0.0087, 0.0058, 0.0348, 0.0464, 44100.0};
}

// The library's state is process-wide: every test starts from a bound
// library with no card session, at 44100 Hz, on an empty stand-in machine,
// and ends its card session whatever happened.
class FreshLibrary : public ::testing::Test {
protected:
  void SetUp() override {
    quietly(Finish);
    standin_reset();
    ASSERT_EQ(SetSampleRate(44100.0), 0);
    ASSERT_EQ(quietly(LoadLibrary), 0);
  }
  void TearDown() override {
    quietly(Finish);
    standin_reset();
  }
};

} // namespace test_support
