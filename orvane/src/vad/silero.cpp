/*
 * Runs a recurrent speech-detector network through ONNX Runtime, one fixed-size frame at a time.
 * SileroModel::load builds a session from a model file with one intra-op and one inter-op thread,
 * and counts each session it builds. SileroVad holds a shared model and its own recurrent state
 * arrays h_ and c_, so several detectors can use one model without mixing state. Each
 * speech_probability call feeds the frame, sr_, h_ and c_ to the network, then copies the returned
 * hn and cn back so the next frame continues from this one. reset zeroes that state for an
 * unrelated stream.
 */
#include "orvane/vad/silero.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvane/log.h"

namespace orvane::vad::silero {
namespace {

constexpr std::string_view TARGET = "orvane::vad::silero";
// One batch row of FRAME_SIZE samples; speech_probability refuses any other frame length before it
// builds this tensor.
constexpr std::array<std::int64_t, 2> INPUT_SHAPE{1, static_cast<std::int64_t>(SileroVad::FRAME_SIZE)};
constexpr std::array<std::int64_t, 1> SR_SHAPE{1};
// Shape of both state tensors h and c: 2 × 1 × 64 = 128 floats.
constexpr std::array<std::int64_t, 3> STATE_SHAPE{2, 1, 64};

// Prefixes the runtime message with the step that failed, e.g. "tensor h: <message>".
error::TranscribeError inference(std::string_view what, const onnx::OrtError& e) {
  return error::TranscribeError::inference(fmt::format("{}: {}", what, e.message));
}

// Copies a recurrent-state output into `state`, refusing any tensor that is not exactly [2, 1, 64]
// worth of floats. `state` is untouched on failure.
error::Result<void> take_state(const onnx::session::RunOutputs& outputs, std::string_view name,
                               std::array<float, SileroVad::STATE_SIZE>& state) {
  const OrtValue* value = outputs.find(name);
  if (!value) return error::fail(error::TranscribeError::inference(fmt::format("missing output: {}", name)));
  auto view = onnx::read_tensor<float>(value);
  if (!view) return error::fail(inference(fmt::format("extract {}", name), view.error()));
  // Only the element count is compared with the state size; the reported shape is used just for
  // the error text.
  if (view->data.size() != state.size()) {
    return error::fail(error::TranscribeError::inference(
        fmt::format("reshape {}: cannot reshape {} elements of shape [{}] into [2, 1, 64]", name,
                    view->data.size(), fmt::join(view->shape.span(), ", "))));
  }
  std::copy(view->data.begin(), view->data.end(), state.begin());
  return {};
}

}  // namespace

namespace {
// Process-wide count of sessions created, read through sessions_built; atomic so loads on
// different threads count correctly.
std::atomic<std::uint64_t> g_sessions_built{0};
}  // namespace

std::uint64_t SileroModel::sessions_built() { return g_sessions_built.load(); }

// Each call loads a fresh model, so it builds a new session; a load error passes through
// unchanged.
error::Result<SileroVad> SileroVad::create(const std::filesystem::path& model_path, float threshold) {
  auto model = SileroModel::load(model_path);
  if (!model) return error::fail(std::move(model.error()));
  return create(std::move(*model), threshold);
}

SileroVad SileroVad::create(std::shared_ptr<const SileroModel> model, float threshold) {
  return SileroVad(std::move(model), threshold);
}

error::Result<std::shared_ptr<const SileroModel>> SileroModel::load(const std::filesystem::path& model_path) {
  // Option-setting failures are reported as config errors, while a failed session creation below
  // is an inference error.
  auto config = [](std::string_view what, const onnx::OrtError& e) {
    return error::fail(error::TranscribeError::config(fmt::format("{}: {}", what, e.message)));
  };
  if (auto ready = onnx::runtime_ready(); !ready) return config("ort session builder", ready.error());
  const OrtApi& ort = onnx::api();

  OrtSessionOptions* raw = nullptr;
  if (auto ok = onnx::check(ort.CreateSessionOptions(&raw)); !ok) return config("ort session builder", ok.error());
  onnx::Owned<OrtSessionOptions> options(raw);
  // A refused selection policy is not fatal; the default CPU provider runs the network.
  if (auto ok = onnx::check(ort.SessionOptionsSetEpSelectionPolicy(options.get(),
                                                                   OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY));
      !ok) {
    log::debug(TARGET, "execution-provider selection policy not applied: {}", ok.error().message);
  }
  if (auto ok = onnx::check(ort.SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_LAYOUT)); !ok) {
    return config("ort optimization level", ok.error());
  }
  if (auto ok = onnx::check(ort.SetIntraOpNumThreads(options.get(), 1)); !ok) {
    return config("ort intra threads", ok.error());
  }
  if (auto ok = onnx::check(ort.SetInterOpNumThreads(options.get(), 1)); !ok) {
    return config("ort inter threads", ok.error());
  }
  if (auto ok = onnx::session::disable_spinning(*options); !ok) return config("ort spinning", ok.error());

