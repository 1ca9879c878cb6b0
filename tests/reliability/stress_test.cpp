// Nothing lost, repeated, misplaced or written out of bounds while three host
// threads register, start, stop, query and release ports at random and the
// stand-in runs both streams' callbacks back to back on their own threads.
//
// Every captured sample carries its channel and its absolute stream frame
// (standin_signal), so a finished capture buffer must hold one run of
// consecutive frames of its own channel, captured after it was registered,
// then the zeros its registration wrote.  Every playback sample carries its
// channel, a per-registration serial and its index in the buffer, and a block
// observer follows each output channel: a buffer must come out from index 0,
// in order, on its own channel, exactly as far as the port's position says.
//
// Host buffers sit in their own pages between inaccessible guard pages and
// are write-protected (capture) or made inaccessible (playback) as soon as the
// library should no longer touch them, so a stray or late access is a fault.
// Library-owned buffers are heap blocks: the asan preset covers them.
//
// Each finished transfer's frame clock is checked against its position and
// the frames its samples carry, and the library's block counts against the
// blocks the stand-in ran.
//
// The run lasts TXAUDIO_STRESS_SECONDS (default 3) seconds.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"
#include "thread_failures.h"

namespace {

using reliability::quietly;
using Clock = std::chrono::steady_clock;

constexpr int kInputs = 12;
constexpr int kOutputs = 10;
constexpr int kHostThreads = 3;
constexpr int32_t kMaxHostSamples = 2100;
constexpr uint32_t kFrameSpan = STANDIN_FRAME_MASK + 1u;
// What the library asks PortAudio for: the most one callback moves.
constexpr uint64_t kFramesPerBlock = 512;

// ---- Errors collected from every thread -----------------------------------

using Failures = test_support::ThreadFailures;

// ---- Playback tags ---------------------------------------------------------

// Sign bit set (never silence, never the stand-in's poison), 5 bits of
// channel, 12 bits of serial, 14 bits of index.
constexpr uint32_t kSerialMask = 0xFFF;
int32_t playTag(int channel, uint32_t serial, int32_t index) {
  return static_cast<int32_t>(0x80000000u | static_cast<uint32_t>(channel) << 26 |
                              (serial & kSerialMask) << 14 | static_cast<uint32_t>(index));
}
struct Tag {
  int channel;
  uint32_t serial;
  int32_t index;
};
Tag untag(int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  return {static_cast<int>((bits >> 26) & 31u), (bits >> 14) & kSerialMask,
          static_cast<int32_t>(bits & 0x3FFFu)};
}

// ---- What the stand-in's threads see ---------------------------------------

// Runs on the stream threads.  Capture: counts blocks and frames.  Playback:
// follows each channel's run of tagged samples.
class BlockChecker {
public:
  explicit BlockChecker(Failures &failures) : failures_(failures) {}

  static void observe(void *context, int, StandinDirection direction, const int32_t *block,
                      int channels, unsigned long frames, uint64_t firstFrame) {
    auto *self = static_cast<BlockChecker *>(context);
    if (direction == STANDIN_RECORD)
      self->capture(frames, firstFrame);
    else
      self->playback(block, channels, frames);
  }

  // Blocks whose callbacks have returned, and the capture frames they held.
  uint64_t captureBlocks() const { return captureBlocks_.load(std::memory_order_seq_cst); }
  uint64_t playbackBlocks() const { return playbackBlocks_.load(std::memory_order_seq_cst); }
  uint64_t captureFrames() const { return captureFrames_.load(std::memory_order_seq_cst); }
  uint64_t playbackSamplesVerified() const { return playedSamples_.load(); }

  // The latest run of tagged samples on a channel: its serial and how many
  // samples of it came out.  Final once the port is finished and a block has
  // passed since.
  std::pair<uint32_t, int32_t> run(int channel) const {
    const uint64_t packed = published_[channel].load(std::memory_order_acquire);
    return {static_cast<uint32_t>(packed >> 32), static_cast<int32_t>(packed & 0xFFFFFFFFu)};
  }

private:
  struct Run {
    bool active = false;
    uint32_t serial = kSerialMask + 1; // matches no tag
    int32_t next = 0;
  };

