// Every bad input gets a one-line reason and its exit status, before the tool
// touches the card (no sound server runs here).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tool_runner.h"

namespace {

using txtool_test::runTool;

std::string dir;

void writeSoundFile(const std::string &path, int format, int rate, int channels) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  std::vector<int32_t> frames(1000 * channels, 1 << 20);
  sf_writef_int(file, frames.data(), 1000);
  sf_close(file);
}

class BadInput : public testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = txtool_test::scratchDir();
    writeSoundFile(dir + "/stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 48000, 2);
    writeSoundFile(dir + "/slow.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1);
    writeSoundFile(dir + "/tone.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 48000, 1);
    std::ofstream(dir + "/notes.wav") << "not audio at all\n";
  }
};

struct Case {
  std::vector<std::string> args;
  int status;
  std::string reason; // a part of the one-line reason
};

TEST_F(BadInput, GetsItsReasonAndStatus) {
  const Case cases[] = {
      {{}, 2, "A subcommand is required"},
      {{"record", dir + "/a.wav", "--seconds", "0.09"}, 2, "--seconds must be between 0.1 and 100"},
      {{"record", dir + "/a.wav", "--seconds", "100.5"},
       2,
       "--seconds must be between 0.1 and 100"},
      {{"record", dir + "/a.wav", "--seconds", "soon"}, 2, "--seconds"},
      {{"record", dir + "/a.wav", "--ports", "0-32"}, 2, "port 32 is above 31"},
      {{"record", dir + "/a.wav", "--ports", "5-2"}, 2, "range '5-2' runs backwards"},
      {{"record", dir + "/a.wav", "--ports", "1,2,1"}, 2, "port 1 is listed twice"},
      {{"record", dir + "/a.wav", "--ports", "1,,2"}, 2, "'' is not a port number"},
      {{"record", dir + "/a.wav", "--ports", "-1"}, 2, "'' is not a port number"},
      {{"record", dir + "/a.wav", "--ports", "two"}, 2, "'two' is not a port number"},
      {{"record", dir + "/a.wav", "--rate", "22050"}, 1, "cannot run at 22050 Hz"},
      {{"record", dir + "/a.wav", "--format", "s16"}, 2, "--format"},
      {{"record", dir + "/missing/a.wav"}, 1, "cannot write '" + dir + "/missing/a.wav'"},
      {{"record", dir}, 1, "it is a directory"},
      {{"play", dir + "/missing.wav"}, 1, "cannot read '" + dir + "/missing.wav'"},
      {{"play", dir + "/notes.wav"}, 1, "cannot read '" + dir + "/notes.wav'"},
      {{"play", dir + "/tone.aiff"}, 1, "is not a WAV file"},
      {{"play", dir + "/slow.wav"}, 1, "cannot run at 22050 Hz"},
      {{"play", dir + "/stereo.wav", "--ports", "3"}, 2, "has 2 channels but 1 ports were given"},
      {{"play", dir + "/stereo.wav", "--ports", "40,41"}, 2, "port 40 is above 31"},
      {{"loopback", "--out", "32", "--in", "0"}, 2, "--out"},
      {{"loopback", "--out", "0"}, 2, "--in is required"},
      // Without a server PortAudio lists no card at all.
      {{"info"}, 1, "no card found"},
      {{"record", dir + "/a.wav"}, 1, "no card found"},
  };
  for (const Case &c : cases) {
    std::string command = "txaudio";
    for (const std::string &arg : c.args)
      command += " " + arg;
    SCOPED_TRACE(command);
    const txtool_test::ToolRun run = runTool(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.reason().rfind("txaudio: ", 0), 0u) << run.reason();
    EXPECT_NE(run.reason().find(c.reason), std::string::npos) << run.reason();
  }
  // A record that was refused leaves no file behind.
  EXPECT_FALSE(std::ifstream(dir + "/a.wav").good());
}

// A copy of the deployed tool and library, whose PortAudio is missing or
// refused: `txaudio info` gives the library's reason for the failed load.
TEST(FailedLoad, InfoGivesTheLibrarysReason) {
  namespace fs = std::filesystem;
  const fs::path deployedBin = fs::path(txtool_test::toolFile()).parent_path();
  const fs::path libFromBin = fs::relative(TXAUDIO_TOOL_LIBRARY_DIR, deployedBin);
  const fs::path root = txtool_test::scratchDir();
  fs::create_directories(root / "bin");
  fs::copy_file(txtool_test::toolFile(), root / "bin/txaudio");
  // The path as the loader has it (through the tool's $ORIGIN/..), and the
  // directory itself.
  const fs::path libAsLoaded = root / "bin" / libFromBin;
  const fs::path lib = fs::weakly_canonical(libAsLoaded);
  fs::create_directories(lib);
  fs::copy_file(TXAUDIO_LIBRARY_FILE, lib / "libtxaudio.so");
  const std::string backend = (libAsLoaded / "libportaudio.so").string();

  const txtool_test::ToolRun missing = txtool_test::runToolAt(root / "bin/txaudio", {"info"});
  EXPECT_EQ(missing.status, 1) << missing.err;
  EXPECT_EQ(missing.reason(), "txaudio: cannot load PortAudio: " + backend +
                                  ": cannot open shared object file: No such file or directory");

  fs::create_symlink(TXAUDIO_SYSTEM_PORTAUDIO, lib / "libportaudio.so");
  fs::permissions(lib, fs::perms::all);
  const txtool_test::ToolRun refused = txtool_test::runToolAt(root / "bin/txaudio", {"info"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_EQ(refused.reason(), "txaudio: cannot load PortAudio: refusing to load " + backend + ": " +
                                  lib.string() + " is writable by others (mode 0777)");
  fs::remove_all(root);
}

TEST_F(BadInput, HelpIsNotAnError) {
  const txtool_test::ToolRun run = runTool({"record", "--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("--seconds"), std::string::npos);
}

} // namespace
