#pragma once
// One utterance's decoder-joint runner: the input buffers and their tensors are made once and reused
// for every step, and the outputs are read in place, so a step allocates nothing of its own.

#include <span>

#include "orvane/onnx/parakeet.h"

namespace orvane::onnx::parakeet {

class DecoderRunner {
 public:
  // Not movable: the input tensors wrap the runner's own buffers.
  explicit DecoderRunner(const session::Session& decoder_joint) : session_(&decoder_joint) {}
  DecoderRunner(const DecoderRunner&) = delete;
  DecoderRunner& operator=(const DecoderRunner&) = delete;

  // Prepares buffers for frames of `frame_size` floats and the given starting state.
  error::Result<void> init(std::size_t frame_size, const DecoderState& initial);

  // Runs one step with `previous` as the previous token from the current state. On success the
  // logits (batch axis removed) stay valid until the next step, and the returned states are held as
  // the candidate state.
  // `run_options` (may be null) lets another thread terminate the run.
  error::Result<std::span<const float>> step(std::int32_t previous, std::span<const float> frame,
                                             OrtRunOptions* run_options = nullptr);

  // Makes the candidate state of the last step the current one.
  void accept();

  // The current and candidate states, for callers that hand them out.
  DecoderState current_state() const;
  DecoderState candidate_state() const;

 private:
  struct Slot {
    StateTensor state_1;
    StateTensor state_2;
    Shape shape_1;
    Shape shape_2;
    Owned<OrtValue> value_1;
    Owned<OrtValue> value_2;
  };

  static error::Result<void> assign(Slot& slot, int which, std::span<const float> data, const Shape& shape);

  const session::Session* session_;
  std::vector<float> frame_;
  std::int32_t target_[1] = {0};
  std::int32_t target_length_[1] = {1};
  Owned<OrtValue> frame_value_;
  Owned<OrtValue> target_value_;
  Owned<OrtValue> target_length_value_;
  Slot slots_[2];
  int current_ = 0;
  session::RunOutputs outputs_;
  std::optional<std::size_t> logits_index_;
  std::optional<std::size_t> state_1_index_;
  std::optional<std::size_t> state_2_index_;
};

}  // namespace orvane::onnx::parakeet
