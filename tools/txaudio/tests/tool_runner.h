// Runs the built txaudio tool as a child process, the way a user does.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace txtool_test {

struct ToolRun {
  int status = -1;   // exit status, or 128 + signal
  long maxRssKb = 0; // the tool's peak resident memory
  std::string out;
  std::string err;
  // The tool's own one-line reason: the last line of standard error (the
  // backend may print its own chatter before it).
  std::string reason() const;
};

// stdinFile: fed to the tool's standard input through a pipe ("" for none).
ToolRun runTool(const std::vector<std::string> &args, const std::string &stdinFile = "");
// The same with another copy of the tool.
ToolRun runToolAt(const std::string &executable, const std::vector<std::string> &args);
// The built tool, in its deploy directory.
std::string toolFile();

// Started and left running; finish with waitTool.
struct RunningTool {
  pid_t pid = -1;
  std::string outPath, errPath;
};
RunningTool startTool(const std::vector<std::string> &args, const std::string &stdinFile = "");
ToolRun waitTool(const RunningTool &tool);

// A fresh directory for one test's files.
std::string scratchDir();

} // namespace txtool_test