  void capture(unsigned long frames, uint64_t firstFrame) {
    captureFrames_.store(firstFrame + frames, std::memory_order_seq_cst);
    captureBlocks_.fetch_add(1, std::memory_order_seq_cst);
  }

  void playback(const int32_t *block, int channels, unsigned long frames) {
    uint64_t tagged = 0;
    for (int c = 0; c < channels; ++c) {
      Run &run = runs_[c];
      for (unsigned long j = 0; j < frames; ++j) {
        const int32_t value = block[j * static_cast<unsigned long>(channels) + c];
        if (value == 0) {
          run.active = false;
          continue;
        }
        if (value == STANDIN_POISON || value > 0) {
          report("playback channel " + std::to_string(c) + " carries " + std::to_string(value));
          continue;
        }
        const Tag tag = untag(value);
        ++tagged;
        if (tag.channel != c) {
          report("playback channel " + std::to_string(c) + " carries a sample of channel " +
                 std::to_string(tag.channel));
        } else if (run.active && tag.serial == run.serial && tag.index == run.next) {
          ++run.next;
        } else if (tag.index == 0 && tag.serial != run.serial) {
          run = {true, tag.serial, 1};
        } else {
          report("playback channel " + std::to_string(c) + ": buffer " +
                 std::to_string(tag.serial) + " sample " + std::to_string(tag.index) +
                 " follows buffer " + std::to_string(run.serial) + " sample " +
                 std::to_string(run.next - 1) + (run.active ? "" : " and silence"));
          run = {true, tag.serial, tag.index + 1};
        }
      }
      published_[c].store(static_cast<uint64_t>(run.serial) << 32 | static_cast<uint32_t>(run.next),
                          std::memory_order_release);
    }
    playedSamples_.fetch_add(tagged, std::memory_order_relaxed);
    playbackBlocks_.fetch_add(1, std::memory_order_seq_cst);
  }

  void report(const std::string &what) { failures_.add(what); }

  Failures &failures_;
  Run runs_[kOutputs];
  std::atomic<uint64_t> published_[kOutputs]{};
  std::atomic<uint64_t> captureBlocks_{0}, playbackBlocks_{0}, captureFrames_{0};
  std::atomic<uint64_t> playedSamples_{0};
};

// ---- Host buffers in guarded pages -----------------------------------------

class GuardedBuffer {
public:
  // The samples touch the guard page after them, or (atStart) the one before.
  GuardedBuffer(int32_t samples, bool atStart) : samples_(samples) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = static_cast<size_t>(samples) * 4;
    const size_t body = (bytes + page - 1) / page * page;
    mappedBytes_ = body + 2 * page;
    void *mapped = mmap(nullptr, mappedBytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) std::abort();
    mapped_ = static_cast<char *>(mapped);
    body_ = mapped_ + page;
    bodyBytes_ = body;
    protect(PROT_READ | PROT_WRITE);
    data_ = reinterpret_cast<int32_t *>(atStart ? body_ : body_ + body - bytes);
  }
  ~GuardedBuffer() { munmap(mapped_, mappedBytes_); }
  GuardedBuffer(const GuardedBuffer &) = delete;
  GuardedBuffer &operator=(const GuardedBuffer &) = delete;

  void protect(int access) {
    if (mprotect(body_, bodyBytes_, access) != 0) std::abort();
  }
  int32_t *data() const { return data_; }
  int32_t samples() const { return samples_; }

private:
  int32_t samples_;
  char *mapped_ = nullptr;
  char *body_ = nullptr;
  size_t mappedBytes_ = 0, bodyBytes_ = 0;
  int32_t *data_ = nullptr;
};

// ---- The host threads ------------------------------------------------------

