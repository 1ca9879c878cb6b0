// Card set-up and tear-down against the stand-in PortAudio: what Prepare
// writes, what it hands PortAudio, how it fails, and what Finish leaves.
#include <dlfcn.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "device_test_support.h"

using namespace device_test;

namespace {

// Resolves symlinks and relative parts with realpath, so paths reached by different routes compare
// equal. realpath allocates the result with malloc when given a null buffer, which is why it is
// released with std::free. An unresolvable path yields an empty string.
std::string canonical(const std::string &path) {
  char *resolved = realpath(path.c_str(), nullptr);
  std::string result = resolved != nullptr ? resolved : "";
  std::free(resolved);
  return result;
}

StandinStream recorded(int index) {
  StandinStream stream{};
  EXPECT_EQ(standin_stream(index, &stream), 0) << "no stream " << index;
  return stream;
}

// ---- The stand-in is the PortAudio the library loaded -----------------------

TEST_F(CardTest, LibraryBindsTheStandInThisTestControls) {
  Dl_info bound{}, controlled{}, library{};
  ASSERT_NE(dladdr(reinterpret_cast<void *>(TX_Pa_Initialize), &bound), 0);
  ASSERT_NE(dladdr(reinterpret_cast<void *>(&standin_reset), &controlled), 0);
  ASSERT_NE(dladdr(reinterpret_cast<void *>(&LoadLibrary), &library), 0);
  EXPECT_EQ(bound.dli_fbase, controlled.dli_fbase) << bound.dli_fname;
  // Both sides go through canonical because dli_fname gives the path an object was opened by,
  // which may be a link.
  EXPECT_EQ(canonical(bound.dli_fname), canonical(TXAUDIO_LIBRARY_DIR "/libportaudio.so"));
  EXPECT_EQ(canonical(library.dli_fname), canonical(TXAUDIO_LIBRARY_DIR "/libtxaudio.so"));
  EXPECT_EQ(TX_Pa_OpenStream, &Pa_OpenStream);
  // Scripting through the control API is what the library then sees.
  setDevices({device("USB VODevar 8x8", 8, 8)});
  // prepare() returns the result code first and the text the library wrote second. A depth of 1
  // means one Pa_Initialize is outstanding. Two streams means capture and playback were opened.
  ASSERT_EQ(prepare().first, 0);
  EXPECT_EQ(standin_initialize_depth(), 1);
  EXPECT_EQ(standin_stream_count(), 2);
}

// ---- Searching for the card --------------------------------------------------

struct SearchCase {
  const char *label;
  std::vector<StandinDevice> devices;
  int card; // -1: none
};

void PrintTo(const SearchCase &c, std::ostream *os) { *os << c.label; }

class CardSearch : public CardTest, public ::testing::WithParamInterface<SearchCase> {};

// Each case checks the text written, which device records were read, and whether streams were
// opened on the card found.
TEST_P(CardSearch, WritesTheSearchAndExaminesDevicesUpToTheCard) {
  const SearchCase &c = GetParam();
  standin_set_devices(c.devices.data(), static_cast<int>(c.devices.size()));
  const int count = static_cast<int>(c.devices.size());

  const auto [result, text] = prepare();

  EXPECT_EQ(result, 0);
  EXPECT_EQ(numDevices, count);
  // preamble(count) is the text written before the search result, as spelled out in full in
  // DescribesTheCardWithItsOwnValues.
  std::string expected = preamble(count);
  if (c.card < 0) {
    expected += "None Tavrix Card in this computer.\n";
  } else {
    const StandinDevice &card = c.devices[static_cast<size_t>(c.card)];
    expected += described(c.card, card.name, card.maxInputChannels, card.maxOutputChannels);
  }
  EXPECT_EQ(text, expected);

  // Devices before the card are examined once, the card twice (search, then
  // its counts), and none after it.
  const int last = c.card < 0 ? count - 1 : c.card;
  // Example, CardBehindAnotherDevice: count 2 and card 1 give last 1. Device 0 expects 1 call and
  // device 1 expects 2. In LowerCaseNearMissesDoNotMatch no card gives last 4, and every device
  // expects exactly 1 call. With no devices the loop does not run.
  for (int i = 0; i < count; ++i) {
    const int calls = i < last ? 1 : i == last ? (c.card < 0 ? 1 : 2) : 0;
    EXPECT_EQ(standin_device_info_calls(i), calls) << "device " << i;
  }
  // deviceInfo holds the last record read: the card's record, or the last device's when nothing
  // matched. With no devices there is nothing to compare.
  if (count > 0) {
    EXPECT_EQ(deviceInfo, standin_device_record(last));
  }

  // Without a card, Prepare opens nothing and reports zero channels both ways.
  if (c.card < 0) {
    EXPECT_EQ(standin_stream_count(), 0);
    EXPECT_EQ(GetInputChannelCount(), 0);
    EXPECT_EQ(GetOutputChannelCount(), 0);
  } else {
    EXPECT_EQ(idTavrixCard, c.card);
    EXPECT_EQ(GetInputChannelCount(), c.devices[static_cast<size_t>(c.card)].maxInputChannels);
    EXPECT_EQ(GetOutputChannelCount(), c.devices[static_cast<size_t>(c.card)].maxOutputChannels);
    ASSERT_EQ(standin_stream_count(), 2);
    EXPECT_EQ(recorded(0).inputParameters.device, c.card);
    EXPECT_EQ(recorded(1).outputParameters.device, c.card);
  }
  // Prepare opens the streams without asking whether the format is supported.
  EXPECT_EQ(standin_calls(STANDIN_PA_IS_FORMAT_SUPPORTED), 0);
}

// The matching is case-sensitive: "VODevar" and "TX4820" in any other case miss. The first device
// matching either pattern wins, even when it matches only the second pattern.
INSTANTIATE_TEST_SUITE_P(
    Devices, CardSearch,
    ::testing::Values(SearchCase{"NoDevices", {}, -1},
                      SearchCase{"CardBehindAnotherDevice",
                                 {device("HDA Intel", 2, 2), device("USB VODevar 8x8", 8, 8)},
                                 1},
                      SearchCase{"LowerCaseNearMissesDoNotMatch",
                                 {device("HDA Intel", 2, 2), device("txaudio 8x8", 8, 8),
                                  device("usb vodevar", 8, 8), device("tx4820 pro", 8, 8),
                                  device("VODEVAR", 8, 8)},
                                 -1},
                      SearchCase{"FirstOfTwoCardsWins",
                                 {device("HDA Intel", 2, 2), device("USB VODevar 8x8", 8, 8),
                                  device("USB VODevar 16x16", 16, 16)},
                                 1},
                      SearchCase{"SecondPatternMatches",
                                 {device("HDA Intel", 2, 2), device("HDMI 0", 0, 8),
                                  device("TX4820 Pro", 4, 6)},
                                 2},
                      SearchCase{"SecondPatternCardBeforeFirstPatternCard",
                                 {device("TX4820 Pro", 4, 6), device("USB VODevar 8x8", 8, 8)},
                                 0}),
    labelOf<SearchCase>);

// Every value of the description starts in column 44; latencies are %8.4f.
TEST_F(CardTest, DescribesTheCardWithItsOwnValues) {
  // The version is printed as eight uppercase hex digits, and the version text is printed between
  // quotes.
  standin_set_version(0x0013ABCD, "PortAudio V19.7.0-devel, revision 147dd72");
  // The fields run in order: name, host API, struct version, input and output channels, low input
  // and output latency, high input and output latency, and default rate. Each has a distinct value
  // so the description can be traced to its field.
  const StandinDevice devices[] = {
      {"HDMI 0", "JACK Audio Connection Kit", 2, 0, 8, 0.01, 0.01, 0.1, 0.1, 48000.0},
      {"Tavrix USB VODevar 10x12", "ALSA", 3, 10, 12, 0.0087, 0.1, 12.5, 123.45678, 96000.0},
  };
  standin_set_devices(devices, 2);

  const auto [result, text] = prepare();

  EXPECT_EQ(result, 0);
  // The labels are compared byte for byte as the library writes them, spelling included. 123.45678
  // is rounded by %8.4f to 123.4568. "HDMI 0" does not match, so the card Id is 1.
  const std::string description =
      "Tavrix Card Id:                            1\n"
      "Tavrix Card Name:                          Tavrix USB VODevar 10x12\n"
      "Tavrix Card StructVersion:                 3\n"
      "Tavrix Card HostAPI:                       ALSA\n"
      "Tavrix Card MxInputChannels:               10\n"
      "Tavrix Card NaxOutputChannels:             12\n"
      "Tavrix Card DefaultLowInputLatency:          0.0087\n"
      "Tavrix Card DefaultLowOutputLatency:         0.1000\n"
      "Tavrix Card DefaultHighInputLatency:        12.5000\n"
      "Tavrix Card DefaultHighOutputLatency:      123.4568\n";
  EXPECT_EQ(text, "PortAudio version: 0x0013ABCD\n"
                  "Version text: 'PortAudio V19.7.0-devel, revision 147dd72'\n"
                  "Start to Find Tavrix Card.\n"
                  "Totoal number of audio devices in this computer is 2.\n\n\n\n"
                  "Find Tavrix Card.\n" +
                      description +
                      "maxInputChannels is 10.\n"
                      "maxOutputChannels is 12.\n");
  // Column 44 is index 43: each label ends in spaces just before it.
  const char *values[] = {"1",        "Tavrix USB VODevar 10x12",
                          "3",        "ALSA",
                          "10",       "12",
                          "  0.0087", "  0.1000",
                          " 12.5000", "123.4568"};
  // Walks the description line by line. substr(43) must be exactly the value, padded by %8.4f to
  // width 8 where it is a latency, and the character before it must be a space.
  size_t start = 0;
  for (const char *value : values) {
    const size_t end = description.find('\n', start);
    const std::string line = description.substr(start, end - start);
    EXPECT_EQ(line.substr(43), value) << line;
    EXPECT_EQ(line[42], ' ') << line;
    start = end + 1;
  }
}

// ---- What reached PortAudio --------------------------------------------------

TEST_F(CardTest, OpensBothStreamsOnTheCardAtTheCurrentRate) {
  // The card is at index 2 and has distinct low latencies. This shows that capture takes the low
  // input latency (0.0031) and playback takes the low output latency (0.0042).
  const StandinDevice devices[] = {
      device("HDA Intel", 2, 2),
      device("HDMI 0", 0, 8),
      {"USB VODevar 6x4", "ALSA", 2, 6, 4, 0.0031, 0.0042, 0.05, 0.06, 48000.0},
  };
  standin_set_devices(devices, 3);
  // The rate is set before Prepare, so both streams must carry 96000 rather than a default.
  ASSERT_EQ(SetSampleRate(96000.0), 0);

  ASSERT_EQ(prepare().first, 0);

  // Capture is opened and started before playback is opened.
  ASSERT_EQ(standin_stream_count(), 2);
  // Record 0 is capture and record 1 is playback, matching the order of opening.
  const StandinStream record = recorded(0), play = recorded(1);
  ASSERT_EQ(record.direction, STANDIN_RECORD);
  ASSERT_EQ(play.direction, STANDIN_PLAY);
  EXPECT_FALSE(record.hasOutputParameters);
  EXPECT_FALSE(play.hasInputParameters);
  // Pairs each stream with its parameter block, the library's exported copy, the expected channels
  // and latency, the port table given as user data, and the exported handle. The reference members
  // are bound to locals that outlive the loop.
  const struct {
    const StandinStream &stream;
    const PaStreamParameters &parameters;
    const PaStreamParameters &exported;
    int channels;
    double latency;
    void *userData;
    PaStream *handle;
  } expectations[] = {
      {record, record.inputParameters, inputParameters, 6, 0.0031, &inputPortTotal, streamRecord},
      {play, play.outputParameters, outputParameters, 4, 0.0042, &outputPortTotal, streamPlay},
  };
  for (const auto &e : expectations) {
    SCOPED_TRACE(e.stream.direction == STANDIN_RECORD ? "record" : "play");
    EXPECT_EQ(e.stream.openResult, paNoError);
    EXPECT_EQ(e.parameters.device, 2);
    EXPECT_EQ(e.parameters.channelCount, e.channels);
    EXPECT_EQ(e.parameters.sampleFormat, paInt32);
    EXPECT_EQ(e.parameters.suggestedLatency, e.latency);
    EXPECT_EQ(e.parameters.hostApiSpecificStreamInfo, nullptr);
    EXPECT_EQ(e.stream.sampleRate, 96000.0);
    // Each stream is opened with 512 frames per buffer and clipping off.
    EXPECT_EQ(e.stream.framesPerBuffer, 512u);
    EXPECT_EQ(e.stream.streamFlags, paClipOff);
    EXPECT_NE(e.stream.callback, nullptr);
    EXPECT_EQ(e.stream.userData, e.userData);
    EXPECT_TRUE(e.stream.started);
    EXPECT_FALSE(e.stream.terminated);
    // The exported record and handle are the ones PortAudio was given.
    EXPECT_EQ(e.exported.device, e.parameters.device);
    EXPECT_EQ(e.exported.channelCount, e.parameters.channelCount);
    EXPECT_EQ(e.exported.sampleFormat, e.parameters.sampleFormat);
    EXPECT_EQ(e.exported.suggestedLatency, e.parameters.suggestedLatency);
    EXPECT_EQ(e.exported.hostApiSpecificStreamInfo, nullptr);
    EXPECT_EQ(e.handle, e.stream.handle);
  }
  // Capture and playback are given different callbacks.
  EXPECT_NE(record.callback, play.callback);
  EXPECT_EQ(numDevices, 3);
  EXPECT_EQ(idTavrixCard, 2);
  EXPECT_EQ(deviceInfo, standin_device_record(2));
  EXPECT_EQ(standin_calls(STANDIN_PA_IS_FORMAT_SUPPORTED), 0);
  EXPECT_EQ(standin_initialize_depth(), 1);
}

// A rate chosen on another host thread while the card is set up reaches
// PortAudio whole, and both streams of one set-up get the same one: the old
// rate or the new one.
TEST_F(CardTest, RateSetOnAnotherThreadDuringPrepareIsOneRateForBothStreams) {
  setDevices({device("USB VODevar 2x2", 2, 2)});
  std::atomic<bool> done{false};
  // Alternates the rate between 48000 and 44100 until the main thread sets done, racing every
  // Prepare below.
  std::thread host([&] {
    for (int i = 0; !done.load(); ++i)
      SetSampleRate(i % 2 == 0 ? 48000.0 : 44100.0);
  });
  // 20 set-ups of two streams each give 40 records, and pairs (i, i+1) belong to one set-up.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(prepare().first, 0);
  done = true;
  host.join();
  ASSERT_EQ(standin_stream_count(), 40);
  for (int i = 0; i < standin_stream_count(); i += 2) {
    const StandinStream record = recorded(i), play = recorded(i + 1);
    EXPECT_EQ(record.direction, STANDIN_RECORD);
    EXPECT_EQ(play.direction, STANDIN_PLAY);
    // A torn or mixed value would show up here, or as a mismatch between the two streams of one
    // pair.
    EXPECT_TRUE(record.sampleRate == 44100.0 || record.sampleRate == 48000.0) << record.sampleRate;
    EXPECT_EQ(record.sampleRate, play.sampleRate) << "set-up " << i / 2;
  }
}

// The same, made certain: the rate changes right after the capture stream
// is opened.  The playback stream still gets the capture stream's rate.
TEST_F(CardTest, RateSetBetweenTheTwoOpensLeavesBothStreamsOnOneRate) {
  setDevices({device("USB VODevar 2x2", 2, 2)});
  ASSERT_EQ(SetSampleRate(44100.0), 0);
  // The hook runs after each open with its direction. Changing the rate right after the capture
  // open puts the change exactly between the two opens.
  standin_after_open(
      [](void *, StandinDirection direction) {
        if (direction == STANDIN_RECORD) SetSampleRate(96000.0);
      },
      nullptr);
  ASSERT_EQ(prepare().first, 0);
  ASSERT_EQ(standin_stream_count(), 2);
  EXPECT_EQ(recorded(0).sampleRate, 44100.0);
  EXPECT_EQ(recorded(1).sampleRate, 44100.0);
  // The change itself is kept; only the streams already being set up ignore it.
  EXPECT_EQ(GetCurrentSampleRate(), 96000.0) << "the new rate is for the next set-up";
}

// The callbacks handed over are the library's, each on its own table: a
// capture block lands in a capture port, a playback port reaches the card.
TEST_F(CardTest, StreamCallbacksMoveSamplesBetweenPortsAndTheCard) {
  setDevices({device("USB VODevar 4x3", 4, 3)});
  // Keeps the played frames so standin_played can read them back. The two 512-frame playback runs
  // below fill exactly 1024.
  standin_keep_playback(1024);
  ASSERT_EQ(prepare().first, 0);
  const int record = standin_find_stream(STANDIN_RECORD);
  const int play = standin_find_stream(STANDIN_PLAY);

  // Before any transfer both run idle: nothing captured, silence played.
  ASSERT_EQ(standin_run_capture(record, 1, 512), paNoError);
  ASSERT_EQ(standin_run_playback(play, 1, 512), paNoError);

  std::vector<int32_t> captured(700, -1);
  // A 700-sample buffer (700 × 4 bytes) is attached to port 2. The second capture run delivers
  // frames from 512 on, so sample k is signal frame 512+k. The buffer fills before the 1024 frames
  // end, and the port stops by itself.
  ASSERT_EQ(SetCaptureBuffer(captured.data(), 700 * 4, 2), 0);
  StartCapture();
  ASSERT_EQ(standin_run_capture(record, 2, 512), paNoError);
  EXPECT_FALSE(IsPortCaptureRunning(2));
  for (int k = 0; k < 700; ++k)
    ASSERT_EQ(captured[static_cast<size_t>(k)], standin_signal(2, 512 + k)) << k;

  std::vector<int32_t> played(600);
  for (int k = 0; k < 600; ++k)
    played[static_cast<size_t>(k)] = 1000 + k;
  // Only port 1 gets data, so channels 0 and 2 must stay silent.
  ASSERT_EQ(SetPlayBuffer(played.data(), 600 * 4, 1), 0);
  StartPlayback();
  ASSERT_EQ(standin_run_playback(play, 1, 512), paNoError);
  ASSERT_EQ(standin_played_frames(play), 1024u);
  for (int channel = 0; channel < 3; ++channel) {
    std::vector<int32_t> out(1024);
    ASSERT_EQ(standin_played(play, channel, out.data(), 1024), 1024u);
    for (int f = 0; f < 1024; ++f) {
      // Frames 0 to 511 came from the idle run and are silence. The second run plays the first 512
      // of the 600 samples: for example, frame 512 gives 1000 and frame 1023 gives 1511.
      const int32_t want = channel == 1 && f >= 512 ? 1000 + (f - 512) : 0;
      ASSERT_EQ(out[static_cast<size_t>(f)], want) << "channel " << channel << " frame " << f;
    }
  }
  StopCapture();
  StopPlayback();
}

// ---- Failures ----------------------------------------------------------------

struct FailureCase {
  const char *label;
  StandinFailPoint point;
  PaError error;
  std::string written; // after the preamble and the description
  int32_t result;
  // The number of streams whose open succeeded; streamsStarted counts those that were also
  // started.
  int streamsOpened;
  int streamsStarted;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.label; }

class PrepareFailure : public CardTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PrepareFailure, WritesItsMessageAndReturnsItsCode) {
  const FailureCase &c = GetParam();
  setDevices({device("HDA Intel", 2, 2), device("USB VODevar 8x8", 8, 8)});
  // Makes the chosen PortAudio call return c.error; paNoError elsewhere clears a point.
  standin_fail(c.point, c.error);

