// The tool against the virtual card, run inside virtual-card.sh: signal mode
// for record and play, loopback mode for the round-trip measurement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "playback_log.h"
#include "tool_runner.h"
#include "wav_io.h"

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

// The first sample of a channel that differs from the card's ramp for its
// port, started on card frame `firstFrame`; -1 when there is none.
int64_t firstMismatch(const std::vector<int32_t> &samples, int port, uint64_t firstFrame,
                      int32_t below) {
  for (size_t frame = 0; frame < samples.size(); ++frame)
    if (!isCardSample(samples[frame], virtual_card::signalSample(port, firstFrame + frame), below))
      return static_cast<int64_t>(frame);
  return -1;
}

// What is wrong with a recording, or "" when each channel is one stretch of
// the card's ramp for its port, with no gap, and every channel starts on the
// same card frame.
std::string cardSignalProblem(const txtool::WavContents &wav, const std::vector<int> &ports,
                              int32_t below = 0) {
  if (wav.channels != static_cast<int>(ports.size()) || wav.frames < 2)
    return std::to_string(wav.channels) + " channels of " + std::to_string(wav.frames) + " frames";
  // The first frame is that of the first sample, or one later when dither and
  // a 24-bit file left that sample (and maybe the next) a step low.
  uint64_t firstFrame = static_cast<uint64_t>(wav.channelSamples[0][0] + 128) >> 8 & 0xffffu;
  if (firstMismatch(wav.channelSamples[0], ports[0], firstFrame, below) >= 0) ++firstFrame;
  for (size_t channel = 0; channel < ports.size(); ++channel) {
    const std::vector<int32_t> &samples = wav.channelSamples[channel];
    const int64_t frame = firstMismatch(samples, ports[channel], firstFrame, below);
    if (frame >= 0)
      return "port " + std::to_string(ports[channel]) + ", frame " + std::to_string(frame) + ": " +
             std::to_string(samples[static_cast<size_t>(frame)]) + " is not " +
             std::to_string(virtual_card::signalSample(ports[channel], firstFrame + frame));
  }
  return "";
}