struct Totals {
  std::atomic<uint64_t> captureSamplesVerified{0}, capturesCompleted{0}, capturesCut{0};
  std::atomic<uint64_t> playbacksCompleted{0}, playbacksCut{0}, ownedBuffers{0}, calls{0};
};

int32_t loadPosition(PortTotal &table, int port) {
  return std::atomic_ref<int32_t>(table.ports[port].position).load(std::memory_order_acquire);
}
int32_t loadLength(PortTotal &table, int port) {
  return std::atomic_ref<int32_t>(table.ports[port].length).load(std::memory_order_acquire);
}

// One host thread.  It registers buffers only on its own ports (port % 3 ==
// id): a port registered by two threads belongs to whichever came last, and
// neither could check its transfer.  Starting, stopping and the queries go
// to every port and both directions.
class HostThread {
public:
  HostThread(int id, BlockChecker &checker, Failures &failures, Totals &totals)
      : checker_(checker), failures_(failures), totals_(totals), random_(1234u + id) {
    for (int port = id; port < PortCount; port += kHostThreads)
      ports_.push_back(port);
  }

  void run(Clock::time_point until) {
    while (Clock::now() < until && failures_.count() == 0) {
      step();
      totals_.calls.fetch_add(1, std::memory_order_relaxed);
    }
    // Check what this thread's own stops end; ports left armed because
    // another thread stopped first are detached by Finish.
    StopCapture();
    StopPlayback();
    afterStop(capture_, true);
    afterStop(playback_, false);
  }

private:
  struct Transfer {
    bool pending = false;
    std::unique_ptr<GuardedBuffer> host; // null: a library-owned block
    int32_t *data = nullptr;
    int32_t length = 0;
    uint64_t framesBefore = 0; // capture frames counted before registration
    uint32_t serial = 0;       // playback tag
  };

