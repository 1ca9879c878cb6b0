// The text of the last LoadLibrary failure, for GetLastLoadError.
#pragma once

#include <string_view>

namespace txaudio {

// Both are called by LoadLibrary only, under the lifecycle lock.
void setLastLoadError(std::string_view text) noexcept;
void clearLastLoadError() noexcept;

} // namespace txaudio