  const auto [result, text] = prepare();

  EXPECT_EQ(result, c.result);
  std::string expected;
  // When Pa_Initialize fails, the error line is all that is written. The failed call must be the
  // only PortAudio call made.
  if (c.point == STANDIN_FAIL_INITIALIZE) {
    expected = c.written;
    EXPECT_EQ(standin_total_calls(), 1) << "PortAudio was used after it failed to start";
  } else if (c.point == STANDIN_FAIL_GET_DEVICE_COUNT) {
    expected = preamble(0);
    expected.resize(expected.find("Totoal"));
    expected += c.written;
    EXPECT_EQ(numDevices, c.error);
    EXPECT_EQ(standin_calls(STANDIN_PA_GET_DEVICE_INFO), 0);
  } else {
    expected = preamble(2) + described(1, "USB VODevar 8x8", 8, 8) + c.written;
  }
  EXPECT_EQ(text, expected);

  int opened = 0, started = 0;
  for (int i = 0; i < standin_stream_count(); ++i) {
    const StandinStream stream = recorded(i);
    opened += stream.openResult == paNoError;
    started += stream.started;
  }
  EXPECT_EQ(opened, c.streamsOpened);
  EXPECT_EQ(started, c.streamsStarted);

  // Nothing is undone until Finish, which ends it all.
  EXPECT_EQ(quietly(Finish), 0);
  EXPECT_EQ(standin_initialize_depth(), 0);
  for (int i = 0; i < standin_stream_count(); ++i) {
    const StandinStream stream = recorded(i);
    if (stream.openResult == paNoError) {
      EXPECT_TRUE(stream.terminated) << "stream " << i;
    }
  }
  EXPECT_EQ(GetInputChannelCount(), 0);
}

