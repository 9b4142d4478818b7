/*
 * Wraps the ONNX Runtime C API for the rest of the program. The API table is resolved once, and
 * one process-wide environment and one CPU memory description are created lazily; the environment
 * sends runtime log messages into the project log. check turns each runtime status into an
 * OrtResult error. Tensor helpers wrap caller buffers as OrtValues and read typed, CPU-resident
 * data back out after checking the shape. create_session loads a model and records each input and
 * output; build_session sets the options first and marks the session, so its runs are added to a
 * process-wide CPU-time total.
 */
#include "orvane/onnx/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "orvane/accel.h"
#include "orvane/log.h"

namespace orvane::onnx {
namespace {

constexpr std::string_view TARGET = "orvane::onnx::session";

// Maps runtime severities onto project levels: verbose becomes Debug, and both error and fatal
// become Error. A severity outside the switch keeps the initial Debug. Null strings are printed as
// empty, so the formatter never receives a null pointer.
void ORT_API_CALL log_callback(void* /*param*/, OrtLoggingLevel severity, const char* category,
                               const char* /*logid*/, const char* code_location, const char* message) {
  log::Level level = log::Level::Debug;
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE: level = log::Level::Debug; break;
    case ORT_LOGGING_LEVEL_INFO: level = log::Level::Info; break;
    case ORT_LOGGING_LEVEL_WARNING: level = log::Level::Warn; break;
    case ORT_LOGGING_LEVEL_ERROR:
    case ORT_LOGGING_LEVEL_FATAL: level = log::Level::Error; break;
  }
  log::write(level, TARGET, "{} [{}] {}", category ? category : "", code_location ? code_location : "",
             message ? message : "");
}

}  // namespace

namespace {

// Null when the library does not offer the header's API version (an older library than the build's).
const OrtApi* api_table() {
  // A function-local static is initialised once and thread-safely. A null result is cached as
  // well, so a library that is too old is never queried again.
  static const OrtApi* const table = [] {
    const OrtApiBase* base = OrtGetApiBase();
    return base ? base->GetApi(ORT_API_VERSION) : nullptr;
  }();
  return table;
}

}  // namespace

// Callers must get success here before using api(). When it fails, the message includes the
// library's own version string if the base table offers one.
OrtResult<void> runtime_ready() {
  if (api_table()) return {};
  const OrtApiBase* base = OrtGetApiBase();
  const char* version = base && base->GetVersionString ? base->GetVersionString() : nullptr;
  // The API version number is reused as the minor release number: an API version of 20 gives "1.20
  // or newer".
  return ort_fail(fmt::format("ONNX Runtime {} does not provide API version {}; this build needs ONNX Runtime 1.{} or newer",
                              version ? version : "(unknown version)", ORT_API_VERSION, ORT_API_VERSION));
}

// Dereferences without a null check, so it is only sound after runtime_ready has succeeded.
// environment and cpu_memory_info both check this first.
const OrtApi& api() { return *api_table(); }

// A null status means success in the C API. Otherwise the status is taken into Owned, so it is
// released when the function returns. The message it owns is read while building the return value,
// which happens before locals are destroyed.
OrtResult<void> check(OrtStatus* status) {
  if (status == nullptr) return {};
  Owned<OrtStatus> owned(status);
  const char* message = api().GetErrorMessage(status);
  return ort_fail(message ? message : "unknown ONNX Runtime error");
}

error::TranscribeError to_inference(const OrtError& error) { return error::TranscribeError::inference(error.message); }

// Created at most once, under the mutex. A failed creation is not cached, so the next call tries
// again. Because the logging level is WARNING, log_callback only receives warnings and more severe
// messages.
OrtResult<OrtEnv*> environment() {
  if (auto ready = runtime_ready(); !ready) return tl::unexpected(std::move(ready.error()));
  static std::mutex mutex;
  static OrtEnv* env = nullptr;  // kept for the life of the process
  std::lock_guard lock(mutex);
  if (env == nullptr) {
    OrtEnv* created = nullptr;
    if (auto ok = check(api().CreateEnvWithCustomLogger(log_callback, nullptr, ORT_LOGGING_LEVEL_WARNING, "orvane",
                                                        &created));
        !ok) {
      return tl::unexpected(std::move(ok.error()));
    }
    env = created;
  }
  return env;
}

