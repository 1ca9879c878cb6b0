// After a fault the library comes back: a PortAudio call of card set-up that
// fails, followed by Finish (or straight by another Prepare), leaves nothing
// running, nothing owned and nothing written, and the next Prepare gives a
// card session that captures and plays exactly.  A LoadLibrary that fails,
// before or during a card session, does not stop a later one from working.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "reliability_support.h"

namespace {

using reliability::quietly;

constexpr int kInputs = 8;
constexpr int kOutputs = 6;

// The exported calls a card session needs, from whichever loaded copy of the
// library a test drives.
struct Api {
  int32_t (*loadLibrary)();
  int32_t (*prepare)();
  int32_t (*finish)();
  int32_t (*setCaptureBuffer)(int32_t *, int32_t, int32_t);
  int32_t (*setPlayBuffer)(int32_t *, int32_t, int32_t);
  void (*startCapture)();
  void (*startPlayback)();
  bool (*isPortCaptureRunning)(int32_t);
  bool (*isPortPlaybackRunning)(int32_t);
};

const Api linked{LoadLibrary,          Prepare,      Finish,        SetCaptureBuffer,
                 SetPlayBuffer,        StartCapture, StartPlayback, IsPortCaptureRunning,
                 IsPortPlaybackRunning};

void scriptCard() {
  const StandinDevice devices[] = {reliability::device("HDA Intel PCH", 2, 2),
                                   reliability::device("USB VODevar 8x6", kInputs, kOutputs)};
  standin_set_devices(devices, 2);
}

// A short capture and playback through the current session's streams,
// driven on this thread: exact samples in, exact samples out.
void proveWorkingSession(const Api &api) {
  const int record = standin_find_stream(STANDIN_RECORD);
  const int play = standin_find_stream(STANDIN_PLAY);
  ASSERT_GE(record, 0);
  ASSERT_GE(play, 0);
  StandinStream info{};
  ASSERT_EQ(standin_stream(record, &info), 0);
  const uint64_t firstFrame = info.framesProcessed;

  std::vector<int32_t> captured(1000, -1);
  ASSERT_EQ(api.setCaptureBuffer(captured.data(), 4000, 3), 0);
  api.startCapture();
  ASSERT_EQ(standin_run_capture(record, 2, 512), paNoError);
  EXPECT_FALSE(api.isPortCaptureRunning(3));
  for (size_t k = 0; k < captured.size(); ++k)
    ASSERT_EQ(captured[k], standin_signal(3, firstFrame + k)) << "captured sample " << k;

  std::vector<int32_t> played(600);
  for (size_t k = 0; k < played.size(); ++k)
    played[k] = 7000 + static_cast<int32_t>(k);
  ASSERT_EQ(api.setPlayBuffer(played.data(), 2400, 2), 0);
  api.startPlayback();
  const unsigned long before = standin_played_frames(play);
  ASSERT_EQ(standin_run_playback(play, 2, 512), paNoError);
  EXPECT_FALSE(api.isPortPlaybackRunning(2));
  std::vector<int32_t> heard(before + 1024);
  ASSERT_EQ(standin_played(play, 2, heard.data(), heard.size()), before + 1024);
  for (size_t k = 0; k < 1024; ++k)
    ASSERT_EQ(heard[before + k], k < played.size() ? played[k] : 0) << "played sample " << k;
}

// ---- A failure at each PortAudio call of set-up -----------------------------

struct Fault {
  const char *label;
  StandinFailPoint point;
  int32_t result;
};

void PrintTo(const Fault &fault, std::ostream *out) { *out << fault.label; }

const Fault kFaults[] = {
    {"Initialize", STANDIN_FAIL_INITIALIZE, ErrBackendInit},
    {"GetDeviceCount", STANDIN_FAIL_GET_DEVICE_COUNT, ErrDeviceCount},
    {"OpenRecord", STANDIN_FAIL_OPEN_RECORD, ErrStream},
    {"StartRecord", STANDIN_FAIL_START_RECORD, ErrStream},
    {"OpenPlay", STANDIN_FAIL_OPEN_PLAY, ErrStream},
    {"StartPlay", STANDIN_FAIL_START_PLAY, ErrStream},
};

class Recovery : public reliability::FreshLibrary,
                 public ::testing::WithParamInterface<std::tuple<Fault, bool>> {
protected:
  void SetUp() override {
    FreshLibrary::SetUp();
    scriptCard();
  }
};

TEST_P(Recovery, FailedSetUpThenNewPrepareGivesAWorkingSession) {
  const auto [fault, finishFirst] = GetParam();
  // The failed session's streams run on their own threads, as on a card.
  standin_use_threads(200.0);
  standin_fail(fault.point, paInternalError);
  ASSERT_EQ(quietly(Prepare), fault.result);

  // A host carries on regardless: buffers registered and both directions
  // started on whatever the failed set-up left running.
  std::vector<int32_t> hostCapture(4096, -1);
  std::vector<int32_t> hostPlay(4096, 99);
  ASSERT_EQ(SetCaptureBuffer(hostCapture.data(), 4 * 4096, 1), 0);
  int32_t *owned = nullptr;
  int32_t ownedSamples = 0;
  ASSERT_EQ(SetCaptureBufferInDll(2, &owned, &ownedSamples, 0.1f), 0);
  ASSERT_EQ(SetPlayBuffer(hostPlay.data(), 4 * 4096, 1), 0);
  StartCapture();
  StartPlayback();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  standin_fail(fault.point, paNoError);
  standin_use_threads(0);
  standin_keep_playback(4096);
  if (finishFirst) {
    ASSERT_EQ(quietly(Finish), 0);
    EXPECT_EQ(standin_initialize_depth(), 0);
    EXPECT_EQ(standin_running_threads(), 0);
    EXPECT_EQ(GetInputChannelCount(), 0);
    for (int port = 0; port < PortCount; ++port)
      ASSERT_EQ(pBufferInDll[port], nullptr) << "port " << port;
  }
  // Only once the failed session is over does the host own its buffer again.
  std::vector<int32_t> captureAfterFault;
  if (finishFirst) captureAfterFault = hostCapture;

  ASSERT_EQ(quietly(Prepare), 0);
  if (!finishFirst) captureAfterFault = hostCapture;
  // The failed session was ended, not stacked under the new one.
  EXPECT_EQ(standin_initialize_depth(), 1);
  EXPECT_EQ(standin_running_threads(), 0);
  EXPECT_EQ(GetInputChannelCount(), kInputs);
  EXPECT_FALSE(IsPortCaptureRunning(1));
  EXPECT_FALSE(IsPortPlaybackRunning(1));
  if (!finishFirst) {
    // Prepare leaves owned blocks to the host; the reset port lets it go.
    EXPECT_EQ(SetCaptureBufferInDll(2, &owned, &ownedSamples, 0.1f), ErrAlreadyAllocated);
    EXPECT_EQ(ReleaseCaptureBufferInDll(2), 0);
    EXPECT_EQ(pBufferInDll[2], nullptr);
  }

  proveWorkingSession(linked);
  EXPECT_EQ(hostCapture, captureAfterFault) << "a buffer detached by the fault was written";

  ASSERT_EQ(quietly(Finish), 0);
  EXPECT_EQ(standin_initialize_depth(), 0);
}

INSTANTIATE_TEST_SUITE_P(AtEachSetUpCall, Recovery,
                         ::testing::Combine(::testing::ValuesIn(kFaults), ::testing::Bool()),
                         [](const auto &param) {
                           return std::string(std::get<0>(param.param).label) +
                                  (std::get<1>(param.param) ? "_ThenFinish" : "_ThenPrepare");
                         });

// ---- A failed LoadLibrary --------------------------------------------------

// A second copy of the library, loaded from a directory of its own: its
// LoadLibrary looks for PortAudio there, so a test can start without the
// backend and give it later.  Linking the stand-in in under that name hands
// the copy the stand-in this test already drives.  (Once the dynamic loader
// has opened a path it answers from memory, so a backend cannot be taken
// away again within one process.)
class LibraryCopy {
public:
  LibraryCopy() {
    char pattern[] = "/tmp/txaudio-reliability-XXXXXX";
    directory_ = mkdtemp(pattern);
    std::filesystem::copy_file(std::string(TXAUDIO_LIBRARY_DIR) + "/libtxaudio.so",
                               directory_ / "libtxaudio.so");
    handle_ = dlopen((directory_ / "libtxaudio.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    api_ = {symbol<int32_t (*)()>("LoadLibrary"),
            symbol<int32_t (*)()>("Prepare"),
            symbol<int32_t (*)()>("Finish"),
            symbol<int32_t (*)(int32_t *, int32_t, int32_t)>("SetCaptureBuffer"),
            symbol<int32_t (*)(int32_t *, int32_t, int32_t)>("SetPlayBuffer"),
            symbol<void (*)()>("StartCapture"),
            symbol<void (*)()>("StartPlayback"),
            symbol<bool (*)(int32_t)>("IsPortCaptureRunning"),
            symbol<bool (*)(int32_t)>("IsPortPlaybackRunning")};
  }
  ~LibraryCopy() {
    // The copy stays loaded (the library never unloads PortAudio either);
    // its files can go.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  bool loaded() const { return handle_ != nullptr && api_.loadLibrary != nullptr; }
  const Api &api() const { return api_; }

  void giveBackend() {
    std::filesystem::create_symlink(std::string(TXAUDIO_LIBRARY_DIR) + "/libportaudio.so",
                                    directory_ / "libportaudio.so");
  }

private:
  template <typename F> F symbol(const char *name) {
    return reinterpret_cast<F>(dlsym(handle_, name));
  }

  std::filesystem::path directory_;
  void *handle_ = nullptr;
  Api api_{};
};

class FailedLoad : public ::testing::Test {
protected:
  void SetUp() override {
    quietly(Finish);
    standin_reset();
    scriptCard();
    standin_keep_playback(4096);
    ASSERT_TRUE(copy_.loaded()) << dlerror();
  }
  void TearDown() override {
    if (copy_.loaded()) quietly(copy_.api().finish);
    standin_reset();
  }

  LibraryCopy copy_;
};

TEST_F(FailedLoad, ALaterLoadLibraryWorks) {
  const Api &api = copy_.api();
  ASSERT_EQ(quietly(api.loadLibrary), ErrLoad);
  // Unbound: set-up refuses rather than calling through empty entries.
  EXPECT_EQ(quietly(api.prepare), ErrLoad);
  EXPECT_EQ(standin_total_calls(), 0);
  EXPECT_EQ(quietly(api.finish), 0);

  copy_.giveBackend();
  ASSERT_EQ(quietly(api.loadLibrary), 0);
  ASSERT_EQ(quietly(api.loadLibrary), 0); // binding again changes nothing
  ASSERT_EQ(quietly(api.prepare), 0);
  proveWorkingSession(api);
  EXPECT_EQ(quietly(api.finish), 0);
  EXPECT_EQ(standin_initialize_depth(), 0);
}

} // namespace