  int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }
  std::string where(bool capture, int port) const {
    return std::string(capture ? "capture" : "playback") + " port " + std::to_string(port);
  }

  void step() {
    const int roll = pick(1000);
    const int port = ports_[static_cast<size_t>(pick(static_cast<int>(ports_.size())))];
    if (roll < 300)
      registerCapture(port);
    else if (roll < 550)
      registerPlayback(port);
    else if (roll < 700)
      (pick(2) ? StartCapture : StartPlayback)();
    else if (roll < 708) {
      StopCapture();
      afterStop(capture_, true);
    } else if (roll < 716) {
      StopPlayback();
      afterStop(playback_, false);
    } else if (roll < 740)
      releaseEarly(port);
    else
      query();
    poll();
  }

  // Served ports are the usual case; a few past the card's channels stay
  // armed until a stop.
  bool servedOrRarely(int port, int channels) { return port < channels || pick(10) == 0; }

  void registerCapture(int port) {
    Transfer &t = capture_[port];
    if (!servedOrRarely(port, kInputs)) return;
    const bool replacing = t.pending;
    if (replacing && !t.host) return; // an owned block is released, not replaced
    Transfer next;
    next.framesBefore = checker_.captureFrames();
    int32_t result;
    if (!replacing && pick(3) == 0 && pBufferInDllFree(port)) {
      int32_t *block = nullptr;
      int32_t samples = 0;
      result = SetCaptureBufferInDll(port, &block, &samples, pick(2) ? 0.1f : 0.15f);
      next.data = block;
      next.length = samples;
      totals_.ownedBuffers.fetch_add(1, std::memory_order_relaxed);
    } else {
      next.host = std::make_unique<GuardedBuffer>(bufferLength(), pick(2) == 0);
      std::fill(next.host->data(), next.host->data() + next.host->samples(), -1);
      next.data = next.host->data();
      next.length = next.host->samples();
      result = SetCaptureBuffer(next.data, next.length * 4, port);
    }
    if (result != 0) {
      failures_.add(where(true, port) + ": registration returned " + std::to_string(result));
      return;
    }
    if (replacing) {
      // The old buffer is the host's again the moment registration returns.
      t.host->protect(PROT_READ);
      checkCapture(port, t, -1);
      retire(t);
    }
    next.pending = true;
    t = std::move(next);
  }

  void registerPlayback(int port) {
    Transfer &t = playback_[port];
    if (!servedOrRarely(port, kOutputs)) return;
    const bool replacing = t.pending;
    Transfer next;
    next.serial = ++serials_[port];
    next.host = std::make_unique<GuardedBuffer>(bufferLength(), pick(2) == 0);
    next.data = next.host->data();
    next.length = next.host->samples();
    for (int32_t k = 0; k < next.length; ++k)
      next.data[k] = playTag(port, next.serial, k);
    next.host->protect(PROT_READ); // the library only reads a playback buffer
    const int32_t result = SetPlayBuffer(next.data, next.length * 4, port);
    if (result != 0) {
      failures_.add(where(false, port) + ": registration returned " + std::to_string(result));
      return;
    }
    if (replacing) {
      t.host->protect(PROT_NONE); // no callback may read it any more
      retire(t);
    }
    next.pending = true;
    t = std::move(next);
  }

  int32_t bufferLength() {
    static constexpr int32_t kEdges[] = {1, 511, 512, 513, 1024, 1536};
    if (pick(4) == 0) return kEdges[pick(6)];
    return 1 + pick(kMaxHostSamples);
  }

  bool pBufferInDllFree(int port) {
    return std::atomic_ref<int32_t *>(pBufferInDll[port]).load(std::memory_order_relaxed) ==
           nullptr;
  }

  // Asks for an owned block back while its port may still run: refused, or
  // granted because the port finished meanwhile (the block is then gone).
  void releaseEarly(int port) {
    Transfer &t = capture_[port];
    if (!t.pending || t.host) return;
    const int32_t result = ReleaseCaptureBufferInDll(port);
    if (result == ErrPortBusy) return;
    if (result != 0) {
      failures_.add(where(true, port) + ": early release returned " + std::to_string(result));
      return;
    }
    if (IsPortCaptureRunning(port) || !pBufferInDllFree(port))
      failures_.add(where(true, port) + ": released while running, or still owned");
    t = Transfer{};
  }

  void query() {
    static constexpr int32_t kPorts[] = {INT32_MIN, -1, 0, 5, 31, 32, INT32_MAX};
    const int32_t any = kPorts[pick(7)];
    const bool valid = any >= 0 && any < PortCount;
    if (!valid && (IsPortCaptureRunning(any) || IsPortPlaybackRunning(any)))
      failures_.add("port " + std::to_string(any) + " reads as running");
    (void)IsCaptureRunning();
    (void)IsPlaybackRunning();
    (void)InnerIsCaptureRunning();
    (void)InnerIsPlaybackRunning();
    if (GetInputChannelCount() != kInputs || GetOutputChannelCount() != kOutputs)
      failures_.add("channel counts changed");
    for (int32_t direction : {TxCapture, TxPlayback}) {
      TxStreamHealth health{};
      health.size = sizeof health;
      if (GetStreamHealth(direction, &health) != 0 || health.blocks < seenBlocks_[direction] ||
          health.frames < health.blocks)
        failures_.add("stream health went back or does not hang together");
      seenBlocks_[direction] = health.blocks;
    }
    for (int port : ports_) {
      for (PortTotal *table : {&inputPortTotal, &outputPortTotal}) {
        const int32_t length = loadLength(*table, port);
        const int32_t position = loadPosition(*table, port);
        // Only this thread registers the port, so its length is stable.
        if (position < 0 || position > length)
          failures_.add("port " + std::to_string(port) + ": position " + std::to_string(position) +
                        " outside 0.." + std::to_string(length));
      }
    }
  }

  void poll() {
    for (int port : ports_) {
      Transfer &c = capture_[port];
      if (c.pending && !IsPortCaptureRunning(port)) finishCapture(port, c, true);
      Transfer &p = playback_[port];
      if (p.pending && !IsPortPlaybackRunning(port)) finishPlayback(port, p, true);
    }
  }

  // After this thread's own stop returned, every one of its ports that reads
  // as not running is detached: its buffer must be safe to take back at once.
  void afterStop(Transfer (&transfers)[PortCount], bool capture) {
    for (int port : ports_) {
      Transfer &t = transfers[port];
      if (!t.pending) continue;
      if (capture ? IsPortCaptureRunning(port) : IsPortPlaybackRunning(port)) continue;
      if (capture)
        finishCapture(port, t, false);
      else
        finishPlayback(port, t, false);
    }
  }

  // Waits until a block that began before now has been seen whole: after
  // that no callback still works on a port that reads as finished.
  bool blockPassed(bool capture) {
    const auto count = [&] {
      return capture ? checker_.captureBlocks() : checker_.playbackBlocks();
    };
    const uint64_t seen = count();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (count() == seen) {
      if (Clock::now() > deadline) {
        failures_.add(std::string(capture ? "capture" : "playback") + " stream stalled");
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }

  void finishCapture(int port, Transfer &t, bool waitForBlock) {
    // Taken back at once when this thread's own stop detached it; else once
    // the block that finished it has passed.  Either way the checks below
    // want that block counted.
    if (t.host && !waitForBlock) t.host->protect(PROT_READ);
    if (!blockPassed(true)) return;
    if (t.host && waitForBlock) t.host->protect(PROT_READ);
    const int32_t position = loadPosition(inputPortTotal, port);
    if (loadLength(inputPortTotal, port) != t.length)
      failures_.add(where(true, port) + ": length changed");
    checkCapture(port, t, position);
    checkClock(true, port, position, t.length > 0 && position > 0 ? t.data[0] : 0,
               position == t.length);
    if (!t.host) {
      const int32_t released = ReleaseCaptureBufferInDll(port);
      if (released != 0 || !pBufferInDllFree(port))
        failures_.add(where(true, port) + ": release returned " + std::to_string(released));
    }
    retire(t);
  }

  // position < 0: unknown (the port was registered again); taken as the
  // longest run of consecutive frames at the start.
  void checkCapture(int port, const Transfer &t, int32_t position) {
    const int32_t *data = t.data;
    const uint32_t first = static_cast<uint32_t>(data[0]) & STANDIN_FRAME_MASK;
    int32_t run = 0;
    while (run < t.length && data[run] == standin_signal(port, first + static_cast<uint32_t>(run)))
      ++run;
    // Channel 0 captures a zero at frames 0, 2^24, ...: a cleared buffer
    // reads as one such sample.
    const bool cleared = data[0] == 0 && (t.length == 1 || data[1] == 0);
    if (position < 0) position = cleared ? 0 : run;
    const std::string at = where(true, port);
    if (position > t.length) {
      failures_.add(at + ": position " + std::to_string(position) + " past length");
      return;
    }
    if (port >= kInputs && position != 0) failures_.add(at + ": an unserved port was written");
    if (run < position) {
      failures_.add(at + ": sample " + std::to_string(run) + " of " + std::to_string(position) +
                    " is " + std::to_string(data[run]) + ", not the next frame of its channel");
      return;
    }
    for (int32_t k = position; k < t.length; ++k) {
      if (data[k] != 0) {
        failures_.add(at + ": sample " + std::to_string(k) + " at or past position " +
                      std::to_string(position) + " is " + std::to_string(data[k]));
        return;
      }
    }
    if (position > 0) {
      // The frames were captured after registration, and before now.  The
      // block that finished the port may not be counted yet: the stand-in
      // counts a block after its callback returns, while the host can see
      // the port finished as soon as the callback marks it.
      const uint64_t before = t.framesBefore, after = checker_.captureFrames();
      const uint64_t window = after - before + kFramesPerBlock;
      const uint32_t offset = (first - static_cast<uint32_t>(before)) & STANDIN_FRAME_MASK;
      if (window < kFrameSpan && offset + static_cast<uint64_t>(position) > window)
        failures_.add(at + ": frames " + std::to_string(offset) + "+" + std::to_string(position) +
                      " lie outside the " + std::to_string(window) + " frames since registration");
    }
    totals_.captureSamplesVerified.fetch_add(static_cast<uint64_t>(t.length));
    (position == t.length ? totals_.capturesCompleted : totals_.capturesCut).fetch_add(1);
  }

  void finishPlayback(int port, Transfer &t, bool waitForBlock) {
    if (!waitForBlock) t.host->protect(PROT_NONE);
    if (!blockPassed(false)) return;
    if (waitForBlock) t.host->protect(PROT_NONE);
    const int32_t position = loadPosition(outputPortTotal, port);
    const std::string at = where(false, port);
    if (position < 0 || position > t.length) {
      failures_.add(at + ": position " + std::to_string(position));
    } else if (port >= kOutputs) {
      if (position != 0) failures_.add(at + ": an unserved port was read");
    } else if (position > 0) {
      const auto [serial, played] = checker_.run(port);
      if (serial != (t.serial & kSerialMask) || played != position)
        failures_.add(at + ": position " + std::to_string(position) + " but " +
                      std::to_string(played) + " samples of buffer " + std::to_string(serial) +
                      " came out, expected buffer " + std::to_string(t.serial & kSerialMask));
    }
    checkClock(false, port, position, 0, false);
    (position == t.length ? totals_.playbacksCompleted : totals_.playbacksCut).fetch_add(1);
    retire(t);
  }

  // The port's frame clock once no callback works on it: as many samples as
  // its position says; a capture's first frame is the frame its first sample
  // carries; a filled capture buffer completed.  (Its end may still read
  // active here when another thread's stop has detached the port but not yet
  // returned.)
  void checkClock(bool capture, int port, int32_t position, int32_t firstSample, bool filled) {
    TxPortClock clock{};
    clock.size = sizeof clock;
    const std::string at = where(capture, port);
    if (GetPortClock(capture ? TxCapture : TxPlayback, port, &clock) != 0) {
      failures_.add(at + ": GetPortClock failed");
      return;
    }
    if (clock.samples != position)
      failures_.add(at + ": the clock counts " + std::to_string(clock.samples) +
                    " samples, the position is " + std::to_string(position));
    const auto firstFrame = static_cast<uint32_t>(firstSample) & STANDIN_FRAME_MASK;
    if (capture && position > 0 &&
        (static_cast<uint64_t>(clock.firstFrame) & STANDIN_FRAME_MASK) != firstFrame)
      failures_.add(at + ": first frame " + std::to_string(clock.firstFrame) +
                    ", the first sample was captured at frame " + std::to_string(firstFrame));
    if (filled && (clock.end != TxPortCompleted || clock.endFrame != clock.firstFrame + position))
      failures_.add(at + ": filled, but the clock reads end " + std::to_string(clock.end) +
                    " at frame " + std::to_string(clock.endFrame));
  }

  // Keeps recent buffers mapped but inaccessible for a while, so that a late
  // access faults instead of landing in a new mapping at the same address.
  void retire(Transfer &t) {
    if (t.host) {
      t.host->protect(PROT_NONE);
      quarantine_.push_back(std::move(t.host));
      if (quarantine_.size() > 64) quarantine_.pop_front();
    }
    t = Transfer{};
  }

  BlockChecker &checker_;
  Failures &failures_;
  Totals &totals_;
  std::minstd_rand random_;
  std::vector<int> ports_;
  Transfer capture_[PortCount];
  Transfer playback_[PortCount];
  uint32_t serials_[PortCount] = {};
  uint64_t seenBlocks_[2] = {}; // per direction, as this thread last read them
  std::deque<std::unique_ptr<GuardedBuffer>> quarantine_;
};

double stressSeconds() {
  const char *text = std::getenv("TXAUDIO_STRESS_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 3.0;
  return seconds > 0 && seconds <= 600 ? seconds : 3.0;
}

TEST(Stress, HostThreadsAgainstBothStreamsLoseAndCorruptNothing) {
  quietly(Finish);
  standin_reset();
  Failures failures;
  BlockChecker checker(failures);
  const StandinDevice card = reliability::device("USB VODevar 12x10", kInputs, kOutputs);
  standin_set_devices(&card, 1);
  standin_observe_blocks(&BlockChecker::observe, &checker);
  standin_use_threads(INFINITY);
  ASSERT_EQ(SetSampleRate(44100.0), 0);
  ASSERT_EQ(quietly(LoadLibrary), 0);
  ASSERT_EQ(quietly(Prepare), 0);
  ASSERT_EQ(standin_running_threads(), 2);

  Totals totals;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(stressSeconds()));
  std::vector<std::unique_ptr<HostThread>> hosts;
  std::vector<std::thread> threads;
  for (int id = 0; id < kHostThreads; ++id)
    hosts.push_back(std::make_unique<HostThread>(id, checker, failures, totals));
  for (auto &host : hosts)
    threads.emplace_back([&host, until] { host->run(until); });
  for (std::thread &thread : threads)
    thread.join();

  EXPECT_EQ(quietly(Finish), 0);
  EXPECT_EQ(standin_running_threads(), 0);
  // Every block the stand-in ran, counted by the library too.
  TxStreamHealth capture{}, playback{};
  capture.size = playback.size = sizeof(TxStreamHealth);
  ASSERT_EQ(0, GetStreamHealth(TxCapture, &capture));
  ASSERT_EQ(0, GetStreamHealth(TxPlayback, &playback));
  EXPECT_EQ(checker.captureBlocks(), capture.blocks);
  EXPECT_EQ(checker.captureFrames(), capture.frames);
  EXPECT_EQ(checker.playbackBlocks(), playback.blocks);
  for (int port = 0; port < PortCount; ++port)
    EXPECT_EQ(pBufferInDll[port], nullptr) << "port " << port;
  hosts.clear(); // unmaps every host buffer, after the streams ended
  standin_reset();

  const uint64_t blocks = checker.captureBlocks() + checker.playbackBlocks();
  const uint64_t samples = totals.captureSamplesVerified + checker.playbackSamplesVerified();
  std::printf("stress: %.1f s, %llu host calls; blocks processed: %llu capture + %llu playback; "
              "samples verified: %llu capture + %llu playback; transfers: %llu captures "
              "completed, %llu cut short, %llu library-owned; %llu playbacks completed, %llu "
              "cut short\n",
              stressSeconds(), static_cast<unsigned long long>(totals.calls.load()),
              static_cast<unsigned long long>(checker.captureBlocks()),
              static_cast<unsigned long long>(checker.playbackBlocks()),
              static_cast<unsigned long long>(totals.captureSamplesVerified.load()),
              static_cast<unsigned long long>(checker.playbackSamplesVerified()),
              static_cast<unsigned long long>(totals.capturesCompleted.load()),
              static_cast<unsigned long long>(totals.capturesCut.load()),
              static_cast<unsigned long long>(totals.ownedBuffers.load()),
              static_cast<unsigned long long>(totals.playbacksCompleted.load()),
              static_cast<unsigned long long>(totals.playbacksCut.load()));
  RecordProperty("blocks", std::to_string(blocks));
  RecordProperty("samples_verified", std::to_string(samples));

  EXPECT_EQ(failures.count(), 0) << failures.text();
  // A run that checked next to nothing proves nothing.
  EXPECT_GT(totals.capturesCompleted.load(), 0u);
  EXPECT_GT(totals.playbacksCompleted.load(), 0u);
}

} // namespace
