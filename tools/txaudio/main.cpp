// txaudio: record, play and measure on the card from the command line, as a
// host of the library's exported interface.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "card_session.h"
#include "commands.h"
#include "console.h"
#include "stop_signals.h"
#include "take_buffer.h"
#include "tool_error.h"

#ifndef TXAUDIO_TOOL_VERSION
// Fallback when the build defines no version string; it appears in the --version output.
#define TXAUDIO_TOOL_VERSION "unknown"
#endif

namespace {

using namespace txtool;

// Reports a failure on standard error and, in JSON mode, also as a JSON object on standard output,
// then returns the status for main to exit with. Standard output is flushed first so results
// already printed come before the error object.
int fail(const std::string &reason, int status) {
  std::fflush(stdout);
  if (console().json)
    std::printf("%s\n", nlohmann::json{{"error", reason}, {"exitStatus", status}}.dump(2).c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "txaudio: %s\n", reason.c_str());
  return status;
}

// An empty --format means none was given, so the command chooses its own default; an unknown name
// is a usage error rather than a silent fallback.
std::optional<SampleFormat> formatOption(const std::string &text) {
  if (text.empty()) return std::nullopt;
  if (auto format = sampleFormatNamed(text)) return format;
  throw ToolError("--format '" + text + "' is not one of s16, s24, s32, f32, f64", kExitUsage);
}

// Both options write into the same Duration; defaultText only appears in the help text.
void addDuration(CLI::App *command, Duration &duration, const char *defaultText) {
  command->add_option("--seconds", duration.seconds,
                      std::string("Duration in seconds") + defaultText +
                          "; a take holds at most 536870911 frames per port");
  command->add_option("--frames", duration.frames, "Duration in frames, instead of --seconds");
}

// The format is kept as text here and turned into a SampleFormat only once the command runs, so a
// bad name is reported through the same error path as other failures.
void addFileOptions(CLI::App *command, std::string &format, std::string &type) {
  command->add_option("--type", type,
                      "File type: " + knownFileTypes() + " (default: from the extension)");
  command->add_option("--format", format,
                      "Sample encoding: s16, s24, s32, f32 or f64 (default: s32; s24 for flac). "
                      "Floats are scaled to -1..1");
}

} // namespace

