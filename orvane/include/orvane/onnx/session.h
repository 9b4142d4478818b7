#pragma once
// ONNX Runtime through its C API: the process-wide environment, RAII owners for runtime objects,
// tensors over caller-owned buffers, in-place output views, and sessions built with the library's
// fixed options. Nothing here throws; failures of the runtime layer are OrtError values.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <onnxruntime_c_api.h>
#include <tl/expected.hpp>

#include "orvane/error.h"

namespace orvane::onnx {

// The runtime's function table for the header's API version, obtained once per process. Only valid
// after runtime_ready() succeeded (every session, environment and tensor path checks it first).
const OrtApi& api();

// A failure of the runtime layer: a failed call's status message, or the layer's own message.
struct OrtError {
  std::string message;
};

template <typename T>
using OrtResult = tl::expected<T, OrtError>;

inline tl::unexpected<OrtError> ort_fail(std::string message) { return tl::unexpected(OrtError{std::move(message)}); }

// Takes ownership of `status`; nullptr means success.
OrtResult<void> check(OrtStatus* status);

// Fails, naming both versions, when the loaded library is older than the API version of the build.
OrtResult<void> runtime_ready();

// The usual conversion at the library's boundary: Inference with the runtime's message.
error::TranscribeError to_inference(const OrtError& error);

template <typename T>
struct Releaser;
#define ORVANE_ORT_RELEASER(Type)                                     \
  template <>                                                         \
  struct Releaser<Type> {                                             \
    void operator()(Type* object) const {                             \
      if (object) api().Release##Type(object);                        \
    }                                                                 \
  }
#define ORVANE_ORT_RELEASER_NAMED(Type, Fn)                           \
  template <>                                                         \
  struct Releaser<Type> {                                             \
    void operator()(Type* object) const {                             \
      if (object) api().Fn(object);                                   \
    }                                                                 \
  }
ORVANE_ORT_RELEASER_NAMED(OrtStatus, ReleaseStatus);
ORVANE_ORT_RELEASER_NAMED(OrtEnv, ReleaseEnv);
ORVANE_ORT_RELEASER_NAMED(OrtSessionOptions, ReleaseSessionOptions);
ORVANE_ORT_RELEASER_NAMED(OrtSession, ReleaseSession);
ORVANE_ORT_RELEASER_NAMED(OrtValue, ReleaseValue);
ORVANE_ORT_RELEASER_NAMED(OrtMemoryInfo, ReleaseMemoryInfo);
ORVANE_ORT_RELEASER_NAMED(OrtTypeInfo, ReleaseTypeInfo);
ORVANE_ORT_RELEASER_NAMED(OrtTensorTypeAndShapeInfo, ReleaseTensorTypeAndShapeInfo);
ORVANE_ORT_RELEASER_NAMED(OrtRunOptions, ReleaseRunOptions);
#undef ORVANE_ORT_RELEASER
#undef ORVANE_ORT_RELEASER_NAMED

// Owner of one runtime object, released with the matching Release call.
template <typename T>
using Owned = std::unique_ptr<T, Releaser<T>>;

// The one environment of the process, created on first use (under a lock) with a logging callback
// that feeds orvane::log; kept for the life of the process.
OrtResult<OrtEnv*> environment();

// Describes CPU memory for tensors over caller buffers ("Cpu"); created once, never released.
OrtResult<const OrtMemoryInfo*> cpu_memory_info();

template <typename T>
struct ElementType;
template <>
struct ElementType<float> {
  static constexpr ONNXTensorElementDataType value = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
};
template <>
struct ElementType<std::int64_t> {
  static constexpr ONNXTensorElementDataType value = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
};
template <>
struct ElementType<std::int32_t> {
  static constexpr ONNXTensorElementDataType value = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
};

// Name of an element type as shown in messages ("Float32", "Int64", ...).
std::string_view element_type_name(ONNXTensorElementDataType type);

// Tensor dimensions without a heap allocation.
struct Shape {
  static constexpr std::size_t MAX_RANK = 8;
  std::array<std::int64_t, MAX_RANK> dims{};
  std::size_t rank = 0;

