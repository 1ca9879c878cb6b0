/*
 * Holds the console settings at file scope and routes human text, warnings and captured library
 * output according to them.
 */
#include "console.h"

#include <unistd.h>

#include <cstdarg>

namespace txtool {
namespace {

// Set only by configureConsole. Until then, the defaults are normal verbosity, no JSON and stdout
// free.
ConsoleOptions options;

} // namespace

void configureConsole(const ConsoleOptions &given) { options = given; }
const ConsoleOptions &console() { return options; }

FILE *textStream() { return options.json || options.stdoutCarriesAudio ? stderr : stdout; }

bool chatty() { return options.verbosity != Verbosity::Quiet && !options.json; }

void say(const char *format, ...) {
  if (!chatty()) return;
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(textStream(), format, arguments);
  va_end(arguments);
}

void warn(const std::string &text) {
  // --json does not silence warnings, because they go to standard error.
  if (options.verbosity == Verbosity::Quiet) return;
  // Flushing stdout first keeps earlier human text ahead of the warning when both reach a
  // terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "txaudio: warning: %s\n", text.c_str());
}

LibraryChatter::LibraryChatter() {
  held_ = std::tmpfile();
  if (held_ == nullptr) return; // nowhere to hold it: let it through
  // Buffered text is flushed to the real streams before the descriptors are redirected, so none of
  // it ends up in the held file.
  std::fflush(stdout);
  std::fflush(stderr);
  savedOut_ = dup(STDOUT_FILENO);
  savedErr_ = dup(STDERR_FILENO);
  dup2(fileno(held_), STDOUT_FILENO);
  dup2(fileno(held_), STDERR_FILENO);
}

LibraryChatter::~LibraryChatter() {
  if (held_ == nullptr) return;
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedOut_, STDOUT_FILENO);
  dup2(savedErr_, STDERR_FILENO);
  close(savedOut_);
  close(savedErr_);
  // The held text is replayed only with -v. Otherwise it is discarded when the temporary file is
  // closed.
  if (options.verbosity == Verbosity::Verbose) {
    std::rewind(held_);
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, held_)) > 0)
      std::fwrite(chunk, 1, got, stderr);
    std::fflush(stderr);
  }
  std::fclose(held_);
}

} // namespace txtool
