// Shared by the reliability tests: quiet calls into the library and a
// scripted card.
#pragma once

#include "library_test_support.h"
#include "standin_portaudio.h"
#include "txaudio.h"

namespace reliability {

using test_support::device;
using test_support::FreshLibrary;
using test_support::quietly;

} // namespace reliability
