/*
 * Advances a buffered greedy transducer decode over the encoder frames that a window owns, one
 * decoder step at a time, without touching the caller's state. decode_owned_interval copies the
 * state and has window.step run the network for the frame under the cursor. It uses maximum to
 * pick the token and the frame advance from the logits, then returns the updated copy. A cursor
 * that overshoots the interval is carried into the next call.
 */
#include "orvane/onnx/parakeet/buffered_state.h"

#include <algorithm>
#include <limits>

#include "orvane/onnx/parakeet/controlled_run.h"

namespace orvane::onnx::parakeet::buffered_state {
using controlled_run::cancelled_error;

// Returns the index of the first greatest value, or 0 for an empty span or one with no value above
// minus infinity.
std::size_t maximum(std::span<const float> values) {
  std::size_t best_index = 0;
  float best = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < values.size(); ++i) {
    // NaN compares false, so it never replaces the best.
    if (values[i] > best) {
      best = values[i];
      best_index = i;
    }
  }
  return best_index;
}

error::Result<BufferedState> decode_owned_interval(const BufferedState& state, std::uint64_t owned,
                                                   std::int32_t blank, const std::atomic<bool>& cancelled,
                                                   const OwnedWindow& window) {
  BufferedState next = state;
  std::uint32_t zero_run = 0;
  const auto blank_index = static_cast<std::size_t>(blank);
  // cursor counts frames from the start of this interval, and the row read is window.offset +
  // cursor.
  while (next.cursor < owned) {
    if (cancelled.load(std::memory_order_acquire)) return cancelled_error();
    const auto frame = window.encoded.row(static_cast<std::size_t>(window.offset + next.cursor));
    auto step = window.step(next.last_token, next.predictor, frame);
    if (!step) return tl::unexpected(std::move(step.error()));
    if (cancelled.load(std::memory_order_acquire)) return cancelled_error();

    const std::span<const float> logits(step->logits);
    // Token scores are logits 0 through blank inclusive; the rest, if any, are duration scores,
    // and the index of the largest is the number of frames to advance.
    const std::size_t token = maximum(logits.first(std::min(blank_index + 1, logits.size())));
    const std::uint64_t duration =
        blank_index + 1 < logits.size() ? maximum(logits.subspan(blank_index + 1)) : 0;
    std::uint64_t advance = 0;
    if (token == blank_index) {
      // A blank always moves at least one frame, so the loop cannot stall on blanks.
      advance = std::max<std::uint64_t>(duration, 1);
      zero_run = 0;
    } else {
      next.token_ids.push_back(static_cast<std::int32_t>(token));
      next.token_frames.push_back(next.base_frame + next.cursor);
      next.predictor = buffered_preview::PredictorState{std::move(step->state_1), std::move(step->state_2)};
      next.last_token = static_cast<std::int32_t>(token);
      advance = duration;
      // zero_run counts consecutive emissions that did not advance; once it reaches
      // kMaxZeroAdvance, the next zero-duration emission is forced to move one frame.
      if (duration == 0 && zero_run >= kMaxZeroAdvance) advance = 1;
      zero_run = advance == 0 ? zero_run + 1 : 0;
    }
    next.cursor += advance;
  }
  // Example: with owned 8 and a final cursor of 10, the next call starts at cursor 2 and
  // base_frame rises by 8, so emitted frames keep absolute numbering.
  next.cursor -= owned;
  next.base_frame += owned;
  if (cancelled.load(std::memory_order_acquire)) return cancelled_error();
  return next;
}

}  // namespace orvane::onnx::parakeet::buffered_state
