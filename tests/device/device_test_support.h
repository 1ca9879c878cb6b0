// Shared by the card set-up tests: standard output captured around a call,
// scripted devices, and a fixture that leaves the process-wide library and
// stand-in as a fresh process would have them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "library_test_support.h"
#include "standin_portaudio.h"
#include "txaudio.h"

namespace device_test {

using test_support::capturedStdout;
using test_support::device;
using test_support::quietly;

// Names a parameterised case after its `label`.
template <typename Case> std::string labelOf(const ::testing::TestParamInfo<Case> &c) {
  return c.param.label;
}

// What every Prepare that gets past PortAudio's start writes first.
inline std::string preamble(int devices) {
  return "PortAudio version: 0x00130600\n"
         "Version text: 'PortAudio V19.6.0-standin'\n"
         "Start to Find Tavrix Card.\n"
         "Totoal number of audio devices in this computer is " +
         std::to_string(devices) + ".\n\n\n\n";
}

// The card's description for a device made by device() above.
inline std::string described(int id, const std::string &name, int inputs, int outputs) {
  return "Find Tavrix Card.\n"
         "Tavrix Card Id:                            " +
         std::to_string(id) + "\n" + "Tavrix Card Name:                          " + name + "\n" +
         "Tavrix Card StructVersion:                 2\n"
         "Tavrix Card HostAPI:                       ALSA\n"
         "Tavrix Card MxInputChannels:               " +
         std::to_string(inputs) + "\n" +
         "Tavrix Card NaxOutputChannels:             " + std::to_string(outputs) + "\n" +
         "Tavrix Card DefaultLowInputLatency:          0.0087\n"
         "Tavrix Card DefaultLowOutputLatency:         0.0058\n"
         "Tavrix Card DefaultHighInputLatency:         0.0348\n"
         "Tavrix Card DefaultHighOutputLatency:        0.0464\n"
         "maxInputChannels is " +
         std::to_string(inputs) + ".\n" + "maxOutputChannels is " + std::to_string(outputs) + ".\n";
}

inline void setDevices(std::initializer_list<StandinDevice> devices) {
  standin_set_devices(devices.begin(), static_cast<int>(devices.size()));
}

// Polls `done` until it holds or `limit` passes; true if it held.
inline bool waitUntil(const std::function<bool()> &done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A fresh library (see FreshLibrary) whose Prepare output a test reads.
class CardTest : public test_support::FreshLibrary {
protected:
  static std::pair<int32_t, std::string> prepare() { return capturedStdout(Prepare); }
};

} // namespace device_test
