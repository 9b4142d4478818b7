// Model-file resolution, session building and tensors over caller buffers, on real ONNX Runtime.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "orvane/onnx/session.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::onnx;
using namespace orvane::onnx::session;

// Path to the Parakeet fixture's preprocessor network, which these tests build and run with a
// float "waveforms" input and an int64 "waveforms_lens" input.
fs::path preprocessor_file() { return fs::path(VOXMERE_FIXTURE_DIR) / "parakeet" / "nemo128.onnx"; }

// CPU time (user + system, in clock ticks) of each thread of this process, read from /proc.
std::map<long, long> thread_cpu_ticks() {
  // Keyed by thread id, which is the name of each entry under /proc/self/task.
  std::map<long, long> ticks;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A stat line reads "tid (name) state ...", so the search goes backwards to the last ')';
    // anything a name holds cannot shift the fields after it.
    const auto close = stat.rfind(')');  // the thread's name may hold spaces
    if (close == std::string::npos) continue;
    // Skipping ") " (two characters) makes the state the first field read, which is field 3 in the
    // stat numbering.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // Fields are counted from 3 to match that numbering: utime is field 14 and stime field 15. A
    // line that ends early leaves them at 0.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    // The sum is in clock ticks, so callers can only compare it with other readings from this
    // function.
    ticks[std::stol(entry.path().filename().string())] = utime + stime;
  }
  return ticks;
}

// Int8 tries "<stem>.int8.onnx" and falls back to "<stem>.onnx" with a warning. Fp32 and Fp16 go
// straight to the plain name.
TEST(ResolveModelPath, PrefersTheQuantisedFileAndFallsBack) {
  orvane_test::TempDir dir;
  const auto candidate = dir.path() / "encoder-model.int8.onnx";
  const auto plain = dir.path() / "encoder-model.onnx";
  {
    orvane_test::LogCapture log;
    // The directory is still empty, yet the plain path comes back. Only the int8 candidate is
    // checked for existence; the fallback is returned as is.
    EXPECT_EQ(resolve_model_path(dir.path(), "encoder-model", Quantization::Int8), plain);
    EXPECT_TRUE(log.contains(orvane::log::Level::Warn, "int8 model not found at " + candidate.string() +
                                                           ", falling back to encoder-model.onnx"));
  }
  // One byte is enough, because resolving only checks that the candidate exists.
  std::ofstream(candidate) << "x";
  {
    orvane_test::LogCapture log;
    EXPECT_EQ(resolve_model_path(dir.path(), "encoder-model", Quantization::Int8), candidate);
    EXPECT_TRUE(log.contains(orvane::log::Level::Info, "Loading int8 model: " + candidate.string()));
  }
  {
    orvane_test::LogCapture log;
    EXPECT_EQ(resolve_model_path(dir.path(), "encoder-model", Quantization::Fp32), plain);
    // A plain request with no fallback logs nothing at all, not even an Info line.
    EXPECT_TRUE(log.records().empty());
  }
  // Fp16 has no file name of its own and resolves like Fp32.
  EXPECT_EQ(resolve_model_path(dir.path(), "m", Quantization::Fp16), dir.path() / "m.onnx");
}

