/*
 * Runs the txaudio executable as a child process for the tests, capturing its standard output and
 * error into files in a fresh scratch directory, and optionally feeds a file to it through a real
 * pipe. startToolAt forks and execs; waitTool reaps the child, turns its wait status into an exit
 * status and reads both files back. runTool and runToolAt chain the two.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace txtool_test {
namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace

// Trims trailing newlines, then returns the text after the last newline left. For example,
// "warn\ntxaudio: bad\n\n" gives "txaudio: bad", and an empty err gives "".
std::string ToolRun::reason() const {
  std::string text = err;
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  const size_t newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

std::string scratchDir() {
  const char *base = std::getenv("TMPDIR");
  // mkdtemp replaces the XXXXXX in place and creates a directory with a unique name.
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/txaudio-tool.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::string toolFile() { return TXAUDIO_TOOL; }

namespace {

RunningTool startToolAt(const std::string &executable, const std::vector<std::string> &args,
                        const std::string &stdinFile) {
  RunningTool tool;
  const std::string dir = scratchDir();
  tool.outPath = dir + "/out";
  tool.errPath = dir + "/err";
  tool.pid = fork();
  if (tool.pid == 0) {
    // Opened in the child and duplicated over descriptors 1 and 2, so the exec'd tool writes into
    // these files.
    const int out = open(tool.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(tool.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (!stdinFile.empty()) {
      // A real pipe, as from another program: nothing can seek in it.
      int ends[2];
      if (pipe(ends) != 0) _exit(126);
      if (fork() == 0) {
        close(ends[0]);
        const int in = open(stdinFile.c_str(), O_RDONLY);
        char chunk[65536];
        ssize_t got = 0;
        while ((got = read(in, chunk, sizeof chunk)) > 0)
          if (write(ends[1], chunk, static_cast<size_t>(got)) != got) break;
        _exit(0);
      }
      // The child closes its copy of the write end so that the tool sees end of file once the
      // feeder exits.
      close(ends[1]);
      dup2(ends[0], STDIN_FILENO);
      close(ends[0]);
    }
    std::vector<char *> argv{const_cast<char *>(executable.c_str())};
    for (const std::string &arg : args)
      argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(executable.c_str(), argv.data());
    // execv returns only on failure, which is reported as 127.
    _exit(127);
  }
  return tool;
}

} // namespace

RunningTool startTool(const std::vector<std::string> &args, const std::string &stdinFile) {
  return startToolAt(TXAUDIO_TOOL, args, stdinFile);
}

ToolRun waitTool(const RunningTool &tool) {
  ToolRun run;
  int status = 0;
  struct rusage usage {};
  wait4(tool.pid, &status, 0, &usage);
  run.maxRssKb = usage.ru_maxrss;
  // A death by signal becomes 128 plus the signal number, so SIGTERM (15) gives 143.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = slurp(tool.outPath);
  run.err = slurp(tool.errPath);
  return run;
}

ToolRun runTool(const std::vector<std::string> &args, const std::string &stdinFile) {
  return waitTool(startTool(args, stdinFile));
}

ToolRun runToolAt(const std::string &executable, const std::vector<std::string> &args) {
  return waitTool(startToolAt(executable, args, ""));
}

} // namespace txtool_test
