/*
 * Runs the decoder-joint network one frame at a time over buffers that the runner owns and reuses.
 * init wraps the frame, target and length buffers as input tensors once and puts the starting
 * state in slot 0. Each step copies a frame and the previous token into those buffers, runs the
 * session, and writes the output states into the other slot, leaving the current slot untouched.
 * accept flips which slot is current, so a step's states take effect only if the caller accepts
 * them.
 */
#include "onnx/parakeet/decoder_runner.h"

#include <algorithm>

#include <fmt/format.h>

namespace orvane::onnx::parakeet {
namespace {

using error::TranscribeError;

// The order must match the inputs array built in step.
constexpr const char* INPUT_NAMES[] = {"encoder_outputs", "targets", "target_length", "input_states_1",
                                       "input_states_2"};

tl::unexpected<TranscribeError> inference(std::string message) {
  return error::fail(TranscribeError::inference(std::move(message)));
}

}  // namespace

error::Result<void> DecoderRunner::assign(Slot& slot, int which, std::span<const float> data, const Shape& shape) {
  // which selects state 1 or state 2 of the slot; any value other than 1 selects state 2.
  StateTensor& state = which == 1 ? slot.state_1 : slot.state_2;
  Shape& held = which == 1 ? slot.shape_1 : slot.shape_2;
  Owned<OrtValue>& value = which == 1 ? slot.value_1 : slot.value_2;
  // The input tensor wraps state.data directly, so when the shape and size are unchanged the new
  // values are copied into the same buffer and the existing tensor sees them.
  if (!value || !(held == shape) || state.data.size() != data.size()) {
    // Only when the shape changes (in practice: the first time) are the buffer and its tensor made.
    state.data.assign(data.begin(), data.end());
    // Copies the first three dims, so shape needs at least three; step rejects states of any other
    // rank.
    std::copy(shape.dims.begin(), shape.dims.begin() + 3, state.shape.begin());
    held = shape;
    // The tensor is wrapped only after the buffer is filled, since the assign above may have moved
    // it.
    auto wrapped = tensor_over<float>(std::span<const float>(state.data), shape.span());
    if (!wrapped) return error::fail(to_inference(wrapped.error()));
    value = std::move(*wrapped);
    return {};
  }
  std::copy(data.begin(), data.end(), state.data.begin());
  return {};
}

error::Result<void> DecoderRunner::init(std::size_t frame_size, const DecoderState& initial) {
  // frame_ is sized once here, and step rejects frames of any other size.
  frame_.assign(frame_size, 0.0f);
  const std::int64_t frame_shape[] = {1, static_cast<std::int64_t>(frame_size), 1};
  const std::int64_t target_shape[] = {1, 1};
  const std::int64_t length_shape[] = {1};
  // The shapes are [1, frame_size, 1] for the frame, [1, 1] for the target and [1] for its length,
  // each over a runner buffer that step overwrites in place.
  auto frame = tensor_over<float>(std::span<const float>(frame_), frame_shape);
  if (!frame) return error::fail(to_inference(frame.error()));
  auto target = tensor_over<std::int32_t>(std::span<const std::int32_t>(target_), target_shape);
  if (!target) return error::fail(to_inference(target.error()));
  auto length = tensor_over<std::int32_t>(std::span<const std::int32_t>(target_length_), length_shape);
  if (!length) return error::fail(to_inference(length.error()));
  frame_value_ = std::move(*frame);
  target_value_ = std::move(*target);
  target_length_value_ = std::move(*length);

  // The starting state goes to slot 0, which becomes current; slot 1 receives the first step's
  // output.
  current_ = 0;
  for (int which = 1; which <= 2; ++which) {
    const StateTensor& state = which == 1 ? initial.state_1 : initial.state_2;
    auto shape = make_shape(state.shape);
    if (!shape) return error::fail(to_inference(shape.error()));
    // Example: a shape of [2, 1, 640] needs 1280 values; any other count is rejected before a
    // tensor is made over it.
    if (shape->element_count() != state.data.size()) return inference("decoder state does not match its shape");
    if (auto ok = assign(slots_[0], which, state.data, *shape); !ok) return ok;
  }
  // Output indexes are looked up once; a missing output shows up only when step runs.
  logits_index_ = session_->output_index("outputs");
  state_1_index_ = session_->output_index("output_states_1");
  state_2_index_ = session_->output_index("output_states_2");
  return {};
}

error::Result<std::span<const float>> DecoderRunner::step(std::int32_t previous, std::span<const float> frame,
                                                         OrtRunOptions* run_options) {
  if (frame.size() != frame_.size()) {
    return inference(fmt::format("encoder frame of {} values, expected {}", frame.size(), frame_.size()));
  }
  // Writing into frame_ and target_ updates the tensors made in init without remaking them.
  std::copy(frame.begin(), frame.end(), frame_.begin());
  target_[0] = previous;
  target_length_[0] = 1;
  const Slot& current = slots_[current_];
  const OrtValue* inputs[] = {frame_value_.get(), target_value_.get(), target_length_value_.get(),
                              current.value_1.get(), current.value_2.get()};
  // The run reads the current slot's states, so the candidate slot can be overwritten below
  // without disturbing its inputs.
  if (auto ok = session_->run(INPUT_NAMES, inputs, outputs_, run_options); !ok) return error::fail(to_inference(ok.error()));

  if (!logits_index_) return inference("Missing output: outputs");
  if (!state_1_index_) return inference("Missing output: output_states_1");
  if (!state_2_index_) return inference("Missing output: output_states_2");
  auto logits = read_tensor<float>(outputs_.at(*logits_index_));
  if (!logits) return error::fail(to_inference(logits.error()));
  auto state_1 = read_tensor<float>(outputs_.at(*state_1_index_));
  if (!state_1) return error::fail(to_inference(state_1.error()));
  auto state_2 = read_tensor<float>(outputs_.at(*state_2_index_));
  if (!state_2) return error::fail(to_inference(state_2.error()));

  // Logits: item 0 of the first (batch) axis, read as one flat vector.
  if (logits->shape.rank == 0) return inference("decoder logits have no batch axis to remove");
  const auto batch = static_cast<std::size_t>(logits->shape[0]);
  if (batch == 0) return inference("decoder logits: index 0 is out of bounds for an empty batch axis");
  // Example: 2 items with 2060 values in total give 1030 per item, and the first 1030 are
  // returned.
  const std::size_t per_item = logits->data.size() / batch;

  // The output states are copied into the non-current slot; current_ stays as it is until
  // accept().
  Slot& candidate = slots_[1 - current_];
  for (int which = 1; which <= 2; ++which) {
    const TensorView<float>& view = which == 1 ? *state_1 : *state_2;
    if (view.shape.rank != 3) {
      return inference(fmt::format("decoder state {} has {} dimensions, expected 3", which, view.shape.rank));
    }
    if (auto ok = assign(candidate, which, view.data, view.shape); !ok) return tl::unexpected(std::move(ok.error()));
  }
  // The span points into outputs_ and stays valid only until the next step.
  return logits->data.first(per_item);
}

// Called after a step whose token is kept; if it is skipped, the next step reuses the previous
// state.
void DecoderRunner::accept() { current_ = 1 - current_; }

DecoderState DecoderRunner::current_state() const { return {slots_[current_].state_1, slots_[current_].state_2}; }

// Returns copies of the non-current slot's states, which hold the last step's output until accept
// flips the slots.
DecoderState DecoderRunner::candidate_state() const {
  return {slots_[1 - current_].state_1, slots_[1 - current_].state_2};
}

}  // namespace orvane::onnx::parakeet
