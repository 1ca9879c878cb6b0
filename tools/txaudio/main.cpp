// txaudio: record, play and measure on the card from the command line, as a
// host of the library's exported interface.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <map>

#include "commands.h"
#include "tool_error.h"

namespace {

using txtool::SampleFormat;

int fail(const std::string &reason, int status) {
  std::fflush(stdout); // the library's messages first, then the reason
  std::fprintf(stderr, "txaudio: %s\n", reason.c_str());
  return status;
}

} // namespace

int main(int argc, char **argv) {
  CLI::App app{"Record, play and measure on the card through libtxaudio."};
  app.require_subcommand(1);

  app.add_subcommand("info", "Set up the card, show its channels and rate, tear it down");

  txtool::RecordOptions record;
  CLI::App *recordCommand =
      app.add_subcommand("record", "Record input ports into one multichannel WAV file");
  recordCommand->add_option("OUT.wav", record.path, "File to write")->required();
  recordCommand->add_option("--ports", record.ports, "Input ports: 0-7, 0,2,5 (default: all)");
  recordCommand->add_option("--seconds", record.seconds, "Duration, 0.1 to 100")
      ->capture_default_str();
  recordCommand->add_option("--rate", record.rate, "Sample rate (default: the card's)");
  const std::map<std::string, SampleFormat> formats{
      {"s32", SampleFormat::S32}, {"s24", SampleFormat::S24}, {"f32", SampleFormat::F32}};
  recordCommand->add_option("--format", record.format, "Sample encoding: s32, s24 or f32")
      ->transform(CLI::CheckedTransformer(formats, CLI::ignore_case))
      ->default_str("s32");

  txtool::PlayOptions play;
  CLI::App *playCommand = app.add_subcommand("play", "Play a WAV file's channels on output ports");
  playCommand->add_option("IN.wav", play.path, "File to play")->required();
  playCommand->add_option("--ports", play.ports, "Output ports, one per file channel");

  txtool::ToneOptions tone;
  CLI::App *toneCommand =
      app.add_subcommand("tone", "Write a sine test tone to a WAV file (no card needed)");
  toneCommand->add_option("OUT.wav", tone.path, "File to write")->required();
  toneCommand->add_option("--frequency", tone.frequency, "Hz")->capture_default_str();
  toneCommand->add_option("--seconds", tone.seconds, "Duration, 0.1 to 100")->capture_default_str();
  toneCommand->add_option("--rate", tone.rate, "Sample rate")->capture_default_str();
  toneCommand->add_option("--channels", tone.channels, "Channels")->capture_default_str();

  txtool::LoopbackOptions loopback;
  CLI::App *loopbackCommand = app.add_subcommand(
      "loopback", "Measure round-trip latency and gain from an output to an input");
  loopbackCommand->add_option("--out", loopback.outPort, "Output port to play the test signal on")
      ->required()
      ->check(CLI::Range(0, 31));
  loopbackCommand->add_option("--in", loopback.inPort, "Input port to listen on")
      ->required()
      ->check(CLI::Range(0, 31));

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp &help) {
    return app.exit(help);
  } catch (const CLI::ParseError &error) {
    return fail(std::string(error.what()) + " (see txaudio --help)", txtool::kExitUsage);
  }

  try {
    if (*recordCommand) return txtool::runRecord(record);
    if (*playCommand) return txtool::runPlay(play);
    if (*toneCommand) return txtool::runTone(tone);
    if (*loopbackCommand) return txtool::runLoopback(loopback);
    return txtool::runInfo();
  } catch (const txtool::ToolError &error) {
    return fail(error.what(), error.status());
  } catch (const std::exception &error) {
    return fail(error.what(), txtool::kExitFailure);
  }
}
