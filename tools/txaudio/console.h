// Where the tool's text goes and how much of it: quiet (errors only),
// normal, or verbose (also the library's and PortAudio's own set-up text).
// Human text goes to standard output, or to standard error when standard
// output carries the audio or the --json object.
#pragma once

#include <cstdio>
#include <string>

namespace txtool {

enum class Verbosity { Quiet, Normal, Verbose };

struct ConsoleOptions {
  Verbosity verbosity = Verbosity::Normal;
  bool json = false;
  bool stdoutCarriesAudio = false;
};

void configureConsole(const ConsoleOptions &options);
const ConsoleOptions &console();

// The stream for human text.
FILE *textStream();
// Human text is wanted: neither -q nor --json.
bool chatty();
// printf to textStream() when chatty().
[[gnu::format(printf, 1, 2)]] void say(const char *format, ...);
// "txaudio: warning: ..." on standard error, unless -q.
void warn(const std::string &text);

// Holds what the library (on file descriptor 1, through stdio) and
// PortAudio or JACK (on descriptor 2) print while it lives, so that the
// tool's own output stays clean; passes it on to standard error at the end
// with -v.  Not reentrant: one at a time, on the main thread.
class LibraryChatter {
public:
  LibraryChatter();
  ~LibraryChatter();
  LibraryChatter(const LibraryChatter &) = delete;
  LibraryChatter &operator=(const LibraryChatter &) = delete;

private:
  int savedOut_ = -1;
  int savedErr_ = -1;
  FILE *held_ = nullptr;
};

} // namespace txtool