// The single CPU memory description that tensor_over_raw gives to every tensor it wraps. It
// describes device allocator memory on CPU device 0 with the default memory type, and like the
// environment it is never released.
OrtResult<const OrtMemoryInfo*> cpu_memory_info() {
  if (auto ready = runtime_ready(); !ready) return tl::unexpected(std::move(ready.error()));
  static std::mutex mutex;
  static OrtMemoryInfo* info = nullptr;  // kept for the life of the process
  std::lock_guard lock(mutex);
  if (info == nullptr) {
    OrtMemoryInfo* created = nullptr;
    if (auto ok = check(api().CreateMemoryInfo("Cpu", OrtDeviceAllocator, 0, OrtMemTypeDefault, &created)); !ok) {
      return tl::unexpected(std::move(ok.error()));
    }
    info = created;
  }
  return info;
}

// Readable names for error messages and for ValueInfo::describe. Any element type not listed comes
// out as "Other".
std::string_view element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "Float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "Uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "Int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "Uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "Int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "Int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "Int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "String";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "Bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "Float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "Float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "Uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "Uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "Bfloat16";
    default: return "Other";
  }
}

// Multiplies the dimensions together; rank 0 gives 1. A negative dimension (unknown size) or a
// product that would overflow size_t gives nullopt. For example, {2, 3, 4} gives 24, {2, -1} gives
// nullopt, and any 0 makes the count 0.
std::optional<std::size_t> Shape::element_count() const {
  std::size_t count = 1;
  for (std::size_t i = 0; i < rank; ++i) {
    if (dims[i] < 0) return std::nullopt;
    const auto dim = static_cast<std::uint64_t>(dims[i]);
    // Tests count * dim > max by dividing first, so the multiplication below can never wrap. A
    // zero dimension skips the test because it cannot overflow.
    if (dim != 0 && count > std::numeric_limits<std::size_t>::max() / dim) return std::nullopt;
    count *= dim;
  }
  return count;
}

// Shape keeps its dimensions in a fixed array, so a rank above MAX_RANK is rejected before
// std::copy could write past the end.
OrtResult<Shape> make_shape(std::span<const std::int64_t> dims) {
  if (dims.size() > Shape::MAX_RANK) return ort_fail(fmt::format("tensor rank {} is not supported", dims.size()));
  Shape shape;
  shape.rank = dims.size();
  std::copy(dims.begin(), dims.end(), shape.dims.begin());
  return shape;
}

// The runtime builds the tensor over the caller's buffer without copying it. The buffer must
// therefore outlive the returned value and stay at least `bytes` long.
OrtResult<Owned<OrtValue>> tensor_over_raw(void* data, std::size_t bytes, std::size_t elements,
                                           std::span<const std::int64_t> shape, ONNXTensorElementDataType type) {
  auto dims = make_shape(shape);
  if (!dims) return tl::unexpected(std::move(dims.error()));
  const auto count = dims->element_count();
  // The buffer must hold exactly as many elements as the shape. With 6 elements, [2, 3] passes;
  // [2, 4] and [2, -1] are both refused.
  if (!count || *count != elements) {
    return ort_fail(fmt::format("cannot wrap a buffer of {} elements as a tensor of shape [{}]", elements,
                                fmt::join(shape, ", ")));
  }
  auto memory = cpu_memory_info();
  if (!memory) return tl::unexpected(std::move(memory.error()));
  OrtValue* value = nullptr;
  if (auto ok = check(api().CreateTensorWithDataAsOrtValue(*memory, data, bytes, shape.data(), shape.size(), type,
                                                           &value));
      !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  return Owned<OrtValue>(value);
}

// Before handing out the data pointer it checks, in order: the value is a tensor, its element type
// equals `type`, its rank fits Shape, the runtime's element count agrees with the dimensions, and
// the memory is on the CPU. On any failure *data is not written, but *shape may already be filled.
OrtResult<void> tensor_data_raw(const OrtValue* value, ONNXTensorElementDataType type, const void** data,
                                Shape* shape) {
  if (value == nullptr) return ort_fail("missing value");
  const OrtApi& ort = api();
  int is_tensor = 0;
  if (auto ok = check(ort.IsTensor(value, &is_tensor)); !ok) return ok;
  if (!is_tensor) return ort_fail("value is not a tensor");

  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (auto ok = check(ort.GetTensorTypeAndShape(value, &raw_info)); !ok) return ok;
  Owned<OrtTensorTypeAndShapeInfo> info(raw_info);
  ONNXTensorElementDataType actual = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto ok = check(ort.GetTensorElementType(info.get(), &actual)); !ok) return ok;
  if (actual != type) {
    return ort_fail(fmt::format("tensor element type mismatch: expected {}, found {}", element_type_name(type),
                                element_type_name(actual)));
  }
  std::size_t rank = 0;
  if (auto ok = check(ort.GetDimensionsCount(info.get(), &rank)); !ok) return ok;
  // Checked before GetDimensions, which writes `rank` values into the fixed-size array.
  if (rank > Shape::MAX_RANK) return ort_fail(fmt::format("tensor rank {} is not supported", rank));
  shape->rank = rank;
  if (auto ok = check(ort.GetDimensions(info.get(), shape->dims.data(), rank)); !ok) return ok;
  std::size_t elements = 0;
  if (auto ok = check(ort.GetTensorShapeElementCount(info.get(), &elements)); !ok) return ok;
  const auto count = shape->element_count();
  if (!count || *count != elements) return ort_fail("tensor shape does not match its data size");

  const OrtMemoryInfo* memory = nullptr;
  if (auto ok = check(ort.GetTensorMemoryInfo(value, &memory)); !ok) return ok;
  OrtMemoryInfoDeviceType device = OrtMemoryInfoDeviceType_CPU;
  ort.MemoryInfoGetDeviceType(memory, &device);
  // The pointer handed out is read directly by the caller, so only CPU-resident data can be
  // returned.
  if (device != OrtMemoryInfoDeviceType_CPU) return ort_fail("tensor data is not in CPU-accessible memory");

  void* raw = nullptr;
  // The C API only offers a mutable accessor. The pointer goes back to the caller as const void*.
  if (auto ok = check(ort.GetTensorMutableData(const_cast<OrtValue*>(value), &raw)); !ok) return ok;
  // A null pointer is accepted only for a tensor with no elements.
  if (raw == nullptr && elements != 0) return ort_fail("tensor has no data");
  *data = raw;
  return {};
}

}  // namespace orvane::onnx

