#pragma once
// Small tensor helpers shared by the Parakeet network steps: owned copies of outputs, named outputs
// read in place, and caller buffers wrapped as input tensors.

#include <string_view>

#include <fmt/format.h>

#include "orvane/onnx/parakeet.h"

namespace orvane::onnx::parakeet {

template <typename T>
inline Tensor<T> copy_of(const TensorView<T>& view) {
  Tensor<T> out;
  out.shape.assign(view.shape.span().begin(), view.shape.span().end());
  out.data.assign(view.data.begin(), view.data.end());
  return out;
}

// An output of a finished run, read in place; a missing or malformed one is an inference error.
template <typename T>
inline error::Result<TensorView<T>> named_output(const session::RunOutputs& outputs, std::string_view name) {
  const OrtValue* value = outputs.find(name);
  if (value == nullptr) return error::fail(error::TranscribeError::inference(fmt::format("Missing output: {}", name)));
  auto view = read_tensor<T>(value);
  if (!view) return error::fail(to_inference(view.error()));
  return std::move(*view);
}

template <typename T>
inline error::Result<Owned<OrtValue>> wrap(TensorRef<T> tensor) {
  auto value = tensor_over<T>(tensor.data, tensor.shape);
  if (!value) return error::fail(to_inference(value.error()));
  return std::move(*value);
}

}  // namespace orvane::onnx::parakeet
