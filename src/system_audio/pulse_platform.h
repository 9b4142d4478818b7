#pragma once

#include <memory>

#include "system_audio/tap_platform.h"

namespace voxmere::system_audio {

// The tap layer on a PulseAudio-compatible server (the one libpulse finds: PULSE_SERVER or the
// user's runtime directory; never autospawned). The output device is the default sink, the process
// tap a record stream on its monitor, the aggregate device that stream's connection, the IO
// procedure its read callback. Every server call waits at most about a second.
std::shared_ptr<TapPlatform> make_pulse_platform();

}  // namespace voxmere::system_audio