namespace orvane::onnx::session {
namespace {

constexpr std::string_view TARGET = "orvane::onnx::session";

// The name is copied into a std::string and then freed with the same allocator that produced it. A
// non-tensor value returns with only its name and ONNX type. A tensor whose cast yields no tensor
// info also returns with `tensor` left empty.
OrtResult<ValueInfo> read_value_info(const OrtSession* session, std::size_t index, bool input,
                                     OrtAllocator* allocator) {
  const OrtApi& ort = api();
  ValueInfo info;
  char* name = nullptr;
  auto named = check(input ? ort.SessionGetInputName(session, index, allocator, &name)
                           : ort.SessionGetOutputName(session, index, allocator, &name));
  if (!named) return tl::unexpected(std::move(named.error()));
  info.name = name ? name : "";
  // A failure to free is discarded, because the name has already been copied.
  if (name) (void)check(ort.AllocatorFree(allocator, name));

  OrtTypeInfo* raw_type = nullptr;
  auto typed = check(input ? ort.SessionGetInputTypeInfo(session, index, &raw_type)
                           : ort.SessionGetOutputTypeInfo(session, index, &raw_type));
  if (!typed) return tl::unexpected(std::move(typed.error()));
  Owned<OrtTypeInfo> type(raw_type);
  if (auto ok = check(ort.GetOnnxTypeFromTypeInfo(type.get(), &info.type)); !ok) return tl::unexpected(ok.error());
  if (info.type != ONNX_TYPE_TENSOR) return info;

  const OrtTensorTypeAndShapeInfo* tensor = nullptr;  // owned by `type`
  if (auto ok = check(ort.CastTypeInfoToTensorInfo(type.get(), &tensor)); !ok) return tl::unexpected(ok.error());
  if (tensor == nullptr) return info;
  TensorInfo out;
  if (auto ok = check(ort.GetTensorElementType(tensor, &out.element_type)); !ok) return tl::unexpected(ok.error());
  std::size_t rank = 0;
  if (auto ok = check(ort.GetDimensionsCount(tensor, &rank)); !ok) return tl::unexpected(ok.error());
  out.dimensions.resize(rank);
  if (auto ok = check(ort.GetDimensions(tensor, out.dimensions.data(), rank)); !ok) return tl::unexpected(ok.error());
  // One symbol slot per dimension. Unnamed dimensions come back null and are stored as empty
  // strings, which describe relies on.
  std::vector<const char*> symbols(rank, nullptr);
  if (auto ok = check(ort.GetSymbolicDimensions(tensor, symbols.data(), rank)); !ok) {
    return tl::unexpected(ok.error());
  }
  out.symbolic_dimensions.reserve(rank);
  for (const char* symbol : symbols) out.symbolic_dimensions.emplace_back(symbol ? symbol : "");
  info.tensor = std::move(out);
  return info;
}

}  // namespace

// Fp32 has no suffix. The trailing return covers values outside the listed enumerators.
std::string_view quantization_suffix(Quantization quantization) {
  switch (quantization) {
    case Quantization::Fp32: return "";
    case Quantization::Fp16: return "fp16";
    case Quantization::Int8: return "int8";
    case Quantization::Int4: return "int4";
  }
  return "";
}

// For stem "encoder" and Int8 it returns dir/encoder.int8.onnx when that file exists, and
// dir/encoder.onnx otherwise. An error while reading the file's status counts as "not found". Fp32
// returns the plain path without checking that it exists.
std::filesystem::path resolve_model_path(const std::filesystem::path& dir, std::string_view stem,
                                         Quantization quantization) {
  const std::filesystem::path plain = dir / fmt::format("{}.onnx", stem);
  if (quantization == Quantization::Fp32) return plain;
  const std::string_view suffix = quantization_suffix(quantization);
  std::filesystem::path candidate = dir / fmt::format("{}.{}.onnx", stem, suffix);
  std::error_code ec;
  const auto status = std::filesystem::status(candidate, ec);
  if (!ec && std::filesystem::exists(status)) {
    log::info(TARGET, "Loading {} model: {}", suffix, candidate.string());
    return candidate;
  }
  log::warn(TARGET, "{} model not found at {}, falling back to {}.onnx", suffix, candidate.string(), stem);
  return plain;
}

// Element type Float32 with dims {1, -1} and symbols {"", "time"} gives Tensor { ty: Float32,
// shape: [1, -1], dimension_symbols: ["", "time"] }. When every symbol is empty, the
// dimension_symbols part is left out. Doubled braces print literal braces in fmt.
std::string ValueInfo::describe() const {
  if (!tensor) {
    switch (type) {
      case ONNX_TYPE_SEQUENCE: return "Sequence";
      case ONNX_TYPE_MAP: return "Map";
      case ONNX_TYPE_OPTIONAL: return "Optional";
      case ONNX_TYPE_SPARSETENSOR: return "SparseTensor";
      default: return "Unknown";
    }
  }
  std::vector<std::string> symbols;
  bool any_symbol = false;
  for (const auto& symbol : tensor->symbolic_dimensions) {
    symbols.push_back(fmt::format("\"{}\"", symbol));
    any_symbol = any_symbol || !symbol.empty();
  }
  if (!any_symbol) {
    return fmt::format("Tensor {{ ty: {}, shape: [{}] }}", element_type_name(tensor->element_type),
                       fmt::join(tensor->dimensions, ", "));
  }
  return fmt::format("Tensor {{ ty: {}, shape: [{}], dimension_symbols: [{}] }}",
                     element_type_name(tensor->element_type), fmt::join(tensor->dimensions, ", "),
                     fmt::join(symbols, ", "));
}

// Resolves the name through the session that filled these outputs. Returns null before any run or
// for an unknown name, so that session must still be alive when this is called.
const OrtValue* RunOutputs::find(std::string_view name) const {
  if (session_ == nullptr) return nullptr;
  const auto index = session_->output_index(name);
  return index ? at(*index) : nullptr;
}

// Releases each value and nulls its slot while keeping the vector's size. Calling it twice is
// harmless.
void RunOutputs::clear() {
  for (OrtValue*& value : values_) {
    if (value) api().ReleaseValue(value);
    value = nullptr;
  }
}

// Linear search that returns the first input with this name, or null.
const ValueInfo* Session::find_input(std::string_view name) const {
  for (const auto& info : inputs_)
    if (info.name == name) return &info;
  return nullptr;
}

const ValueInfo* Session::find_output(std::string_view name) const {
  for (const auto& info : outputs_)
    if (info.name == name) return &info;
  return nullptr;
}

// Position in outputs_, which matches the slot order in RunOutputs::values_.
std::optional<std::size_t> Session::output_index(std::string_view name) const {
  for (std::size_t i = 0; i < outputs_.size(); ++i)
    if (outputs_[i].name == name) return i;
  return std::nullopt;
}

namespace {
// Process-wide total of thread CPU time spent inside runs of sessions made by build_session.
std::atomic<std::uint64_t>& built_run_cpu_ns() {
  static std::atomic<std::uint64_t> total{0};
  return total;
}
}  // namespace

// Relaxed ordering is enough, because the total is only a counter and orders nothing else.
std::uint64_t built_sessions_run_cpu_nanoseconds() { return built_run_cpu_ns().load(std::memory_order_relaxed); }

// Every output slot starts as null, so the runtime allocates all outputs in output_names_ order.
// Wall time and the call count go to this thread's stats whether or not the run succeeds. Thread
// CPU time is measured only for built sessions. On failure the outputs are cleared again.
OrtResult<void> Session::run(std::span<const char* const> input_names, std::span<const OrtValue* const> inputs,
                             RunOutputs& outputs, OrtRunOptions* run_options) const {
  if (input_names.size() != inputs.size()) return ort_fail("input names and values differ in number");
  outputs.clear();
  outputs.session_ = this;
  outputs.values_.resize(output_names_.size(), nullptr);
  RunStats& stats = thread_run_stats();
  const auto started = std::chrono::steady_clock::now();
  timespec cpu_started{};
  if (built_) clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_started);
  // Non-zero only while this thread is inside the runtime's Run call.
  stats.inside += 1;
  OrtStatus* status = api().Run(session_.get(), run_options, input_names.data(), inputs.data(), inputs.size(),
                                output_names_.data(), output_names_.size(), outputs.values_.data());
  stats.inside -= 1;
  if (built_) {
    timespec cpu_ended{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_ended);
    // Example: a start of 1 s + 900,000,000 ns and an end of 2 s + 100,000,000 ns give
    // 1,000,000,000 − 800,000,000 = 200,000,000 ns. A negative difference is clamped to 0 before
    // it is added.
    const auto ns = static_cast<std::int64_t>(cpu_ended.tv_sec - cpu_started.tv_sec) * 1'000'000'000 +
                    (cpu_ended.tv_nsec - cpu_started.tv_nsec);
    built_run_cpu_ns().fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)), std::memory_order_relaxed);
  }
  stats.nanoseconds += static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
  stats.calls += 1;
  // Converted only after the stats are recorded, so failed runs are timed too.
  auto ok = check(status);
  if (!ok) outputs.clear();
  return ok;
}

