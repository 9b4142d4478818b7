#pragma once

namespace voxmere::service {

// Settings of the process as a whole, made once at start before any other thread exists.
// The C library's allocator gives every thread that allocates concurrently an arena of its own, up to
// eight per core; ONNX Runtime's pools hold one thread per core, so each arena's high-water mark made
// the resident set grow with the core count and the recording's length. Two arenas keep it flat.
void configure_process();

}  // namespace voxmere::service