// Errors print as 32-bit hex: for example, paUnanticipatedHostError (-9999) appears as 0xffffd8f1.
// OpenPlay expects one stream opened and started, because capture is started before playback is
// opened. The messages differ in their trailing periods and line ends, and each is checked as
// written.
INSTANTIATE_TEST_SUITE_P(
    EachCall, PrepareFailure,
    ::testing::Values(
        FailureCase{"Initialize", STANDIN_FAIL_INITIALIZE, paUnanticipatedHostError,
                    "ERROR: TX_Pa_Initialize returned 0xffffd8f1\n", ErrBackendInit, 0, 0},
        FailureCase{"DeviceCount", STANDIN_FAIL_GET_DEVICE_COUNT, paUnanticipatedHostError,
                    "ERROR: TX_Pa_GetDeviceCount returned 0xffffd8f1\n", ErrDeviceCount, 0, 0},
        FailureCase{"OpenRecord", STANDIN_FAIL_OPEN_RECORD, paInvalidDevice,
                    "TX_Pa_OpenStream Record error.\r\n", ErrStream, 0, 0},
        FailureCase{"StartRecord", STANDIN_FAIL_START_RECORD, paDeviceUnavailable,
                    "TX_Pa_StartStream Record error\r\n", ErrStream, 1, 0},
        FailureCase{"OpenPlay", STANDIN_FAIL_OPEN_PLAY, paInvalidChannelCount,
                    "TX_Pa_OpenStream Play error.", ErrStream, 1, 1},
        FailureCase{"StartPlay", STANDIN_FAIL_START_PLAY, paDeviceUnavailable,
                    "TX_Pa_StartStream Play error.\r\n", ErrStream, 2, 1}),
    labelOf<FailureCase>);

