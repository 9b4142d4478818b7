#pragma once
// The Parakeet TDT recogniser: three ONNX networks (mel-feature preprocessor, encoder, fused
// prediction-and-joint "decoder-joint") and a token vocabulary, with greedy offline decoding.
//
// Loading: ParakeetModel::load(dir, Quantization::Int8). The model is immutable after loading and all
// its operations are const; a decode keeps its state on the caller's stack. ONNX Runtime sessions may
// be run from several threads, so concurrent decodes are safe, although the service runs one decode
// per model at a time.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane/error.h"
#include "orvane/onnx/parakeet/timestamps.h"
#include "orvane/onnx/session.h"
#include "orvane/speech_model.h"

namespace orvane::onnx::parakeet {

// An owned tensor (row-major).
template <typename T>
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<T> data;
};

// A read-only view of a contiguous row-major buffer with its shape.
template <typename T>
struct TensorRef {
  std::span<const T> data;
  std::span<const std::int64_t> shape;
};

template <typename T>
TensorRef<T> ref(const Tensor<T>& tensor) {
  return {tensor.data, tensor.shape};
}

// One recurrent state tensor of the decoder-joint (rank 3).
struct StateTensor {
  std::array<std::int64_t, 3> shape{};
  std::vector<float> data;
};

struct DecoderState {
  StateTensor state_1;
  StateTensor state_2;
};

struct DecodeStepOutput {
  std::vector<float> logits;  // batch axis removed: token logits, then duration logits
  StateTensor state_1;
  StateTensor state_2;
};

namespace controlled_run {
class PreviewControl;
struct PreviewFeatures;
}  // namespace controlled_run
namespace buffered_preview {
struct EncodedWindow;
struct FusedStep;
}  // namespace buffered_preview
namespace buffered_state {
struct BufferedState;
}  // namespace buffered_state

// Options of transcribe_with. Every caller in the service leaves both absent.
struct ParakeetParams {
  std::optional<std::string> language;  // not read
  std::optional<TimestampGranularity> granularity;  // absent means token
};

class ParakeetModel final : public SpeechModel {
 public:
  static constexpr std::uint32_t MAX_SYMBOLS_PER_FRAME = 10;
  static constexpr std::uint32_t LEADING_SILENCE_MS = 250;

  // Loads dir/encoder-model[.q].onnx, dir/decoder_joint-model[.q].onnx, dir/nemo128.onnx and
  // dir/vocab.txt. Session failures are Inference errors; the vocabulary file's are Io.
  static error::Result<ParakeetModel> load(const std::filesystem::path& dir,
                                           session::Quantization quantization = session::Quantization::Int8);

  ParakeetModel(ParakeetModel&&) noexcept = default;
  ParakeetModel& operator=(ParakeetModel&&) noexcept = default;

  const std::vector<std::string>& vocabulary() const { return vocab_; }
  std::size_t vocab_size() const { return vocab_.size(); }
  std::int32_t blank_id() const { return blank_id_; }
  const session::Session& encoder() const { return encoder_; }
  const session::Session& decoder_joint() const { return decoder_joint_; }
  const session::Session& preprocessor() const { return preprocessor_; }

  // Network steps.
  // `run_options` (may be null) lets another thread terminate the run.
  error::Result<std::pair<Tensor<float>, Tensor<std::int64_t>>> preprocess(
      TensorRef<float> waveforms, TensorRef<std::int64_t> waveforms_lens, OrtRunOptions* run_options = nullptr) const;
  // Returns "outputs" as [batch, T, D] and "encoded_lengths".
  error::Result<std::pair<Tensor<float>, Tensor<std::int64_t>>> encode(TensorRef<float> features,
                                                                        TensorRef<std::int64_t> features_lens,
                                                                        OrtRunOptions* run_options = nullptr) const;
  error::Result<DecoderState> create_decoder_state() const;
  error::Result<DecodeStepOutput> decode_step(std::span<const std::int32_t> emitted, const DecoderState& state,
                                              std::span<const float> frame) const;

  // Live preview: bounded stages run under a cancellable control (see controlled_run.h).
  static constexpr std::size_t MAX_PREVIEW_SAMPLES = 224000;
  error::Result<buffered_state::BufferedState> preview_state() const;
  error::Result<controlled_run::PreviewFeatures> preview_preprocess_controlled(
      std::span<const float> samples, controlled_run::PreviewControl& control) const;
  error::Result<buffered_preview::EncodedWindow> preview_encode_controlled(
      const controlled_run::PreviewFeatures& features, controlled_run::PreviewControl& control) const;
  error::Result<buffered_preview::FusedStep> preview_step_controlled(std::int32_t last_token,
                                                                     const DecoderState& predictor,
                                                                     std::span<const float> frame,
                                                                     controlled_run::PreviewControl& control) const;
  std::string preview_render(const buffered_state::BufferedState& state) const;

  // Greedy decoding of exactly the samples given.
  TranscribeResult infer(std::span<const float> samples, TimestampGranularity granularity) const;
  // Adds 250 ms of leading silence and shifts the times back.
  TranscribeResult transcribe_with(std::span<const float> samples, const ParakeetParams& params = {}) const;

  // Ids to text, pieces and times. Ids outside the vocabulary are skipped; every frame gets a time.
  TimestampedResult decode_tokens(std::vector<std::int32_t> ids, std::vector<std::size_t> frames) const;

  // SpeechModel. transcribe_raw is infer(samples, token): params are ignored, no silence is added.
  ModelCapabilities capabilities() const override;
  std::uint32_t default_leading_silence_ms() const override { return LEADING_SILENCE_MS; }
  TranscribeResult transcribe_raw(std::span<const float> samples, const TranscribeParams& params) const override;

 private:
  ParakeetModel(session::Session encoder, session::Session decoder_joint, session::Session preprocessor,
                std::vector<std::string> vocab, std::int32_t blank_id)
      : encoder_(std::move(encoder)),
        decoder_joint_(std::move(decoder_joint)),
        preprocessor_(std::move(preprocessor)),
        vocab_(std::move(vocab)),
        blank_id_(blank_id) {}

  session::Session encoder_;
  session::Session decoder_joint_;
  session::Session preprocessor_;
  std::vector<std::string> vocab_;
  std::int32_t blank_id_;
};

// Joins pieces' whitespace clean-up: DECODE_SPACE_RE "\A\s|\s\B|(\s)\b" (Unicode \s, \b, \B), a
// match with the group replaced by " ", any other match removed.
std::string clean_decoded_text(std::string_view text);

}  // namespace orvane::onnx::parakeet