class PlaybackLog {
public:
  PlaybackLog() {
    const char *path = std::getenv("TXAUDIO_CARD_LOG");
    if (path == nullptr) return;
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return;
    void *memory = mmap(nullptr, sizeof(virtual_card::PlaybackLog), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (memory != MAP_FAILED) log_ = static_cast<const virtual_card::PlaybackLog *>(memory);
  }
  ~PlaybackLog() {
    if (log_ != nullptr) munmap(const_cast<virtual_card::PlaybackLog *>(log_), sizeof *log_);
  }
  const virtual_card::PlaybackLog *operator->() const { return log_; }
  explicit operator bool() const { return log_ != nullptr; }

private:
  const virtual_card::PlaybackLog *log_ = nullptr;
};

// Runs `attempt` (which returns what went wrong, or "") until it succeeds, at
// most three times.  A failed attempt counts against the library only when
// the JACK server reported no xrun while it ran: an xrun (a busy machine
// making the server or a client miss a period) drops or repeats samples on
// its own.
void expectWithoutRigXruns(const std::function<std::string()> &attempt) {
  const PlaybackLog log;
  ASSERT_TRUE(log) << "run inside virtual-card.sh";
  std::string problems;
  for (int round = 1; round <= 3; ++round) {
    const uint64_t xrunsBefore = log->xruns.load();
    const std::string problem = attempt();
    if (problem.empty()) return;
    const uint64_t xruns = log->xruns.load() - xrunsBefore;
    if (xruns == 0) {
      ADD_FAILURE() << problem << problems;
      return;
    }
    problems += "\n(attempt " + std::to_string(round) + ", " + std::to_string(xruns) +
                " xruns: " + problem + ")";
  }
  ADD_FAILURE() << "every attempt saw xruns" << problems;
}

// Whether the session presents the card through PortAudio's ALSA host API
// (virtual-card.sh --host-api alsa) rather than its JACK one.
bool throughAlsa() {
  const char *hostApi = std::getenv("TXAUDIO_HOST_API");
  return hostApi != nullptr && std::string(hostApi) == "alsa";
}

TEST(SignalCard, InfoShowsTheCard) {
  const ToolRun run = runTool({"info"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string card = throughAlsa() ? "USB VODevar 8x8 (ALSA)" : "USB VODevar 8x8";
  const std::string api = throughAlsa() ? "ALSA" : "JACK Audio Connection Kit";
  EXPECT_NE(run.out.find("Tavrix Card Name:                          " + card + "\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("card:          " + card + "\nhost API:      " + api +
                         "\ninput ports:   8\noutput ports:  8\nsample rate:   48000 Hz"),
            std::string::npos)
      << run.out;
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
      {{"--ports", "3", "--format", "f32"}, {3}, 0},
  };
  for (const auto &c : cases) {
    const std::string path = dir + "/take.wav";
    std::vector<std::string> args{"record", path, "--seconds", "0.5"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    expectWithoutRigXruns([&]() -> std::string {
      const ToolRun run = runTool(args);
      if (run.status != 0) return "status " + std::to_string(run.status) + ": " + run.err;
      if (run.out.find("Recorded 0.500 s (24000 frames at 48000 Hz)") == std::string::npos)
        return "reported: " + run.out;
      const txtool::WavContents wav = txtool::readWav(path);
      if (wav.rate != kCardRate || wav.frames != kCardRate / 2)
        return std::to_string(wav.frames) + " frames at " + std::to_string(wav.rate) + " Hz";
      return cardSignalProblem(wav, c.ports, c.below);
    });
  }
}

// True once the file holds `text`, false if `limit` passed first.
bool waitForText(const std::string &path, const std::string &text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file(path);
    const std::string contents{std::istreambuf_iterator<char>(file), {}};
    if (contents.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(SignalCard, InterruptedRecordKeepsWhatItHas) {
  const std::string path = txtool_test::scratchDir() + "/cut.wav";
  expectWithoutRigXruns([&]() -> std::string {
    const auto tool = txtool_test::startTool({"record", path, "--seconds", "20", "--ports", "1,6"});
    // The card is set up once the library has described it (a busy machine
    // can take seconds); the recording runs for about a second after that.
    const bool setUp = waitForText(tool.outPath, "maxInputChannels is", std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    kill(tool.pid, SIGINT);
    const ToolRun run = txtool_test::waitTool(tool);
    if (!setUp) return "the card was not set up within 60 s: " + run.out;
    if (run.status != 130) return "status " + std::to_string(run.status) + ": " + run.err;
    const txtool::WavContents wav = txtool::readWav(path);
    if (wav.frames <= kCardRate / 10 || wav.frames >= kCardRate * 10)
      return std::to_string(wav.frames) + " frames kept";
    return cardSignalProblem(wav, {1, 6});
  });
}

TEST(SignalCard, PlayDeliversTheFileToTheChosenPorts) {
  const PlaybackLog log;
  ASSERT_TRUE(log) << "run inside virtual-card.sh";
  for (uint32_t port = 0; port < kCardChannels; ++port)
    ASSERT_EQ(log->ports[port].sounding.load(), 0u) << "an earlier test played on port " << port;

  // Two channels of distinct, never silent samples that JACK's floats carry
  // exactly (22 significant bits).
  constexpr int kFrames = 30000;
  std::vector<int32_t> interleaved;
  for (int frame = 0; frame < kFrames; ++frame) {
    interleaved.push_back((0x100000 + frame) << 8);
    interleaved.push_back(-((0x200000 - frame) << 8));
  }
  const std::string path = txtool_test::scratchDir() + "/two.wav";
  {
    txtool::WavWriter writer(path, 2, kCardRate, txtool::SampleFormat::S32);
    writer.write(interleaved, kFrames);
    writer.finish();
  }
  const ToolRun run = runTool({"play", path, "--ports", "6,1"});
  ASSERT_EQ(run.status, 0) << run.err;

  const int filePort[kCardChannels] = {-1, 1, -1, -1, -1, -1, 0, -1};
  for (int port = 0; port < kCardChannels; ++port) {
    SCOPED_TRACE("port " + std::to_string(port));
    const virtual_card::PortLog &heard = log->ports[port];
    if (filePort[port] < 0) {
      EXPECT_EQ(heard.sounding.load(), 0u);
      continue;
    }
    ASSERT_EQ(heard.sounding.load(), uint64_t{kFrames});
    EXPECT_EQ(heard.runs.load(), 1u);
    EXPECT_EQ(heard.inexact.load(), 0u);
    for (int frame = 0; frame < kFrames; ++frame)
      ASSERT_EQ(heard.kept[frame], interleaved[frame * 2 + filePort[port]]) << "frame " << frame;
  }
}

TEST(SignalCard, RefusesWhatThisCardCannotDo) {
  const std::string dir = txtool_test::scratchDir();
  {
    txtool::WavWriter writer(dir + "/cd.wav", 1, 44100, txtool::SampleFormat::S32);
    writer.write(std::vector<int32_t>(100, 1 << 20), 100);
    writer.finish();
  }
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
      {{"loopback", "--out", "8", "--in", "0"}, 2, "port 8 is not on the card"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const ToolRun run = runTool(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.reason().find(c.reason), std::string::npos) << run.reason();
    EXPECT_EQ(run.out.find("Tavrix Card Name"), std::string::npos) << "the card was set up";
  }
}

// The card returns what reaches playback port i on capture port i one period
// (512 frames) later.  Through PortAudio's JACK host API, JACK runs the card's
// capture a period after the library's playback: two periods in all,
// exactly, at unity gain.  Through the ALSA JACK plugin the plugin's buffer
// adds whole periods (one more, measured); the offset is the same on every
// run of one session.
TEST(LoopbackCard, ReportsTheCardsConstantOffset) {
  const bool alsa = throughAlsa();
  long sessionFrames = -1;
  for (const auto &[out, in] : {std::pair{3, 3}, {0, 0}, {7, 7}, {3, 3}}) {
    const ToolRun run =
        runTool({"loopback", "--out", std::to_string(out), "--in", std::to_string(in)});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string pair =
        "Round trip output " + std::to_string(out) + " -> input " + std::to_string(in) + ": ";
    const size_t at = run.out.find(pair);
    ASSERT_NE(at, std::string::npos) << run.out;
    const long frames = std::strtol(run.out.c_str() + at + pair.size(), nullptr, 10);
    if (sessionFrames < 0) sessionFrames = frames;
    EXPECT_EQ(frames, sessionFrames) << "the offset moved";
    if (alsa) {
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

TEST(LoopbackCard, ANonLoopedPairReportsNoReturn) {
  const ToolRun run = runTool({"loopback", "--out", "2", "--in", "5"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.reason().find("did not come back on input port 5"), std::string::npos)
      << run.reason();
}

} // namespace