  std::span<const std::int64_t> span() const { return {dims.data(), rank}; }
  std::int64_t operator[](std::size_t i) const { return dims[i]; }
  // Product of the dimensions; nullopt when one is negative or the product overflows.
  std::optional<std::size_t> element_count() const;
  friend bool operator==(const Shape& a, const Shape& b) {
    return a.rank == b.rank && std::equal(a.dims.begin(), a.dims.begin() + a.rank, b.dims.begin());
  }
};

// Builds a Shape; fails above MAX_RANK.
OrtResult<Shape> make_shape(std::span<const std::int64_t> dims);

// Creates a tensor wrapping `data` without copying (CreateTensorWithDataAsOrtValue). The buffer must
// outlive the value; the element count of `shape` must equal data.size(). The runtime only reads
// input tensors, so a read-only buffer may be wrapped.
OrtResult<Owned<OrtValue>> tensor_over_raw(void* data, std::size_t bytes, std::size_t elements,
                                           std::span<const std::int64_t> shape, ONNXTensorElementDataType type);

template <typename T>
OrtResult<Owned<OrtValue>> tensor_over(std::span<const T> data, std::span<const std::int64_t> shape) {
  return tensor_over_raw(const_cast<T*>(data.data()), data.size_bytes(), data.size(), shape, ElementType<T>::value);
}
template <typename T>
OrtResult<Owned<OrtValue>> tensor_over(std::span<T> data, std::span<const std::int64_t> shape) {
  return tensor_over(std::span<const T>(data), shape);
}

// A tensor's data read in place; valid while the value lives.
template <typename T>
struct TensorView {
  std::span<const T> data;
  Shape shape;
};

// Checks that `value` is a tensor of element type T in CPU-accessible memory, and that its data size
// matches its shape, then gives a view of its data (GetTensorMutableData).
OrtResult<void> tensor_data_raw(const OrtValue* value, ONNXTensorElementDataType type, const void** data, Shape* shape);

template <typename T>
OrtResult<TensorView<T>> read_tensor(const OrtValue* value) {
  const void* data = nullptr;
  TensorView<T> view;
  if (auto ok = tensor_data_raw(value, ElementType<T>::value, &data, &view.shape); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  const std::size_t count = *view.shape.element_count();
  view.data = std::span<const T>(static_cast<const T*>(data), count);
  return view;
}

}  // namespace orvane::onnx

namespace orvane::onnx::session {

// Numeric precision of a model file.
enum class Quantization : std::uint8_t { Fp32 = 0, Fp16 = 1, Int8 = 2, Int4 = 3 };

// "" for fp32, else "fp16", "int8", "int4".
std::string_view quantization_suffix(Quantization quantization);

// dir/"{stem}.{suffix}.onnx" when that file exists, else dir/"{stem}.onnx". Never fails.
std::filesystem::path resolve_model_path(const std::filesystem::path& dir, std::string_view stem,
                                         Quantization quantization);

struct TensorInfo {
  ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> dimensions;          // -1 for a symbolic dimension
  std::vector<std::string> symbolic_dimensions;  // "" where a dimension has no name
};

struct ValueInfo {
  std::string name;
  ONNXType type = ONNX_TYPE_UNKNOWN;
  std::optional<TensorInfo> tensor;  // present for tensors
  // The runtime layer's description of the type, e.g. "Tensor { ty: Float32, shape: [1, -1] }".
  std::string describe() const;
};

class Session;

// The outputs of one run, every output of the model in the model's order; owns the values.
// Reusable across runs: the slots keep their storage.
class RunOutputs {
 public:
  RunOutputs() = default;
  RunOutputs(RunOutputs&& other) noexcept
      : session_(std::exchange(other.session_, nullptr)), values_(std::exchange(other.values_, {})) {}
  // Releases the values held here before taking the other's.
  RunOutputs& operator=(RunOutputs&& other) noexcept {
    if (this != &other) {
      clear();
      session_ = std::exchange(other.session_, nullptr);
      values_ = std::exchange(other.values_, {});
    }
    return *this;
  }
  RunOutputs(const RunOutputs&) = delete;
  RunOutputs& operator=(const RunOutputs&) = delete;
  ~RunOutputs() { clear(); }

  // The value of the named output, or nullptr when the model has no such output.
  const OrtValue* find(std::string_view name) const;
  const OrtValue* at(std::size_t index) const { return index < values_.size() ? values_[index] : nullptr; }
  std::size_t size() const { return values_.size(); }
  void clear();

 private:
  friend class Session;
  const Session* session_ = nullptr;
  std::vector<OrtValue*> values_;
};

// A session with its inputs and outputs read once at creation. Run may be called from any thread.
class Session {
 public:
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

  OrtSession* get() const { return session_.get(); }
  const std::vector<ValueInfo>& inputs() const { return inputs_; }
  const std::vector<ValueInfo>& outputs() const { return outputs_; }
  const ValueInfo* find_input(std::string_view name) const;
  const ValueInfo* find_output(std::string_view name) const;
  std::optional<std::size_t> output_index(std::string_view name) const;

  // Runs with the named inputs (`run_options` may be null) and fetches every output of the model
  // into `outputs`, replacing what it held.
  OrtResult<void> run(std::span<const char* const> input_names, std::span<const OrtValue* const> inputs,
                      RunOutputs& outputs, OrtRunOptions* run_options = nullptr) const;
  OrtResult<RunOutputs> run(std::span<const char* const> input_names, std::span<const OrtValue* const> inputs,
                            OrtRunOptions* run_options = nullptr) const;

 private:
  friend OrtResult<Session> create_session(const std::filesystem::path&, const OrtSessionOptions&);
  friend OrtResult<Session> build_session(const std::filesystem::path&, std::optional<std::size_t>);
  Session() = default;

  Owned<OrtSession> session_;
  std::vector<ValueInfo> inputs_;
  std::vector<ValueInfo> outputs_;
  std::vector<const char*> output_names_;  // point into outputs_[i].name
  bool built_ = false;  // by build_session: its runs' CPU time is counted
};

// Turns off the busy-waiting of the session's intra- and inter-operator pools between runs.
OrtResult<void> disable_spinning(OrtSessionOptions& options);

// Builds a session with the library's fixed options (graph optimisation at layout level, parallel
// execution, pools that do not spin, CPU execution provider without its memory arena). `intra_threads`
// of 0 means absent.
OrtResult<Session> build_session(const std::filesystem::path& path,
                                 std::optional<std::size_t> intra_threads = std::nullopt);

// Creates a session from options the caller has set (for networks that need other options): checks
// that the file exists ("File at `{}` does not exist"), CreateSession in the process-wide
// environment, then reads and logs the inputs and outputs.
OrtResult<Session> create_session(const std::filesystem::path& path, const OrtSessionOptions& options);

// Time spent inside Run calls on the calling thread (for measurements).
struct RunStats {
  std::uint64_t calls = 0;
  std::uint64_t nanoseconds = 0;
  std::uint32_t inside = 0;  // non-zero while this thread is inside Run
};
RunStats& thread_run_stats();

// CPU time, in the process so far, of the threads that called Run on sessions made by build_session,
// while inside Run (for measurements; the sessions' pool threads are not in it).
std::uint64_t built_sessions_run_cpu_nanoseconds();

}  // namespace orvane::onnx::session
