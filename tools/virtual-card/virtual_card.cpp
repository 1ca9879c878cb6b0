// A sound card without hardware: a JACK client whose name is the card's device
// name, so that PortAudio's JACK host API lists it as a device with one input
// channel per capture port and one output channel per playback port.
//
// Signal mode plays a channel-tagged ramp (playback_log.h) on every capture
// port.  Loopback mode sends what arrives on playback port i out of capture
// port i one period later.  In both modes, with --log, what reaches the
// playback ports is kept in a mapped file that tests read while the card runs.
//
// SIGUSR1 makes the card overrun: its next process cycle sleeps --stall-ms
// (a fault put there on purpose, the one wait in the callback), longer than
// the server waits for a client, so the server reports an xrun to every
// client, PortAudio's included.
#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "playback_log.h"

namespace {

using virtual_card::kMaxPorts;

// Loopback keeps one period per port; JACK periods beyond this are refused.
constexpr jack_nframes_t kMaxPeriod = 8192;

enum class Mode { signal, loopback };

struct Card {
  jack_client_t *client = nullptr;
  Mode mode = Mode::signal;
  std::vector<jack_port_t *> captures;  // JACK outputs: what PortAudio reads
  std::vector<jack_port_t *> playbacks; // JACK inputs: what PortAudio writes
  std::vector<std::vector<float>> delayed;
  bool sounding[kMaxPorts] = {};
  uint64_t frame = 0;
  virtual_card::PlaybackLog *log = nullptr;
  std::atomic<bool> stallRequested{false}; // set by SIGUSR1, taken by process()
  useconds_t stallMicroseconds = 0;
};

void generateSignal(Card &card, jack_nframes_t frames) noexcept {
  for (uint32_t channel = 0; channel < card.captures.size(); ++channel) {
    auto *out = static_cast<float *>(jack_port_get_buffer(card.captures[channel], frames));
    for (jack_nframes_t j = 0; j < frames; ++j)
      out[j] = static_cast<float>(virtual_card::signalSample(channel, card.frame + j) /
                                  virtual_card::kFloatScale);
  }
}

void loopBack(Card &card, jack_nframes_t frames) noexcept {
  for (uint32_t port = 0; port < card.captures.size(); ++port) {
    auto *out = static_cast<float *>(jack_port_get_buffer(card.captures[port], frames));
    if (port >= card.playbacks.size()) {
      std::fill_n(out, frames, 0.0f);
      continue;
    }
    const auto *in = static_cast<const float *>(jack_port_get_buffer(card.playbacks[port], frames));
    float *delayed = card.delayed[port].data();
    std::copy_n(delayed, frames, out);
    std::copy_n(in, frames, delayed);
  }
}

void logPlayback(Card &card, jack_nframes_t frames) noexcept {
  virtual_card::PlaybackLog &log = *card.log;
  for (uint32_t port = 0; port < card.playbacks.size(); ++port) {
    const auto *in = static_cast<const float *>(jack_port_get_buffer(card.playbacks[port], frames));
    virtual_card::PortLog &entry = log.ports[port];
    uint64_t sounding = entry.sounding.load(std::memory_order_relaxed);
    uint64_t runs = entry.runs.load(std::memory_order_relaxed);
    uint64_t hash = entry.hash.load(std::memory_order_relaxed);
    uint64_t inexact = entry.inexact.load(std::memory_order_relaxed);
    bool wasSounding = card.sounding[port];
    for (jack_nframes_t j = 0; j < frames; ++j) {
      if (in[j] == 0.0f) {
        wasSounding = false;
        continue;
      }
      if (!wasSounding) ++runs;
      wasSounding = true;
      const double scaled = static_cast<double>(in[j]) * virtual_card::kFloatScale;
      const double clamped = std::clamp(scaled, -2147483648.0, 2147483647.0);
      const auto sample = static_cast<int32_t>(clamped);
      if (clamped != scaled || static_cast<double>(sample) != scaled) ++inexact;
      if (sounding < virtual_card::kKeptSamples) entry.kept[sounding] = sample;
      ++sounding;
      hash = virtual_card::hashSample(hash, sample);
    }
    card.sounding[port] = wasSounding;
    entry.sounding.store(sounding, std::memory_order_relaxed);
    entry.runs.store(runs, std::memory_order_relaxed);
    entry.hash.store(hash, std::memory_order_relaxed);
    entry.inexact.store(inexact, std::memory_order_relaxed);
  }
  log.frames.store(card.frame + frames, std::memory_order_relaxed);
  log.periods.fetch_add(1, std::memory_order_release);
}

// JACK's process callback: no allocation, lock, wait, print or system call,
// except the stall asked for with SIGUSR1.
int process(jack_nframes_t frames, void *arg) noexcept {
  auto &card = *static_cast<Card *>(arg);
  if (card.stallRequested.exchange(false, std::memory_order_acquire))
    usleep(card.stallMicroseconds);
  if (card.mode == Mode::signal)
    generateSignal(card, frames);
  else
    loopBack(card, frames);
  if (card.log != nullptr) logPlayback(card, frames);
  card.frame += frames;
  return 0;
}

int refuseLongPeriods(jack_nframes_t frames, void *) { return frames <= kMaxPeriod ? 0 : 1; }

int countXrun(void *arg) {
  auto &card = *static_cast<Card *>(arg);
  if (card.log != nullptr) card.log->xruns.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void serverGone(void *) { kill(getpid(), SIGTERM); }

virtual_card::PlaybackLog *mapLog(const std::string &path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return nullptr;
  void *memory = MAP_FAILED;
  if (ftruncate(fd, sizeof(virtual_card::PlaybackLog)) == 0)
    memory =
        mmap(nullptr, sizeof(virtual_card::PlaybackLog), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (memory == MAP_FAILED) return nullptr;
  // Touch every page now rather than fault them in from the process callback.
  std::memset(memory, 0, sizeof(virtual_card::PlaybackLog));
  auto *log = static_cast<virtual_card::PlaybackLog *>(memory);
  for (virtual_card::PortLog &port : log->ports)
    port.hash.store(virtual_card::kHashSeed, std::memory_order_relaxed);
  return log;
}

bool registerPorts(Card &card, const char *prefix, uint32_t count, unsigned long flags,
                   std::vector<jack_port_t *> &ports) {
  for (uint32_t i = 0; i < count; ++i) {
    const std::string name = prefix + std::to_string(i + 1);
    jack_port_t *port = jack_port_register(card.client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                           flags | JackPortIsPhysical | JackPortIsTerminal, 0);
    if (port == nullptr) {
      std::fprintf(stderr, "virtual-card: cannot register port %s\n", name.c_str());
      return false;
    }
    ports.push_back(port);
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  std::string name = "USB VODevar 8x8";
  uint32_t captureCount = 8;
  uint32_t playbackCount = 8;
  Mode mode = Mode::signal;
  std::string logPath;
  unsigned stallMilliseconds = 100;

  CLI::App app{"A JACK client that PortAudio lists as a multichannel sound card"};
  app.add_option("-n,--name", name, "Client name, which PortAudio shows as the device name")
      ->capture_default_str();
  app.add_option("-c,--captures", captureCount, "Capture ports (the device's input channels)")
      ->check(CLI::Range(0u, kMaxPorts))
      ->capture_default_str();
  app.add_option("-p,--playbacks", playbackCount, "Playback ports (the device's output channels)")
      ->check(CLI::Range(0u, kMaxPorts))
      ->capture_default_str();
  app.add_option("-m,--mode", mode, "signal: tagged ramps; loopback: playback i -> capture i")
      ->transform(CLI::CheckedTransformer(
          std::map<std::string, Mode>{{"signal", Mode::signal}, {"loopback", Mode::loopback}}))
      ->capture_default_str();
  app.add_option("-l,--log", logPath, "File in which to keep what reaches the playback ports");
  app.add_option("--stall-ms", stallMilliseconds,
                 "How long the process cycle after a SIGUSR1 sleeps (an overrun on request)")
      ->check(CLI::Range(1u, 60000u))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  // JACK's threads inherit this mask, so only sigwait below sees the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Card card;
  card.mode = mode;
  card.stallMicroseconds = static_cast<useconds_t>(stallMilliseconds) * 1000;
  card.delayed.assign(std::min(captureCount, playbackCount), std::vector<float>(kMaxPeriod, 0.0f));
  if (!logPath.empty()) {
    card.log = mapLog(logPath);
    if (card.log == nullptr) {
      std::perror(("virtual-card: " + logPath).c_str());
      return 1;
    }
  }

  jack_status_t status{};
  card.client = jack_client_open(
      name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
  if (card.client == nullptr) {
    std::fprintf(stderr, "virtual-card: cannot open JACK client \"%s\" (status 0x%x)\n",
                 name.c_str(), static_cast<unsigned>(status));
    return 1;
  }
  if (!registerPorts(card, "capture_", captureCount, JackPortIsOutput, card.captures) ||
      !registerPorts(card, "playback_", playbackCount, JackPortIsInput, card.playbacks)) {
    jack_client_close(card.client);
    return 1;
  }
  if (card.log != nullptr) {
    card.log->sampleRate = jack_get_sample_rate(card.client);
    card.log->capturePorts = captureCount;
    card.log->playbackPorts = playbackCount;
    card.log->magic = virtual_card::kLogMagic;
  }
  jack_set_process_callback(card.client, process, &card);
  jack_set_buffer_size_callback(card.client, refuseLongPeriods, nullptr);
  jack_set_xrun_callback(card.client, countXrun, &card);
  jack_on_shutdown(card.client, serverGone, nullptr);
  if (jack_get_buffer_size(card.client) > kMaxPeriod || jack_activate(card.client) != 0) {
    std::fprintf(stderr, "virtual-card: cannot activate\n");
    jack_client_close(card.client);
    return 1;
  }
  std::printf("virtual-card: \"%s\" %u in %u out, %s mode, %u Hz\n", name.c_str(), captureCount,
              playbackCount, mode == Mode::signal ? "signal" : "loopback",
              jack_get_sample_rate(card.client));
  std::fflush(stdout);

  int received = 0;
  while (sigwait(&stopSignals, &received) == 0 && received == SIGUSR1)
    card.stallRequested.store(true, std::memory_order_release);
  jack_deactivate(card.client);
  jack_client_close(card.client);
  return 0;
}