// ---- Sessions: Prepare again, Finish once -------------------------------------

// One Prepare of a sequence: the machine it finds.
enum class Machine { Card, NoCard, CardPlayFails, InitializeFails };

struct SessionCase {
  const char *label;
  std::vector<Machine> prepares;
};

void PrintTo(const SessionCase &c, std::ostream *os) { *os << c.label; }

class RepeatedPrepare : public CardTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(RepeatedPrepare, OneFinishEndsEverySession) {
  standin_use_threads(1.0);
  int failedInitializes = 0;
  for (Machine machine : GetParam().prepares) {
    // Both failure points are cleared on every pass, so one Prepare's injected failure never
    // carries into the next. InitializeFails keeps the previous devices.
    standin_fail(STANDIN_FAIL_OPEN_PLAY, paNoError);
    standin_fail(STANDIN_FAIL_INITIALIZE, paNoError);
    switch (machine) {
    case Machine::Card:
      setDevices({device("HDA Intel", 2, 2), device("USB VODevar 8x8", 8, 8)});
      break;
    case Machine::NoCard:
      setDevices({device("HDA Intel", 2, 2)});
      break;
    case Machine::CardPlayFails:
      setDevices({device("USB VODevar 8x8", 8, 8)});
      standin_fail(STANDIN_FAIL_OPEN_PLAY, paInvalidDevice);
      break;
    case Machine::InitializeFails:
      standin_fail(STANDIN_FAIL_INITIALIZE, paInternalError);
      ++failedInitializes;
      break;
    }
    // Streams recorded before this Prepare belong to earlier sessions; each that opened must now
    // be terminated.
    const int before = standin_stream_count();
    prepare();
    // The earlier session's streams are closed: only this Prepare's run.
    for (int i = 0; i < before; ++i)
      if (recorded(i).openResult == paNoError) {
        EXPECT_TRUE(recorded(i).terminated) << "stream " << i;
      }
    // Preparing again must not stack Pa_Initialize calls.
    EXPECT_LE(standin_initialize_depth(), 1);
    const bool opened = machine == Machine::Card || machine == Machine::CardPlayFails;
    // CardPlayFails still reports the card's 8 inputs, because the counts are set before the
    // playback open fails.
    EXPECT_EQ(GetInputChannelCount(), opened ? 8 : 0);
  }