int main(int argc, char **argv) {
  // Called first, before parsing and before any command touches the card.
  catchStopSignals();
  CLI::App app{"Record, play and measure on the card through libtxaudio.\n"
               "A take holds at most 536870911 frames per port (the library's buffer size is a "
               "32-bit count of bytes): 46.6 min at 192 kHz, 3.1 h at 48 kHz.",
               "txaudio"};
  // Exactly one command per invocation; fallthrough lets global flags such as --json appear after
  // the command name.
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("--version", "txaudio " TXAUDIO_TOOL_VERSION);
  app.footer(exitStatusTable());
  bool quiet = false, verbose = false, json = false;
  app.add_flag("-q,--quiet", quiet, "Print nothing but errors");
  app.add_flag("-v,--verbose", verbose,
               "Also show the library's and PortAudio's own set-up messages (on standard error)");
  app.add_flag("--json", json,
               "Print one JSON object with the results on standard output (info, devices, "
               "record, play, playrec, loopback)");

  app.add_subcommand("info", "Set up the card, show its channels and rate, tear it down");
  app.add_subcommand("devices",
                     "List PortAudio's devices and mark the one the library uses as the card");

  // Each command's options go straight into its options struct; format strings are kept apart and
  // converted later in runCommand.
  RecordOptions record;
  std::string recordFormat;
  CLI::App *recordCommand = app.add_subcommand(
      "record", "Record input ports into one multichannel file, written while the take runs");
  // OUT is required; - sends the file to standard output, which the console configuration below
  // accounts for.
  recordCommand->add_option("OUT", record.path, "File to write; - for standard output")->required();
  recordCommand->add_option("--ports", record.ports, "Input ports: 0-7, 0,2,5 (default: all)");
  addDuration(recordCommand, record.duration, " (default 10)");
  recordCommand->add_option("--rate", record.rate, "Sample rate (default: the card's)");
  addFileOptions(recordCommand, recordFormat, record.file.type);
  recordCommand->add_flag("--allow-xruns", record.allowXruns,
                          "Accept a take in which the card lost samples, with a warning");

  PlayOptions play;
  CLI::App *playCommand =
      app.add_subcommand("play", "Play a sound file's channels on output ports");
  playCommand
      ->add_option("IN", play.path,
                   "File to play (any type libsndfile reads); - for "
                   "standard input")
      ->required();
  playCommand->add_option("--ports", play.ports, "Output ports, one per file channel");
  playCommand->add_flag("--allow-xruns", play.allowXruns,
                        "Accept a take in which the card lost samples, with a warning");

  PlayrecOptions playrec;
  std::string playrecFormat;
  CLI::App *playrecCommand = app.add_subcommand(
      "playrec", "Play a stimulus and record the response in one take, aligned to the stimulus");
  playrecCommand->add_option("STIMULUS", playrec.stimulus, "File to play")->required();
  playrecCommand->add_option("RESPONSE", playrec.response, "File to write")->required();
  playrecCommand->add_option("--out-ports", playrec.outPorts,
                             "Output ports, one per stimulus channel (default: 0..)");
  playrecCommand->add_option("--in-ports", playrec.inPorts,
                             "Input ports to record (default: as many as the stimulus has "
                             "channels, from 0)");
  // capture_default_str shows the struct's initial tail value in the help.
  playrecCommand
      ->add_option("--tail", playrec.tailSeconds, "Seconds recorded after the stimulus ends")
      ->capture_default_str();
  playrecCommand->add_option(
      "--reference", playrec.reference,
      "OUT:IN, a cabled pair apart from the stimulus's ports: a marker played on OUT at the "
      "start and found on IN aligns the response, instead of the library's frame clocks");
  addFileOptions(playrecCommand, playrecFormat, playrec.file.type);
  playrecCommand->add_flag("--allow-xruns", playrec.allowXruns,
                           "Accept a take in which the card lost samples, with a warning");

  ToneOptions tone;
  std::string toneFormat;
  CLI::App *toneCommand =
      app.add_subcommand("tone", "Write a sine test tone at -6 dBFS to a file (no card needed)");
  toneCommand->add_option("OUT", tone.path, "File to write")->required();
  toneCommand->add_option("--frequency", tone.frequency, "Hz")->capture_default_str();
  addDuration(toneCommand, tone.duration, " (default 1)");
  toneCommand->add_option("--rate", tone.rate, "Sample rate")->capture_default_str();
  toneCommand->add_option("--channels", tone.channels, "Channels")->capture_default_str();
  addFileOptions(toneCommand, toneFormat, tone.file.type);

  LoopbackOptions loopback;
  CLI::App *loopbackCommand = app.add_subcommand(
      "loopback", "Measure round-trip latency and gain from an output to an input");
  // Checked here against 0-31 so that a bad number is a usage error before the card is opened.
  loopbackCommand->add_option("--out", loopback.outPort, "Output port to play the test signal on")
      ->required()
      ->check(CLI::Range(0, 31));
  loopbackCommand->add_option("--in", loopback.inPort, "Input port to listen on")
      ->required()
      ->check(CLI::Range(0, 31));
  loopbackCommand->add_flag("--allow-xruns", loopback.allowXruns,
                            "Accept a measurement during which the card lost samples");

  // Help and version requests leave through app.exit with their own status; any other parse error
  // becomes a usage failure through fail, before the console is configured.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp &help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion &version) {
    return app.exit(version);
  } catch (const CLI::ParseError &error) {
    return fail(std::string(error.what()) + " (see txaudio --help)", kExitUsage);
  }

  // -q wins here, but runCommand rejects -q together with -v before any command runs.
  // stdoutCarriesAudio is set when record or tone writes to -, so the console knows that standard
  // output is taken by audio.
  configureConsole({quiet     ? Verbosity::Quiet
                    : verbose ? Verbosity::Verbose
                              : Verbosity::Normal,
                    json,
                    (*recordCommand && record.path == "-") || (*toneCommand && tone.path == "-")});
  // Runs the chosen command; the conflict checks sit inside so their ToolErrors go through the
  // same fail path. Commands are tested in order, and info is the one left when none of the others
  // was given, since one subcommand is required.
  auto runCommand = [&]() -> int {
    if (quiet && verbose) throw ToolError("give -q or -v, not both", kExitUsage);
    // JSON text and audio would both be written to standard output and corrupt each other.
    if (json && console().stdoutCarriesAudio)
      throw ToolError("--json and writing the audio to standard output both need standard "
                      "output",
                      kExitUsage);
    if (*recordCommand) {
      record.file.format = formatOption(recordFormat);
      return runRecord(record);
    }
    if (*playCommand) return runPlay(play);
    if (*playrecCommand) {
      playrec.file.format = formatOption(playrecFormat);
      return runPlayrec(playrec);
    }
    if (*toneCommand) {
      tone.file.format = formatOption(toneFormat);
      return runTone(tone);
    }
    if (*loopbackCommand) return runLoopback(loopback);
    // devices is checked by name because no handle to its subcommand was kept.
    if (app.got_subcommand("devices")) return runDevices();
    return runInfo();
  };
  // A ToolError carries its own exit status; any other exception is a general failure,
  // kExitFailure.
  const int status = [&] {
    try {
      return runCommand();
    } catch (const ToolError &error) {
      return fail(error.what(), error.status());
    } catch (const std::exception &error) {
      return fail(error.what(), kExitFailure);
    }
  }();
  // A card that stopped delivering was left to the end of the process: end
  // it here, without the library's, PortAudio's and the sound server
  // client's exit-time clean-up, which would meet the streams still open.
  if (CardSession::anyAbandoned()) {
    // Flushes every stream because _Exit skips the stdio flushing that a normal return from main
    // performs.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  // A normal return runs static destructors and exit-time handlers.
  return status;
}