TEST(BuildSession, MissingAndCorruptFiles) {
  orvane_test::TempDir dir;
  auto missing = build_session(dir.path() / "none.onnx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "File at `" + (dir.path() / "none.onnx").string() + "` does not exist");
  // to_inference keeps the message and adds the "inference error: " prefix.
  EXPECT_EQ(to_inference(missing.error()).to_string(), "inference error: " + missing.error().message);

  // The file exists but is not a model, so the runtime fails it. Its text is not fixed, and only a
  // non-empty message is checked.
  std::ofstream(dir.path() / "corrupt.onnx") << "not a model";
  auto corrupt = build_session(dir.path() / "corrupt.onnx");
  ASSERT_FALSE(corrupt);
  EXPECT_FALSE(corrupt.error().message.empty());
}

TEST(BuildSession, ReadsInputsAndOutputsOnceAndRuns) {
  // The capture must be open before build_session, because each model input is logged while the
  // session is built.
  orvane_test::LogCapture log;
  auto session = build_session(preprocessor_file(), 0);  // 0 threads: the runtime's default
  ASSERT_TRUE(session) << session.error().message;
  ASSERT_EQ(session->inputs().size(), 2u);
  EXPECT_EQ(session->inputs()[0].name, "waveforms");
  ASSERT_TRUE(session->inputs()[0].tensor);
  EXPECT_EQ(session->inputs()[0].tensor->element_type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  // -1 marks the dynamic sample dimension, which the model names "n" in symbolic_dimensions.
  EXPECT_EQ(session->inputs()[0].tensor->dimensions, (std::vector<std::int64_t>{1, -1}));
  EXPECT_EQ(session->inputs()[0].tensor->symbolic_dimensions[1], "n");
  EXPECT_EQ(session->outputs()[1].name, "features_lens");
  EXPECT_TRUE(log.contains(orvane::log::Level::Info,
                           "Model input: name=waveforms_lens, type=Tensor { ty: Int64, shape: [1] }"));

  // 2565 samples give 2 frames of 1280: 2565 / 1280 = 2, and the 5 left over make no third frame
  // (see the shape checked below).
  std::vector<float> samples(2560 + 5);
  // Each sample equals its index, so an output value shows which input sample it came from.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  const std::int64_t shape[] = {1, static_cast<std::int64_t>(samples.size())};
  const std::int64_t lens[] = {static_cast<std::int64_t>(samples.size())};
  const std::int64_t lens_shape[] = {1};
  auto wave = tensor_over<float>(std::span<const float>(samples), shape);
  auto len = tensor_over<std::int64_t>(std::span<const std::int64_t>(lens), lens_shape);
  ASSERT_TRUE(wave && len);
  const char* names[] = {"waveforms", "waveforms_lens"};
  // names and inputs are parallel arrays: names[i] names inputs[i].
  const OrtValue* inputs[] = {wave->get(), len->get()};
  auto outputs = session->run(names, inputs);
  ASSERT_TRUE(outputs) << outputs.error().message;
  // An unknown output name gives nullptr, not an error.
  EXPECT_EQ(outputs->find("nothing"), nullptr);
  auto features = read_tensor<float>(outputs->find("features"));
  ASSERT_TRUE(features) << features.error().message;
  EXPECT_EQ(features->shape, *make_shape(std::vector<std::int64_t>{1, 1280, 2}));
  EXPECT_EQ(features->data[1], 1280.0f);  // features[0, 0, 1] = waveforms[1280]
  // Reading a tensor as an element type other than its own fails instead of reinterpreting the
  // bytes.
  auto wrong_type = read_tensor<std::int32_t>(outputs->find("features_lens"));
  ASSERT_FALSE(wrong_type);

  // Moving run outputs over others releases the values held before (LeakSanitizer would see them).
  auto again = session->run(names, inputs);
  // A second run over the same inputs gives a fresh RunOutputs to move over the first.
  ASSERT_TRUE(again);
  *outputs = std::move(*again);
  // Move assignment leaves the source empty.
  EXPECT_EQ(again->size(), 0u);
  EXPECT_TRUE(read_tensor<float>(outputs->find("features")));
  RunOutputs moved(std::move(*outputs));
  // Move construction empties its source too, so the old object no longer finds "features".
  EXPECT_EQ(outputs->find("features"), nullptr);
  EXPECT_TRUE(read_tensor<float>(moved.find("features")));

  // A buffer whose size does not match the shape cannot be wrapped.
  const std::int64_t bad_shape[] = {2, 2};
  // Three floats cannot fill a 2x2 shape of four elements.
  EXPECT_FALSE(tensor_over<float>(std::span<const float>(samples.data(), 3), bad_shape));
}

// The session's pools hold one thread per core; between runs they must sleep, not busy-wait.
TEST(BuildSession, PoolThreadsUseNoCpuBetweenRuns) {
  // Threads that exist before the session is built are left out of the count, so any new thread is
  // taken to belong to the session's pools.
  std::set<long> before;
  for (const auto& [tid, ticks] : thread_cpu_ticks()) before.insert(tid);
  auto session = build_session(preprocessor_file());
  ASSERT_TRUE(session) << session.error().message;

  std::vector<float> samples(16000 * 4);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 97) / 97.0f;
  const std::int64_t shape[] = {1, static_cast<std::int64_t>(samples.size())};
  const std::int64_t lens[] = {static_cast<std::int64_t>(samples.size())};
  const std::int64_t lens_shape[] = {1};
  auto wave = tensor_over<float>(std::span<const float>(samples), shape);
  auto len = tensor_over<std::int64_t>(std::span<const std::int64_t>(lens), lens_shape);
  ASSERT_TRUE(wave && len);
  const char* names[] = {"waveforms", "waveforms_lens"};
  const OrtValue* inputs[] = {wave->get(), len->get()};
  // Three runs make the pools start and do work before the idle window is measured.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(session->run(names, inputs));

  // Only threads missing from `before` are counted, returning their summed ticks and how many
  // there are.
  auto pool_ticks = [&] {
    long sum = 0;
    std::size_t threads = 0;
    for (const auto& [tid, ticks] : thread_cpu_ticks()) {
      if (before.contains(tid)) continue;
      sum += ticks;
      ++threads;
    }
    return std::pair{sum, threads};
  };
  const auto [start_ticks, pool_threads] = pool_ticks();
  // With no new threads the tick check below would pass with nothing measured.
  ASSERT_GT(pool_threads, 0u) << "the parallel session made no pool threads to watch";
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the window measured, not a wait for an event
  const auto [end_ticks, threads_after] = pool_ticks();
  // A spinning pool shows hundreds of ticks per second here; a parked one none. Two ticks allow for a
  // run's tail being accounted late.
  EXPECT_LE(end_ticks - start_ticks, 2) << pool_threads << " pool threads used " << (end_ticks - start_ticks)
                                        << " ticks of " << sysconf(_SC_CLK_TCK) << " per second while idle";
}

}  // namespace
