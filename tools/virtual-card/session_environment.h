// What a command run inside a virtual-card.sh session learns from its
// environment: the card's playback log, which host API presents the card,
// and the session's processes.  For tests; header-only.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "playback_log.h"

namespace virtual_card {

// The card's playback log ($TXAUDIO_CARD_LOG), mapped read-only once for the
// rest of the process; null outside a session.  A card started again
// truncates the file and writes it anew: not to be read meanwhile.
inline const PlaybackLog *sessionPlaybackLog() {
  static const PlaybackLog *const log = []() -> const PlaybackLog * {
    const char *path = std::getenv("TXAUDIO_CARD_LOG");
    if (path == nullptr) return nullptr;
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return nullptr;
    void *memory = mmap(nullptr, sizeof(PlaybackLog), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    return memory == MAP_FAILED ? nullptr : static_cast<const PlaybackLog *>(memory);
  }();
  return log;
}

// Whether the session presents the card through PortAudio's ALSA host API
// (--host-api alsa) rather than its JACK one.
inline bool sessionThroughAlsa() {
  const char *api = std::getenv("TXAUDIO_HOST_API");
  return api != nullptr && std::strcmp(api, "alsa") == 0;
}

// The session's JACK server and card ($TXAUDIO_SESSION_PIDS); 0 where not
// known.  Read anew each time: the session starts again what was killed.
struct SessionPids {
  pid_t server = 0;
  pid_t card = 0;
};

inline SessionPids sessionPids() {
  SessionPids pids;
  const char *path = std::getenv("TXAUDIO_SESSION_PIDS");
  if (path == nullptr) return pids;
  std::ifstream file(path);
  std::string what;
  pid_t pid = 0;
  while (file >> what >> pid)
    (what == "server" ? pids.server : pids.card) = pid;
  return pids;
}

} // namespace virtual_card