// Convenience form that returns a fresh RunOutputs. On error nothing is returned, and the values
// were already released by the call above.
OrtResult<RunOutputs> Session::run(std::span<const char* const> input_names, std::span<const OrtValue* const> inputs,
                                   OrtRunOptions* run_options) const {
  RunOutputs outputs;
  if (auto ok = run(input_names, inputs, outputs, run_options); !ok) return tl::unexpected(std::move(ok.error()));
  return outputs;
}

OrtResult<void> disable_spinning(OrtSessionOptions& options) {
  // The pools hold one thread per core; left spinning, they busy-wait after every run and cost several times
  // the inference itself. Parked threads wake within microseconds of the next run.
  const OrtApi& ort = api();
  for (const char* key : {"session.intra_op.allow_spinning", "session.inter_op.allow_spinning"}) {
    // Both pools get the value "0"; the first key the runtime refuses stops the loop with its
    // error.
    if (auto ok = check(ort.AddSessionConfigEntry(&options, key, "0")); !ok) return ok;
  }
  return {};
}

// Checks that the environment is ready and the path exists before loading. It then reads every
// input's and output's metadata and logs a description of each.
OrtResult<Session> create_session(const std::filesystem::path& path, const OrtSessionOptions& options) {
  auto env = environment();
  if (!env) return tl::unexpected(std::move(env.error()));
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Any status error leaves a status that does not "exist", so unreadable paths are reported as
  // missing.
  if (!std::filesystem::exists(status)) return ort_fail(fmt::format("File at `{}` does not exist", path.string()));
  // Checked without opening: the runtime would block for ever on a FIFO and read a device without end.
  if (!std::filesystem::is_regular_file(status)) {
    return ort_fail(fmt::format("File at `{}` is not a regular file", path.string()));
  }

  const OrtApi& ort = api();
  OrtSession* raw = nullptr;
  if (auto ok = check(ort.CreateSession(*env, path.c_str(), &options, &raw)); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  Session session;
  // Owned by the Session from here on, so any early error return below releases the runtime
  // session.
  session.session_.reset(raw);

  OrtAllocator* allocator = nullptr;
  // The default allocator belongs to the runtime and is not released here. It frees the name
  // strings in read_value_info.
  if (auto ok = check(ort.GetAllocatorWithDefaultOptions(&allocator)); !ok) return tl::unexpected(ok.error());
  std::size_t input_count = 0;
  std::size_t output_count = 0;
  if (auto ok = check(ort.SessionGetInputCount(raw, &input_count)); !ok) return tl::unexpected(ok.error());
  if (auto ok = check(ort.SessionGetOutputCount(raw, &output_count)); !ok) return tl::unexpected(ok.error());
  session.inputs_.reserve(input_count);
  session.outputs_.reserve(output_count);
  for (std::size_t i = 0; i < input_count; ++i) {
    auto info = read_value_info(raw, i, true, allocator);
    if (!info) return tl::unexpected(std::move(info.error()));
    session.inputs_.push_back(std::move(*info));
  }
  for (std::size_t i = 0; i < output_count; ++i) {
    auto info = read_value_info(raw, i, false, allocator);
    if (!info) return tl::unexpected(std::move(info.error()));
    session.outputs_.push_back(std::move(*info));
  }
  // The stored pointers point into the strings held in outputs_. That is why they are collected
  // only after outputs_ is complete; later changes to outputs_ would leave them dangling.
  for (const auto& output : session.outputs_) session.output_names_.push_back(output.name.c_str());

  for (const auto& input : session.inputs_) log::info(TARGET, "Model input: name={}, type={}", input.name, input.describe());
  for (const auto& output : session.outputs_) {
    log::info(TARGET, "Model output: name={}, type={}", output.name, output.describe());
  }
  return session;
}

// Options are applied in this order: the selection policy (optional), layout-level graph
// optimisation, the intra-op thread count, the parallel execution mode, spinning off, and the CPU
// arena off. The options object is released when this returns, after the session has been created
// from it.
OrtResult<Session> build_session(const std::filesystem::path& path, std::optional<std::size_t> intra_threads) {
  auto env = environment();
  if (!env) return tl::unexpected(std::move(env.error()));
  const OrtApi& ort = api();

  OrtSessionOptions* raw = nullptr;
  if (auto ok = check(ort.CreateSessionOptions(&raw)); !ok) return tl::unexpected(std::move(ok.error()));
  Owned<OrtSessionOptions> options(raw);

  // A refused selection policy is not fatal: the CPU provider below still serves the session.
  if (auto ok = check(ort.SessionOptionsSetEpSelectionPolicy(options.get(), OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY));
      !ok) {
    // Logged only at debug level, since the session works without the policy.
    log::debug(TARGET, "Execution-provider selection policy not applied: {}", ok.error().message);
  }
  if (auto ok = check(ort.SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_LAYOUT)); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  // An empty value or 0 leaves the thread count to the runtime.
  if (intra_threads && *intra_threads != 0) {
    // The C API takes an int, so for example 3,000,000,000 is refused rather than allowed to wrap.
    if (*intra_threads > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      return ort_fail(fmt::format("intra-operator thread count {} is too large", *intra_threads));
    }
    if (auto ok = check(ort.SetIntraOpNumThreads(options.get(), static_cast<int>(*intra_threads))); !ok) {
      return tl::unexpected(std::move(ok.error()));
    }
  }
  if (auto ok = check(ort.SetSessionExecutionMode(options.get(), ORT_PARALLEL)); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  if (auto ok = disable_spinning(*options); !ok) return tl::unexpected(std::move(ok.error()));
  // Every accelerator setting maps to the CPU provider alone, configured without its memory arena so
  // that each run returns its memory instead of keeping it between runs.
  (void)accel::ORT_ACCELERATOR.load();
  if (auto ok = check(ort.DisableCpuMemArena(options.get())); !ok) {
    log::warn(TARGET, "Failed to register the CPU execution provider: {}", ok.error().message);
  }
  auto session = create_session(path, *options);
  // Marks the session so that each run adds its thread CPU time to the process-wide total.
  if (session) session->built_ = true;
  return session;
}

// Each thread has its own counters, which cover only the runs made on that thread.
RunStats& thread_run_stats() {
  thread_local RunStats stats;
  return stats;
}

}  // namespace orvane::onnx::session
