#pragma once
// The voice-activity interface: a detector classifies fixed-size frames of 16 kHz mono audio.
// Detectors are owned through a pointer to this interface and used by one thread at a time.

#include <cstddef>
#include <span>
#include <vector>

#include "orvane/error.h"

namespace orvane::vad {

class Vad {
 public:
  virtual ~Vad() = default;

  // Samples the detector wants per frame (never 0).
  virtual std::size_t frame_size() const = 0;
  // Whether this frame counts as speech; may advance the detector's state.
  virtual error::Result<bool> is_speech(std::span<const float> frame) = 0;
  // Audio held back from just before a speech onset; empty unless the detector buffers it.
  virtual std::vector<float> drain_prefill() { return {}; }
  // Back to the initial state.
  virtual void reset() = 0;
};

}  // namespace orvane::vad
