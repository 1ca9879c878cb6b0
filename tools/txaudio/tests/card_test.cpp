// The tool against the virtual card, run inside virtual-card.sh: signal mode
// for record and play, loopback mode for the round-trip measurement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "playback_log.h"
#include "session_environment.h"
#include "sound_file.h"
#include "tool_runner.h"

namespace {

using txtool_test::runTool;
using txtool_test::ToolRun;

constexpr int kCardChannels = 8;
constexpr int kCardRate = 48000;

// PortAudio dithers its float-to-integer conversion (the library does not ask
// for paDitherOff), so a captured sample lies within a couple of steps of the
// card's value; a 24-bit file drops the low byte on top.  The card's ramp
// moves 256 per frame and 2^24 per channel, so within these bounds each
// sample still names its channel and frame exactly.
constexpr int32_t kDitherSteps = 2;
constexpr int32_t kLowByte = 256;

bool isCardSample(int32_t captured, int32_t card, int32_t below) {
  return int64_t{captured} >= int64_t{card} - below - kDitherSteps &&
         int64_t{captured} <= int64_t{card} + kDitherSteps;
}

// Each channel of a recording is one stretch of the card's ramp for that
// channel, with no gap, and every channel starts on the same card frame.
void expectCardSignal(const txtool::SoundContents &wav, const std::vector<int> &ports,
                      int32_t below = 0) {
  ASSERT_EQ(wav.channels, static_cast<int>(ports.size()));
  ASSERT_GT(wav.frames, 1);
  // The first frame is the one the first samples fit: near the first
  // sample's own value, which dither and a dropped low byte may have moved
  // by a frame either way.
  const uint64_t near = static_cast<uint64_t>(wav.channelSamples[0][0] + 128) >> 8 & 0xffffu;
  uint64_t firstFrame = near;
  for (uint64_t candidate : {near, near + 1, near - 1}) {
    bool fits = true;
    for (int64_t frame = 0; frame < std::min<int64_t>(wav.frames, 64) && fits; ++frame)
      fits = isCardSample(wav.channelSamples[0][frame],
                          virtual_card::signalSample(ports[0], candidate + frame), below);
    if (fits) {
      firstFrame = candidate;
      break;
    }
  }
  for (size_t channel = 0; channel < ports.size(); ++channel) {
    SCOPED_TRACE("port " + std::to_string(ports[channel]));
    for (int64_t frame = 0; frame < wav.frames; ++frame)
      ASSERT_TRUE(isCardSample(wav.channelSamples[channel][frame],
                               virtual_card::signalSample(ports[channel], firstFrame + frame),
                               below))
          << "frame " << frame << ": " << wav.channelSamples[channel][frame] << " is not "
          << virtual_card::signalSample(ports[channel], firstFrame + frame);
  }
}

// The library's own set-up text is held back unless -v asks for it (on
// standard error, so that standard output stays the tool's).
using virtual_card::sessionThroughAlsa;

std::string cardName() {
  return sessionThroughAlsa() ? "USB VODevar 8x8 (ALSA)" : "USB VODevar 8x8";
}

// The rig, a JACK server on a shared machine, can lose samples itself or
// hold the card back; the tool then says so (exit 3) or, for a hold-up of a
// second or more, stops (exit 4).  A test that compares samples runs such a
// take again, and reports a rig that never ran clean as the rig's xrun, not
// as a wrong sample; without one, any mismatch fails.
bool rigTrouble(const ToolRun &run) { return run.status == 3 || run.status == 4; }

ToolRun runOnRig(const std::vector<std::string> &args) {
  ToolRun run;
  for (int attempt = 0; attempt < 3; ++attempt) {
    run = runTool(args);
    if (!rigTrouble(run)) break;
  }
  return run;
}

// The size of the file a running take writes, once it has reached `bytes`
// or `limit` has passed, whichever comes first (0 while there is no file).
uintmax_t sizeOnceWritten(const std::string &path, uintmax_t bytes, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto written = [&path] {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
  };
  while (written() < bytes && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return written();
}

#define SKIP_IF_THE_RIG_LOST_SAMPLES(run)                                                          \
  if (rigTrouble(run))                                                                             \
  GTEST_SKIP() << "the rig lost samples in every attempt (an xrun of the test machine's JACK "     \
                  "server, which the tool reported): "                                             \
               << (run).reason()

TEST(SignalCard, InfoShowsTheCardAndOnlyVerboseShowsTheLibrary) {
  const std::string card = "card:          " + cardName() + "\nhost API:      " +
                           (sessionThroughAlsa() ? "ALSA" : "JACK Audio Connection Kit") +
                           "\ninput ports:   8\noutput ports:  8\nsample rate:   48000 Hz\n";
  const std::string library = "Tavrix Card Name:                          " + cardName() + "\n";
  const ToolRun plain = runTool({"info"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, card);
  EXPECT_EQ(plain.err.find(library), std::string::npos);
  const ToolRun verbose = runTool({"-v", "info"});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_EQ(verbose.out, card);
  EXPECT_NE(verbose.err.find(library), std::string::npos) << verbose.err;
  const ToolRun quiet = runTool({"info", "-q"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out + quiet.err, "");
  const ToolRun json = runTool({"info", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto object = nlohmann::json::parse(json.out);
  EXPECT_EQ(object["card"], cardName());
  EXPECT_EQ(object["inputPorts"], 8);
  EXPECT_EQ(object["rate"], 48000);
}

TEST(SignalCard, DevicesMarksTheCard) {
  const ToolRun run = runTool({"devices", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto object = nlohmann::json::parse(run.out);
  const int card = object["card"];
  EXPECT_EQ(object["devices"][card]["name"], cardName());
  EXPECT_EQ(object["devices"][card]["inputs"], 8);
  EXPECT_EQ(object["cardPattern"], "VODevar");
}

TEST(SignalCard, RecordCarriesEachChannelsSignal) {
  const std::string dir = txtool_test::scratchDir();
  const struct {
    std::vector<std::string> options;
    std::vector<int> ports;
    int32_t below;
  } cases[] = {
      {{}, {0, 1, 2, 3, 4, 5, 6, 7}, 0},
      {{"--ports", "5,2,7", "--format", "s24"}, {5, 2, 7}, kLowByte},
      // A float sample is the card's / 2^31; 24 bits of mantissa drop the low byte.
      {{"--ports", "3", "--format", "f32"}, {3}, kLowByte},
      {{"--ports", "0,1", "--format", "f64", "--type", "caf"}, {0, 1}, 0},
      {{"--ports", "4-7", "--type", "flac"}, {4, 5, 6, 7}, kLowByte},
      {{"--ports", "2", "--type", "w64"}, {2}, 0},
  };
  for (const auto &c : cases) {
    const std::string path = dir + "/take.wav";
    std::vector<std::string> args{"record", path, "--seconds", "0.5"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(testing::PrintToString(args));
    const ToolRun run = runOnRig(args);
    SKIP_IF_THE_RIG_LOST_SAMPLES(run);
    ASSERT_EQ(run.status, 0) << run.err;
    const txtool::SoundContents wav = txtool::readSoundFile(path);
    EXPECT_EQ(wav.rate, kCardRate);
    EXPECT_EQ(wav.frames, kCardRate / 2);
    expectCardSignal(wav, c.ports, c.below);
    EXPECT_NE(run.out.find("Recorded 0.500 s (24000 frames at 48000 Hz)"), std::string::npos);
  }
}

TEST(SignalCard, RecordToStandardOutputAndJson) {
  const std::string dir = txtool_test::scratchDir();
  const ToolRun raw =
      runOnRig({"record", "-", "--type", "au", "--frames", "12345", "--ports", "6"});
  SKIP_IF_THE_RIG_LOST_SAMPLES(raw);
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_NE(raw.err.find("Recorded 0.257 s (12345 frames"), std::string::npos) << raw.err;
  std::ofstream(dir + "/take.au") << raw.out;
  const txtool::SoundContents au = txtool::readSoundFile(dir + "/take.au");
  EXPECT_EQ(au.frames, 12345);
  expectCardSignal(au, {6});

  const ToolRun json =
      runOnRig({"record", dir + "/j.wav", "--frames", "4800", "--json", "--ports", "0-1"});
  SKIP_IF_THE_RIG_LOST_SAMPLES(json);
  ASSERT_EQ(json.status, 0) << json.err;
  const auto object = nlohmann::json::parse(json.out);
  EXPECT_EQ(object["frames"], 4800);
  EXPECT_EQ(object["end"], "complete");
  EXPECT_EQ(object["exitStatus"], 0);
  EXPECT_EQ(object["ports"], nlohmann::json::array({0, 1}));
  ASSERT_EQ(object["channels"].size(), 2u);
  EXPECT_LT(object["channels"][1]["peakDbfs"].get<double>(), 0.0);
}

// What the card hears is the file's samples on the ports chosen, whatever
// the file's type and encoding (floats at their level: 0.5 is -6 dBFS), and
// also from a pipe.  Each case plays on ports of its own: the card's log
// keeps every port's first sounding samples for the whole session.
TEST(SignalCard, PlayDeliversTheFileToTheChosenPorts) {
  const virtual_card::PlaybackLog *log = virtual_card::sessionPlaybackLog();
  ASSERT_NE(log, nullptr) << "run inside virtual-card.sh";
  for (uint32_t port = 0; port < kCardChannels; ++port)
    ASSERT_EQ(log->ports[port].sounding.load(), 0u) << "an earlier test played on port " << port;

  // Distinct, never silent samples that a float file and JACK's floats
  // carry exactly (22 significant bits), the loudest at exactly 2^30.
  constexpr int kFrames = 30000;
  std::vector<std::vector<int32_t>> channels(2);
  for (int frame = 0; frame < kFrames; ++frame) {
    channels[0].push_back((0x400000 - frame) << 8);
    channels[1].push_back(-((0x200000 - frame) << 8));
  }
  const std::string dir = txtool_test::scratchDir();
  const struct {
    const char *name;
    txtool::SampleFormat format;
    std::vector<std::string> ports;
    bool throughPipe;
    std::vector<int> filePort; // per card port: the file channel it plays, or -1
  } cases[] = {
      {"s32.wav",
       txtool::SampleFormat::S32,
       {"--ports", "6,1"},
       false,
       {-1, 1, -1, -1, -1, -1, 0, -1}},
      {"f32.wav",
       txtool::SampleFormat::F32,
       {"--ports", "0,2"},
       false,
       {0, -1, 1, -1, -1, -1, -1, -1}},
      {"pipe.wav",
       txtool::SampleFormat::S24,
       {"--ports", "4,3"},
       true,
       {-1, -1, -1, 1, 0, -1, -1, -1}},
  };
  std::vector<bool> used(kCardChannels, false);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    txtool::writeSoundFile(path, txtool::chooseFileType(path, ""), c.format, kCardRate, channels);
    std::vector<std::string> args{"play", c.throughPipe ? "-" : path, "--json"};
    args.insert(args.end(), c.ports.begin(), c.ports.end());
    // Not run again: the card's log keeps the first run's samples.
    const ToolRun run = runTool(args, c.throughPipe ? path : "");
    SKIP_IF_THE_RIG_LOST_SAMPLES(run);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto result = nlohmann::json::parse(run.out);
    EXPECT_EQ(result["frames"], kFrames);
    for (int port = 0; port < kCardChannels; ++port) {
      if (c.filePort[port] < 0) continue;
      SCOPED_TRACE("port " + std::to_string(port));
      used[port] = true;
      const virtual_card::PortLog &heard = log->ports[port];
      ASSERT_EQ(heard.sounding.load(), uint64_t{kFrames});
      EXPECT_EQ(heard.runs.load(), 1u);
      EXPECT_EQ(heard.inexact.load(), 0u);
      for (int frame = 0; frame < kFrames; ++frame)
        ASSERT_EQ(heard.kept[frame], channels[c.filePort[port]][frame]) << "frame " << frame;
    }
    // The loud channel's peak is 2^30: -6.02 dBFS.
    double loudest = -1000.0;
    for (const auto &channel : result["channels"])
      loudest = std::max(loudest, channel["peakDbfs"].get<double>());
    EXPECT_NEAR(loudest, -6.0206, 0.001);
  }
  for (int port = 0; port < kCardChannels; ++port)
    if (!used[port]) {
      EXPECT_EQ(log->ports[port].sounding.load(), 0u) << "port " << port;
    }
}

// Each stop signal ends a take with the file complete so far, the summary,
// and 128 + the signal.
TEST(SignalCard, StopSignalsKeepWhatTheTakeHas) {
  const std::string dir = txtool_test::scratchDir();
  const std::string tone = dir + "/long.flac";
  ASSERT_EQ(runTool({"tone", tone, "--seconds", "20", "--rate", "48000", "--channels", "2"}).status,
            0);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string path = dir + "/cut" + std::to_string(signal) + ".wav";
    const auto recording = txtool_test::startTool(
        {"record", path, "--seconds", "20", "--ports", "1,6", "--allow-xruns"});
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    kill(recording.pid, signal);
    const ToolRun recorded = txtool_test::waitTool(recording);
    ASSERT_EQ(recorded.status, 128 + signal) << recorded.err;
    EXPECT_NE(recorded.out.find("Stopped: kept"), std::string::npos) << recorded.out;
    const txtool::SoundContents wav = txtool::readSoundFile(path);
    EXPECT_GT(wav.frames, kCardRate / 4);
    EXPECT_LT(wav.frames, kCardRate * 10);
    // --allow-xruns turns the rig's lost samples into a warning.
    if (recorded.err.find("lost samples") == std::string::npos) expectCardSignal(wav, {1, 6});

    const auto playing = txtool_test::startTool({"play", tone, "--ports", "5,7"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(playing.pid, signal);
    const ToolRun played = txtool_test::waitTool(playing);
    EXPECT_EQ(played.status, 128 + signal) << played.err;
    EXPECT_NE(played.out.find("Stopped after"), std::string::npos) << played.out;
  }
}

// Killed outright (no handler runs, nothing is closed), the tool still
// leaves a file that reads up to its last write: the header follows the
// data while the take runs.
TEST(SignalCard, AKilledRecordLeavesAValidFile) {
  const std::string dir = txtool_test::scratchDir();
  for (const char *name : {"killed.wav", "killed.caf"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    const auto recording = txtool_test::startTool(
        {"record", path, "--seconds", "20", "--ports", "0,3", "--allow-xruns"});
    // Killed once the take has written a good part of a second.  The card's
    // set-up takes longer while the server still clears away the client
    // killed before: without realtime priority the server waits out a 1 s
    // timeout for each notification the dead client cannot take.
    const auto size = sizeOnceWritten(path, 200000, std::chrono::seconds(45));
    kill(recording.pid, SIGKILL);
    const ToolRun killed = txtool_test::waitTool(recording);
    ASSERT_GE(size, 200000u) << "the take had not started in 45 s";
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    const txtool::SoundContents wav = txtool::readSoundFile(path);
    EXPECT_GT(wav.frames, kCardRate / 4);
    EXPECT_LT(wav.frames, kCardRate * 10);
    expectCardSignal(wav, {0, 3});
  }
}

TEST(SignalCard, RefusesWhatThisCardCannotDo) {
  const std::string dir = txtool_test::scratchDir();
  txtool::writeSoundFile(dir + "/cd.wav", txtool::chooseFileType("cd.wav", ""),
                         txtool::SampleFormat::S32, 44100, {std::vector<int32_t>(100, 1 << 20)});
  txtool::writeSoundFile(dir + "/ten.wav", txtool::chooseFileType("ten.wav", ""),
                         txtool::SampleFormat::S16, 48000,
                         std::vector<std::vector<int32_t>>(10, std::vector<int32_t>(100, 1 << 20)));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string reason;
  } cases[] = {
      {{"record", dir + "/a.wav", "--ports", "6-8"}, 2, "port 8 is not on the card"},
      {{"record", dir + "/a.wav", "--rate", "96000"},
       1,
       "the card cannot run at 96000 Hz (it runs at 48000 Hz)"},
      {{"play", dir + "/cd.wav"}, 1, "the card cannot run at 44100 Hz (it runs at 48000 Hz)"},
      {{"play", dir + "/cd.wav", "--ports", "8"}, 1, "cannot run at 44100 Hz"},
      {{"play", dir + "/ten.wav"},
       2,
       "'" + dir +
           "/ten.wav' has 10 channels but the card has 8 output ports: each channel needs "
           "its own port"},
      {{"record", dir + "/a.wav", "--seconds", "20000"},
       2,
       "--seconds 20000 is 960000000 frames at 48000 Hz; one take holds at most 536870911 frames "
       "per port (11184.8 s at this rate)"},
      {{"loopback", "--out", "8", "--in", "0"}, 2, "port 8 is not on the card"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = c.args;
    args.push_back("-v"); // the library's set-up text would show on standard error
    const ToolRun run = runTool(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.reason().find(c.reason), std::string::npos) << run.reason();
    EXPECT_EQ(run.err.find("Tavrix Card Name"), std::string::npos) << "the card was set up";
  }
}

// The round trip loopback reports on output 3 -> input 3, or -1.
long measuredRoundTrip() {
  const ToolRun run = runOnRig({"loopback", "--out", "3", "--in", "3", "--json"});
  if (run.status != 0) return -1;
  return nlohmann::json::parse(run.out)["roundTripFrames"].get<long>();
}

// The card returns what reaches playback port i on capture port i one period
// (512 frames) later.  Through PortAudio's JACK host API, JACK runs the card's
// capture a period after the library's playback: two periods in all,
// exactly, at unity gain.  Through the ALSA JACK plugin the plugin's buffer
// adds whole periods; the offset is the same on every run of one session.
TEST(LoopbackCard, ReportsTheCardsConstantOffset) {
  long sessionFrames = -1;
  for (const auto &[out, in] : {std::pair{3, 3}, {0, 0}, {7, 7}, {3, 3}}) {
    const ToolRun run =
        runOnRig({"loopback", "--out", std::to_string(out), "--in", std::to_string(in)});
    SKIP_IF_THE_RIG_LOST_SAMPLES(run);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string pair =
        "Round trip output " + std::to_string(out) + " -> input " + std::to_string(in) + ": ";
    const size_t at = run.out.find(pair);
    ASSERT_NE(at, std::string::npos) << run.out;
    const long frames = std::strtol(run.out.c_str() + at + pair.size(), nullptr, 10);
    if (sessionFrames < 0) sessionFrames = frames;
    EXPECT_EQ(frames, sessionFrames) << "the offset moved";
    if (sessionThroughAlsa()) {
      EXPECT_EQ(frames % 512, 0) << frames;
      EXPECT_GE(frames, 1024);
      EXPECT_NE(run.out.find(" at 48000 Hz, gain 0.00 dB\n", at), std::string::npos) << run.out;
    } else {
      EXPECT_NE(run.out.find(pair + "1024 frames = 21.333 ms at 48000 Hz, gain 0.00 dB\n"),
                std::string::npos)
          << run.out;
    }
  }
}

// A stereo noise stimulus for playrec, written to path.
std::vector<std::vector<int32_t>> writeStereoStimulus(const std::string &path, int frames) {
  std::vector<std::vector<int32_t>> stimulus(2);
  uint32_t state = 12345;
  for (int frame = 0; frame < frames; ++frame)
    for (auto &channel : stimulus) {
      state = state * 1664525u + 1013904223u;
      // 22 significant bits: JACK's floats carry them exactly.
      channel.push_back((static_cast<int32_t>(state >> 10) - (1 << 21)) * 256);
    }
  txtool::writeSoundFile(path, txtool::chooseFileType(path, ""), txtool::SampleFormat::S32,
                         kCardRate, stimulus);
  return stimulus;
}

// playrec lines the response up with the stimulus: the card returns each
// sample exactly (within PortAudio's dither) at its round trip, the same
// frames loopback measures (1024 through JACK), and the response is silent
// before it.
TEST(LoopbackCard, PlayrecReturnsTheStimulusAtTheCardsRoundTrip) {
  constexpr int kFrames = 48000, kTailFrames = 9600;
  const long kRoundTrip = measuredRoundTrip();
  ASSERT_GT(kRoundTrip, 0);
  if (!sessionThroughAlsa()) {
    EXPECT_EQ(kRoundTrip, 1024);
  }
  const std::string dir = txtool_test::scratchDir();
  const std::string stimulusPath = dir + "/stimulus.wav", responsePath = dir + "/response.w64";
  const auto stimulus = writeStereoStimulus(stimulusPath, kFrames);
  for (int repeat = 0; repeat < 3; ++repeat) {
    SCOPED_TRACE("take " + std::to_string(repeat));
    const ToolRun run = runOnRig({"playrec", stimulusPath, responsePath, "--out-ports", "3,5",
                                  "--in-ports", "3,5", "--tail", "0.2", "--json"});
    SKIP_IF_THE_RIG_LOST_SAMPLES(run);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto result = nlohmann::json::parse(run.out);
    EXPECT_EQ(result["frames"], kFrames + kTailFrames);
    EXPECT_EQ(result["playedFrames"], kFrames);
    const txtool::SoundContents response = txtool::readSoundFile(responsePath);
    ASSERT_EQ(response.frames, kFrames + kTailFrames);
    ASSERT_EQ(response.channels, 2);
    // Where the stimulus's first samples are in the response.
    long found = -1;
    for (long lag = 0; lag < 8192 && found < 0; ++lag) {
      bool match = true;
      for (int k = 0; k < 64 && match; ++k)
        match = isCardSample(response.channelSamples[0][lag + k], stimulus[0][k], 0);
      if (match) found = lag;
    }
    ASSERT_EQ(found, kRoundTrip) << "aligned by " << result["alignment"].dump();
    for (size_t channel = 0; channel < 2; ++channel) {
      for (long frame = 0; frame < kRoundTrip; ++frame)
        ASSERT_TRUE(isCardSample(response.channelSamples[channel][frame], 0, 0)) << frame;
      for (int k = 0; k < kFrames; ++k)
        ASSERT_TRUE(
            isCardSample(response.channelSamples[channel][kRoundTrip + k], stimulus[channel][k], 0))
            << "channel " << channel << " sample " << k;
    }
  }
}

// With a reference pair the response starts with the stimulus's first
// sample, as the marker came back through the same card; the frame clocks,
// read in the same take, put it one round trip earlier.
TEST(LoopbackCard, PlayrecByAReferencePairReturnsTheStimulusAtFrameZero) {
  constexpr int kFrames = 24000, kTailFrames = 4800;
  const long kRoundTrip = measuredRoundTrip();
  ASSERT_GT(kRoundTrip, 0);
  const std::string dir = txtool_test::scratchDir();
  const std::string stimulusPath = dir + "/stimulus.wav", responsePath = dir + "/response.wav";
  const auto stimulus = writeStereoStimulus(stimulusPath, kFrames);
  for (int repeat = 0; repeat < 2; ++repeat) {
    SCOPED_TRACE("take " + std::to_string(repeat));
    const ToolRun run =
        runOnRig({"playrec", stimulusPath, responsePath, "--out-ports", "3,5", "--in-ports", "3,5",
                  "--tail", "0.1", "--reference", "7:7", "--json"});
    SKIP_IF_THE_RIG_LOST_SAMPLES(run);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto alignment = nlohmann::json::parse(run.out)["alignment"];
    EXPECT_EQ(alignment["method"], "reference") << alignment.dump();
    EXPECT_EQ(alignment["reference"]["outPort"], 7);
    EXPECT_EQ(alignment["reference"]["offsetFrames"], alignment["offsetFrames"]);
    ASSERT_TRUE(alignment.contains("frameClock")) << alignment.dump();
    EXPECT_EQ(alignment["referenceMinusFrameClockFrames"], kRoundTrip) << alignment.dump();
    EXPECT_EQ(alignment["offsetFrames"].get<long>() -
                  alignment["frameClock"]["offsetFrames"].get<long>(),
              kRoundTrip);
    const txtool::SoundContents response = txtool::readSoundFile(responsePath);
    ASSERT_EQ(response.frames, kFrames + kTailFrames);
    for (size_t channel = 0; channel < 2; ++channel)
      for (int k = 0; k < kFrames; ++k)
        ASSERT_TRUE(isCardSample(response.channelSamples[channel][k], stimulus[channel][k], 0))
            << "channel " << channel << " sample " << k;
  }
}

TEST(LoopbackCard, PlayrecRefusesAReferencePairItCannotUse) {
  const std::string dir = txtool_test::scratchDir();
  const std::string stimulusPath = dir + "/stimulus.wav", responsePath = dir + "/response.wav";
  writeStereoStimulus(stimulusPath, 4800);
  const struct {
    const char *pair;
    int status;
    const char *why;
  } cases[] = {
      {"3:7", 2, "--reference output port 3 also plays the stimulus"},
      {"7:5", 2, "--reference input port 5 is also recorded to the response"},
      {"9:7", 2, "port 9 is not on the card"},
      {"7:9", 2, "port 9 is not on the card"},
      // Output 6 comes back on input 6, not 7: no marker there.
      {"6:7", 1, "the marker on output port 6 did not come back on input port 7"},
  };
  for (const auto &[pair, status, why] : cases) {
    SCOPED_TRACE(pair);
    const ToolRun run = runOnRig({"playrec", stimulusPath, responsePath, "--out-ports", "3,5",
                                  "--in-ports", "3,5", "--reference", pair});
    SKIP_IF_THE_RIG_LOST_SAMPLES(run);
    EXPECT_EQ(run.status, status) << run.err;
    EXPECT_NE(run.reason().find(why), std::string::npos) << run.reason();
  }
}

TEST(LoopbackCard, ANonLoopedPairReportsNoReturn) {
  const ToolRun run = runTool({"loopback", "--out", "2", "--in", "5"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.reason().find("did not come back on input port 5"), std::string::npos)
      << run.reason();
}

} // namespace

// A long take at the card's largest size: memory stays at the card
// session's own (txaudio info at the same size) plus a window of the take,
// and does not grow with the take's length.  Run inside a 32-channel,
// 192 kHz session.
TEST(LargeCard, LongTakeMemoryStaysBounded) {
  const std::string dir = txtool_test::scratchDir();
  const ToolRun info = runTool({"info", "--json"});
  ASSERT_EQ(info.status, 0) << info.err;
  const auto card = nlohmann::json::parse(info.out);
  ASSERT_EQ(card["inputPorts"], 32);
  ASSERT_EQ(card["rate"], 192000);
  const char *seconds = std::getenv("TXAUDIO_LONG_TAKE_SECONDS");
  const std::string longTake = seconds != nullptr ? seconds : "30";
  // Memory is what counts here: a take in which the rig lost samples will do.
  const ToolRun shortRun =
      runTool({"record", dir + "/short.w64", "--seconds", "3", "-q", "--allow-xruns"});
  ASSERT_EQ(shortRun.status, 0) << shortRun.err;
  const ToolRun longRun =
      runTool({"record", dir + "/long.w64", "--seconds", longTake, "--json", "--allow-xruns"});
  ASSERT_EQ(longRun.status, 0) << longRun.err;
  const auto take = nlohmann::json::parse(longRun.out);
  EXPECT_EQ(take["frames"], static_cast<int64_t>(std::stod(longTake) * 192000));
  // The documented bound: two seconds of the take's samples above the
  // card session (32 x 192000 x 4 bytes a second).
  constexpr long kTwoSecondsKb = 2 * 32 * 192000 * 4 / 1024;
  std::printf("peak RSS: info %ld kB, 3 s take %ld kB, %s s take %ld kB\n", info.maxRssKb,
              shortRun.maxRssKb, longTake.c_str(), longRun.maxRssKb);
  EXPECT_LT(longRun.maxRssKb - info.maxRssKb, kTwoSecondsKb);
  EXPECT_LT(longRun.maxRssKb - shortRun.maxRssKb, 8 * 1024) << "memory grew with the take";
  const txtool::SoundContents head = txtool::readSoundFile(dir + "/short.w64");
  EXPECT_EQ(head.frames, 3 * 192000);
}

// The card's sound server killed mid-take: for a USB card, the nearest model
// of an unplug.  The command ends within 2 s of the kill with its own status,
// the reason, the JSON and a valid file of what came before.  The session
// cannot serve another test after it (see CMakeLists.txt).
TEST(VanishedServer, RecordEndsWithinTwoSecondsWithAValidFile) {
  const pid_t server = virtual_card::sessionPids().server;
  ASSERT_GT(server, 0) << "run me through virtual-card.sh";
  const std::string path = txtool_test::scratchDir() + "/vanished.wav";
  const auto recording =
      txtool_test::startTool({"record", path, "--seconds", "20", "--ports", "0,3", "--json"});
  const auto size = sizeOnceWritten(path, 200000, std::chrono::seconds(45));
  ASSERT_EQ(kill(server, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  const txtool_test::ToolRun run = txtool_test::waitTool(recording);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  std::printf("the server killed: the command ended %.2f s later\n", took);
  ASSERT_GE(size, 200000u) << "the take had not started in 45 s";
  EXPECT_EQ(run.status, 4) << run.err;
  EXPECT_LT(took, 2.0);
  EXPECT_NE(run.reason().find("the card stopped delivering audio after "), std::string::npos)
      << run.err;
  const auto json = nlohmann::json::parse(run.out);
  EXPECT_EQ(json["end"], "card stopped");
  EXPECT_EQ(json["exitStatus"], 4);
  const txtool::SoundContents wav = txtool::readSoundFile(path);
  EXPECT_EQ(json["frames"], wav.frames);
  EXPECT_GT(wav.frames, kCardRate / 4);
  // A rig that lost samples before the kill said so; otherwise every sample
  // is in place.
  if (!json["samplesLost"].get<bool>()) expectCardSignal(wav, {0, 3});
}