  EXPECT_EQ(quietly(Finish), 0);

  EXPECT_EQ(standin_initialize_depth(), 0);
  // A failed Pa_Initialize needs no Pa_Terminate, so those calls are subtracted from the count of
  // initializations.
  EXPECT_EQ(standin_calls(STANDIN_PA_TERMINATE),
            standin_calls(STANDIN_PA_INITIALIZE) - failedInitializes)
      << "every Pa_Terminate balances one successful Pa_Initialize";
  EXPECT_EQ(standin_running_threads(), 0);
  for (int i = 0; i < standin_stream_count(); ++i) {
    const StandinStream stream = recorded(i);
    if (stream.openResult == paNoError) {
      EXPECT_TRUE(stream.terminated) << "stream " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, RepeatedPrepare,
    ::testing::Values(SessionCase{"CardThenCard", {Machine::Card, Machine::Card}},
                      SessionCase{"NoCardThenCard", {Machine::NoCard, Machine::Card}},
                      SessionCase{"CardThenNoCard", {Machine::Card, Machine::NoCard}},
                      SessionCase{"NoCardThenNoCard", {Machine::NoCard, Machine::NoCard}},
                      SessionCase{"FailedPlayThenCard", {Machine::CardPlayFails, Machine::Card}},
                      SessionCase{"CardThenFailedInitialize",
                                  {Machine::Card, Machine::InitializeFails}},
                      SessionCase{"ThreeCards", {Machine::Card, Machine::Card, Machine::Card}}),
    labelOf<SessionCase>);

// Finish without a Prepare must not touch PortAudio at all, not even Pa_Terminate.
TEST_F(CardTest, FinishWithoutPrepareLeavesPortAudioAlone) {
  EXPECT_EQ(quietly(Finish), 0);
  EXPECT_EQ(standin_total_calls(), 0);
}

// ---- A card with more channels than ports --------------------------------------

TEST_F(CardTest, WideCardIsOpenedWithItsOwnCountsAndServesPorts0To31) {
  // The stream is opened with all 40 inputs and 36 outputs, although only PortCount ports exist.
  setDevices({device("USB VODevar 40x36", 40, 36)});
  standin_keep_playback(512);
  ASSERT_EQ(prepare().first, 0);
  EXPECT_EQ(GetInputChannelCount(), 40);
  EXPECT_EQ(GetOutputChannelCount(), 36);
  const int record = standin_find_stream(STANDIN_RECORD);
  const int play = standin_find_stream(STANDIN_PLAY);
  EXPECT_EQ(recorded(record).inputParameters.channelCount, 40);
  EXPECT_EQ(recorded(play).outputParameters.channelCount, 36);

  std::vector<std::vector<int32_t>> captured(PortCount, std::vector<int32_t>(512));
  std::vector<std::vector<int32_t>> toPlay(PortCount, std::vector<int32_t>(512));
  for (int port = 0; port < PortCount; ++port) {
    auto &source = toPlay[static_cast<size_t>(port)];
    for (int k = 0; k < 512; ++k)
      source[static_cast<size_t>(k)] = (port + 1) * 10000 + k;
    ASSERT_EQ(SetCaptureBuffer(captured[static_cast<size_t>(port)].data(), 512 * 4, port), 0);
    ASSERT_EQ(SetPlayBuffer(source.data(), 512 * 4, port), 0);
  }
  StartCapture();
  StartPlayback();
  ASSERT_EQ(standin_run_capture(record, 1, 512), paNoError);
  ASSERT_EQ(standin_run_playback(play, 1, 512), paNoError);

  // One 512-frame run fills every 512-sample capture buffer, so all capture stops.
  EXPECT_FALSE(IsCaptureRunning());
  for (int port = 0; port < PortCount; ++port)
    for (int k = 0; k < 512; ++k)
      ASSERT_EQ(captured[static_cast<size_t>(port)][static_cast<size_t>(k)],
                standin_signal(port, static_cast<uint64_t>(k)))
          << "port " << port << " sample " << k;
  std::vector<int32_t> out(512);
  for (int channel = 0; channel < 36; ++channel) {
    ASSERT_EQ(standin_played(play, channel, out.data(), 512), 512u);
    for (int k = 0; k < 512; ++k) {
      // Output channels beyond the last port are played as silence.
      const int32_t want = channel < PortCount ? (channel + 1) * 10000 + k : 0;
      ASSERT_EQ(out[static_cast<size_t>(k)], want) << "channel " << channel << " frame " << k;
    }
  }
  StopCapture();
  StopPlayback();
}

// ---- Finish in the middle of a transfer ------------------------------------------

TEST_F(CardTest, FinishWhileCaptureRunsDetachesEverythingAndFreesOwnedBuffers) {
  standin_use_threads(1.0);
  setDevices({device("HDA Intel", 2, 2), device("USB VODevar 8x8", 8, 8)});
  ASSERT_EQ(prepare().first, 0);

  int32_t *owned[2] = {};
  int32_t samples = 0;
  // Two capture buffers on ports 0 and 3 are owned by the library; after Finish their pointers
  // must be cleared.
  ASSERT_EQ(SetCaptureBufferInDll(0, &owned[0], &samples, 1.0f), 0);
  ASSERT_EQ(SetCaptureBufferInDll(3, &owned[1], &samples, 0.5f), 0);
  std::vector<int32_t> hostCapture(44100), hostPlay(44100, 7);
  ASSERT_EQ(SetCaptureBuffer(hostCapture.data(), 44100 * 4, 5), 0);
  ASSERT_EQ(SetPlayBuffer(hostPlay.data(), 44100 * 4, 2), 0);
  StartCapture();
  StartPlayback();
  const int record = standin_find_stream(STANDIN_RECORD);
  // Waits for at least four capture callbacks, so that Finish runs while capture is still in
  // progress.
  ASSERT_TRUE(waitUntil([&] { return recorded(record).callbacks >= 4; }));
  ASSERT_TRUE(IsPortCaptureRunning(0));

  EXPECT_EQ(quietly(Finish), 0);

  EXPECT_EQ(standin_initialize_depth(), 0);
  EXPECT_EQ(standin_running_threads(), 0);
  EXPECT_TRUE(recorded(record).terminated);
  EXPECT_EQ(GetInputChannelCount(), 0);
  EXPECT_EQ(GetOutputChannelCount(), 0);
  EXPECT_EQ(maxInputChannels, 0);
  EXPECT_EQ(maxOutputChannels, 0);
  EXPECT_FALSE(isCaptureRunning);
  EXPECT_FALSE(isPlaybackRunning);
  EXPECT_FALSE(IsCaptureRunning());
  EXPECT_FALSE(InnerIsCaptureRunning());
  EXPECT_FALSE(InnerIsPlaybackRunning());
  // Every port must be detached in both directions, and the library's own buffer pointers must be
  // cleared.
  for (int port = 0; port < PortCount; ++port) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(IsPortCaptureRunning(port));
    EXPECT_FALSE(IsPortPlaybackRunning(port));
    EXPECT_EQ(inputPortTotal.ports[port].buffer, nullptr);
    EXPECT_EQ(outputPortTotal.ports[port].buffer, nullptr);
    EXPECT_EQ(pBufferInDll[port], nullptr);
  }
}

} // namespace
