// Ctrl-C during a transfer: the handler only raises a flag; the command's
// polling loop sees it, stops the direction and keeps what it has.
#pragma once

namespace txtool {

// Installs the SIGINT handler (once).
void catchInterrupt();
bool interrupted();

} // namespace txtool
