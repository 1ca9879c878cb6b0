// Every bad input gets a one-line reason and its exit status, before the tool
// touches the card (no sound server runs here).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tool_runner.h"

namespace {

using txtool_test::runTool;

// Scratch directory shared by every BadInput test. SetUpTestSuite sets it before the suite's first
// test runs, and the cases build all their paths from it.
std::string dir;

// Writes 1000 frames of one constant sample into a new file with the given libsndfile format, rate
// and channel count. The fixture uses it to make inputs whose headers carry the rates and channel
// counts the play cases are checked against.
void writeSoundFile(const std::string &path, int format, int rate, int channels) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
  // A failed ASSERT inside this void helper returns from the helper only, not from the calling
  // test; sf_strerror(nullptr) reports why the open failed.
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  // The buffer is interleaved, one int per sample. Stereo, for example, needs 1000 × 2 = 2000
  // ints, while sf_writef_int counts 1000 frames.
  std::vector<int32_t> frames(1000 * channels, 1 << 20);
  sf_writef_int(file, frames.data(), 1000);
  sf_close(file);
}

class BadInput : public testing::Test {
protected:
  // Each file serves a case below. stereo.wav has 2 channels against a one-port list, slow.wav
  // runs at 22050 Hz, ch33.wav has 33 channels over the limit of 32, and tone.aiff is a valid file
  // that gets as far as "no card found".
  static void SetUpTestSuite() {
    dir = txtool_test::scratchDir();
    writeSoundFile(dir + "/stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 48000, 2);
    writeSoundFile(dir + "/slow.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1);
    writeSoundFile(dir + "/tone.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 48000, 1);
    writeSoundFile(dir + "/ch33.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 33);
    // A directory whose name ends in .wav passes the extension check, so the tool has to refuse it
    // as a directory, with status 1.
    std::filesystem::create_directory(dir + "/sub.wav");
    // Text under a .wav name: the extension is accepted and only the read as audio fails.
    std::ofstream(dir + "/notes.wav") << "not audio at all\n";
  }
};

// One refused run: the arguments after the program name, the exit status expected, and text that
// must appear in the last line of standard error.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string reason; // a part of the one-line reason
};

// Status 2 marks usage errors, found from the arguments alone. Status 1 marks failures met when
// touching files or the card, as the table pairs them.
TEST_F(BadInput, GetsItsReasonAndStatus) {
  const std::string a = dir + "/a.wav";
  const Case cases[] = {
      {{}, 2, "A subcommand is required"},
      {{"record", a, "--seconds", "0"}, 2, "--seconds must be above 0"},
      {{"record", a, "--seconds", "-3"}, 2, "--seconds must be above 0"},
      {{"record", a, "--seconds", "soon"}, 2, "--seconds"},
      {{"record", a, "--seconds", "1", "--frames", "48000"},
       2,
       "give --seconds or --frames, not both"},
      {{"record", a, "--frames", "0"}, 2, "--frames must be at least 1, not 0"},
      {{"record", a, "--frames", "536870912"}, 2, "at most 536870911 frames per port"},
      {{"record", a, "--ports", "0-32"}, 2, "port 32 is above 31"},
      {{"record", a, "--ports", "5-2"}, 2, "range '5-2' runs backwards"},
      {{"record", a, "--ports", "1,2,1"}, 2, "port 1 is listed twice"},
      {{"record", a, "--ports", "1,,2"}, 2, "an empty item is not a port number"},
      {{"record", a, "--ports=-1"}, 2, "'-1' is not a port number (ports are 0-31)"},
      {{"record", a, "--ports", "two"}, 2, "'two' is not a port number"},
      {{"record", a, "--rate", "22050"}, 2, "the library cannot run at 22050 Hz"},
      {{"record", a, "--rate", "48000.5"}, 2, "the library cannot run at 48000.5 Hz"},
      {{"record", a, "--format", "s12"}, 2, "--format 's12' is not one of s16, s24, s32, f32, f64"},
      {{"record", a, "--format", "2"}, 2, "--format '2' is not one of"},
      {{"record", dir + "/a.flac", "--format", "s32"},
       2,
       "a flac file cannot hold s32 samples (it holds s16, s24)"},
      {{"record", dir + "/a.flac", "--format", "f32"}, 2, "a flac file cannot hold f32 samples"},
      {{"record", dir + "/a.mp3"},
       2,
       "cannot tell the file type of '" + dir + "/a.mp3' from its extension '.mp3'"},
      {{"record", dir + "/a.wav", "--type", "ogg"},
       2,
       "--type 'ogg' is not a type the tool writes (wav, flac, aiff, caf, w64, rf64, au, raw)"},
      {{"record", "-"}, 2, "writing to standard output needs --type"},
      {{"record", "-", "--type", "raw", "--json"},
       2,
       "--json and writing the audio to standard output both need standard output"},
      {{"-q", "-v", "info"}, 2, "give -q or -v, not both"},
      {{"record", dir + "/missing/a.wav"},
       1,
       "cannot write '" + dir + "/missing/a.wav': no directory"},
      {{"record", dir}, 2, "cannot tell the file type"},
      {{"record", dir + "/sub.wav"}, 1, "cannot write '" + dir + "/sub.wav': it is a directory"},
      {{"play", dir + "/missing.wav"}, 1, "cannot read '" + dir + "/missing.wav'"},
      {{"play", dir + "/notes.wav"}, 1, "cannot read '" + dir + "/notes.wav'"},
      {{"play", dir + "/slow.wav"}, 1, "the library cannot run at 22050 Hz"},
      {{"play", dir + "/stereo.wav", "--ports", "3"},
       2,
       "'" + dir + "/stereo.wav' has 2 channels but --ports 3 lists 1 port"},
      {{"play", dir + "/stereo.wav", "--ports", "40,41"}, 2, "port 40 is above 31"},
      {{"play", dir + "/ch33.wav"}, 2, "has 33 channels; the library plays at most 32"},
      {{"playrec", dir + "/stereo.wav", dir + "/r.xyz"},
       2,
       "cannot tell the file type of '" + dir + "/r.xyz'"},
      {{"playrec", dir + "/stereo.wav", dir + "/r.wav", "--tail", "-1"},
       2,
       "--tail must be 0 or more seconds"},
      {{"playrec", dir + "/missing.wav", dir + "/r.wav"},
       1,
       "cannot read '" + dir + "/missing.wav'"},
      {{"playrec", dir + "/stereo.wav", dir + "/r.wav", "--out-ports", "0"},
       2,
       "has 2 channels but --ports 0 lists 1 port"},
      {{"playrec", dir + "/stereo.wav", dir + "/r.wav", "--reference", "3"},
       2,
       "--reference takes OUT:IN (an output and an input port), not '3'"},
      {{"tone", dir + "/t.wav", "--channels", "33"},
       2,
       "--channels must be between 1 and 32, not 33"},
      {{"tone", dir + "/t.wav", "--frequency", "30000"},
       2,
       "must be above 0 and below half the rate"},
      {{"tone", dir + "/t.ogg"}, 2, "cannot tell the file type"},
      {{"loopback", "--out", "32", "--in", "0"}, 2, "--out"},
      {{"loopback", "--out", "0"}, 2, "--in is required"},
      // Without a server PortAudio lists no card at all.
      {{"info"}, 1, "no card found"},
      {{"record", a}, 1, "no card found"},
      {{"play", dir + "/tone.aiff"}, 1, "no card found"},
  };
  // The joined command line only labels failures. runTool gets the argument vector itself, so no
  // quoting or splitting happens.
  for (const Case &c : cases) {
    std::string command = "txaudio";
    for (const std::string &arg : c.args)
      command += " " + arg;
    // Tags every failure in this iteration with its command, since the cases share one test body.
    SCOPED_TRACE(command);
    const txtool_test::ToolRun run = runTool(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    // rfind with position 0 matches only at the start, so this checks that the reason line begins
    // with "txaudio: ".
    EXPECT_EQ(run.reason().rfind("txaudio: ", 0), 0u) << run.reason();
    EXPECT_NE(run.reason().find(c.reason), std::string::npos) << run.reason();
    // With --json the error also goes to standard output, as JsonCarriesTheReasonAndStatus shows,
    // so only those runs may print there.
    if (std::find(c.args.begin(), c.args.end(), "--json") == c.args.end()) {
      EXPECT_EQ(run.out, "") << "only the reason, on standard error";
    }
  }
  // A record that was refused leaves no file behind.
  EXPECT_FALSE(std::ifstream(dir + "/a.wav").good());
}

// A copy of the deployed tool and library, whose PortAudio is missing or
// refused: `txaudio info` gives the library's reason for the failed load.
TEST(FailedLoad, InfoGivesTheLibrarysReason) {
  namespace fs = std::filesystem;
  // libFromBin is the library directory relative to the deployed tool's directory. Copying the
  // tool under root keeps that same relative path, so the library is looked for inside root.
  const fs::path deployedBin = fs::path(txtool_test::toolFile()).parent_path();
  const fs::path libFromBin = fs::relative(TXAUDIO_TOOL_LIBRARY_DIR, deployedBin);
  const fs::path root = txtool_test::scratchDir();
  fs::create_directories(root / "bin");
  fs::copy_file(txtool_test::toolFile(), root / "bin/txaudio");
  // The path as the loader has it (through the tool's $ORIGIN/..), and the
  // directory itself.
  const fs::path libAsLoaded = root / "bin" / libFromBin;
  // weakly_canonical collapses the ".." steps so the directory can be created and filled. backend
  // keeps the uncollapsed spelling, because the expected messages contain the path in that form.
  const fs::path lib = fs::weakly_canonical(libAsLoaded);
  fs::create_directories(lib);
  fs::copy_file(TXAUDIO_LIBRARY_FILE, lib / "libtxaudio.so");
  // No libportaudio.so exists beside the copied library yet, so the first run must fail with the
  // loader's own "No such file or directory" text.
  const std::string backend = (libAsLoaded / "libportaudio.so").string();

  const txtool_test::ToolRun missing = txtool_test::runToolAt(root / "bin/txaudio", {"info"});
  EXPECT_EQ(missing.status, 1) << missing.err;
  EXPECT_EQ(missing.reason(), "txaudio: cannot load PortAudio: " + backend +
                                  ": cannot open shared object file: No such file or directory");

  // The backend now exists, but perms::all makes its directory mode 0777, writable by others. The
  // second run expects the library to refuse it for exactly that reason.
  fs::create_symlink(TXAUDIO_SYSTEM_PORTAUDIO, lib / "libportaudio.so");
  fs::permissions(lib, fs::perms::all);
  const txtool_test::ToolRun refused = txtool_test::runToolAt(root / "bin/txaudio", {"info"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_EQ(refused.reason(), "txaudio: cannot load PortAudio: refusing to load " + backend + ": " +
                                  lib.string() + " is writable by others (mode 0777)");
  // Removes the copied tool, library and link so later runs start without them.
  fs::remove_all(root);
}

// json::parse throws if standard output is not JSON. The error field holds the reason without the
// "txaudio: " prefix that standard error carries.
TEST_F(BadInput, JsonCarriesTheReasonAndStatus) {
  const txtool_test::ToolRun run = runTool({"record", dir + "/a.wav", "--frames", "0", "--json"});
  EXPECT_EQ(run.status, 2);
  const auto json = nlohmann::json::parse(run.out);
  EXPECT_EQ(json["exitStatus"], 2);
  EXPECT_EQ(json["error"], "--frames must be at least 1, not 0");
}

// Help and version go to standard output with status 0. Each case lists text that must appear
// somewhere in that output.
TEST_F(BadInput, HelpAndVersionAreNotErrors) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  } cases[] = {
      {{"--help"},
       {"Exit status:", "  3    the take completed but the card lost samples", "143 by SIGTERM",
        "536870911 frames per port", "playrec", "devices"}},
      {{"record", "--help"}, {"--seconds", "--frames", "--allow-xruns", "Exit status:"}},
      {{"--version"}, {"txaudio 0."}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    const txtool_test::ToolRun run = runTool(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const std::string &text : c.shown)
      EXPECT_NE(run.out.find(text), std::string::npos) << text << " in\n" << run.out;
  }
}

// Files the tool makes without a card: every type through libsndfile, to
// standard output where libsndfile can write the type to a pipe.
TEST_F(BadInput, ToneWritesEveryTypeAndToStandardOutput) {
  // One file per type the tool writes, each read back through libsndfile to confirm the frame
  // count, rate and channels that were asked for.
  for (const char *name : {"t.wav", "t.flac", "t.aiff", "t.caf", "t.w64", "t.rf64", "t.au"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    const txtool_test::ToolRun run =
        runTool({"tone", path, "--frames", "4800", "--rate", "96000", "--channels", "2", "-q"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.frames, 4800);
    EXPECT_EQ(info.samplerate, 96000);
    EXPECT_EQ(info.channels, 2);
    sf_close(file);
  }
  // Raw to standard output has no header. The expected size, 100 × 4 bytes, means the defaults
  // give 4 bytes per frame.
  const txtool_test::ToolRun raw = runTool({"tone", "-", "--type", "raw", "--frames", "100"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(raw.out.size(), 100u * 4);
  // When the audio fills standard output, the summary must appear on standard error instead.
  EXPECT_NE(raw.err.find("Wrote 0.002 s"), std::string::npos) << "the summary moves to stderr";
}

// Listing devices with no card found still exits 0 and says which names the library looks for.
TEST_F(BadInput, DevicesSaysWhenNoDeviceIsTheCard) {
  const txtool_test::ToolRun run = runTool({"devices"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("no device is the card: the library looks for a name containing "
                         "\"VODevar\" or \"TX4820\""),
            std::string::npos)
      << run.out;
}

} // namespace