  // The file is checked before session creation so a missing path gives model_not_found; a status
  // error such as a denied directory is reported the same way.
  std::error_code ec;
  const auto status = std::filesystem::status(model_path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return error::fail(error::TranscribeError::model_not_found(model_path.string()));
  }
  auto session = onnx::session::create_session(model_path, *options);
  if (!session) {
    return error::fail(
        error::TranscribeError::inference(fmt::format("failed to load VAD model: {}", session.error().message)));
  }
  // Incremented only after the session exists, so failed loads are not counted.
  g_sessions_built.fetch_add(1);
  log::info(TARGET, "loaded VAD model {}", model_path.string());
  return std::make_shared<const SileroModel>(std::move(*session), model_path);
}

error::Result<float> SileroVad::speech_probability(std::span<const float> frame) {
  if (frame.size() != FRAME_SIZE) {
    return error::fail(
        error::TranscribeError::audio(fmt::format("expected {} samples, got {}", FRAME_SIZE, frame.size())));
  }
  // The four inputs are bound by position to the names input, sr, h and c below, so both arrays
  // must keep the same order.
  auto input = onnx::tensor_over<float>(frame, INPUT_SHAPE);
  if (!input) return error::fail(inference("tensor input", input.error()));
  auto sr = onnx::tensor_over<std::int64_t>(std::span<const std::int64_t>(sr_), SR_SHAPE);
  if (!sr) return error::fail(inference("tensor sr", sr.error()));
  auto h = onnx::tensor_over<float>(std::span<const float>(h_), STATE_SHAPE);
  if (!h) return error::fail(inference("tensor h", h.error()));
  auto c = onnx::tensor_over<float>(std::span<const float>(c_), STATE_SHAPE);
  if (!c) return error::fail(inference("tensor c", c.error()));

  static constexpr std::array<const char*, 4> names{"input", "sr", "h", "c"};
  const std::array<const OrtValue*, 4> values{input->get(), sr->get(), h->get(), c->get()};
  if (auto ran = model_->session().run(names, values, outputs_); !ran) {
    return error::fail(onnx::to_inference(ran.error()));
  }

  // The state is stored before the probability is read, so if output is missing, h_ and c_ have
  // still advanced by this frame; if cn fails, h_ has advanced but c_ has not.
  if (auto ok = take_state(outputs_, "hn", h_); !ok) return error::fail(std::move(ok.error()));
  if (auto ok = take_state(outputs_, "cn", c_); !ok) return error::fail(std::move(ok.error()));

  const OrtValue* output = outputs_.find("output");
  if (!output) return error::fail(error::TranscribeError::inference("missing output: output"));
  auto view = onnx::read_tensor<float>(output);
  if (!view) return error::fail(inference("extract output", view.error()));
  // Element [0, 0]: the first element of a tensor of at least one element.
  if (view->data.empty()) {
    return error::fail(error::TranscribeError::inference(
        fmt::format("extract output: no element at [0, 0] in shape [{}]", fmt::join(view->shape.span(), ", "))));
  }
  return view->data[0];
}

// Any error from speech_probability, such as a wrong frame length, is returned rather than counted
// as silence.
error::Result<bool> SileroVad::is_speech(std::span<const float> frame) {
  auto p = speech_probability(frame);
  if (!p) return error::fail(std::move(p.error()));
  return *p > threshold_;  // equal, or not a number, is silence
}

// Zeroing both states makes the next frame start like the first of a stream; the model and
// threshold are kept.
void SileroVad::reset() {
  h_.fill(0.0f);
  c_.fill(0.0f);
}

}  // namespace orvane::vad::silero
