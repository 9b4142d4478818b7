#pragma once
// The audio input facility: the narrow view of the platform's sound system that microphone capture
// needs. A host lists devices and names the default input; a device reports its default input
// configuration and builds input streams; a stream delivers interleaved buffers to its data callback
// on the facility's own thread and failures to its error callback. Destroying a stream stops it and
// releases the device; after the destructor returns no callback of that stream runs any more.
//
// Backends: libpulse for real use (input_facility_pulse.cpp) and a scripted fake for tests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace voxmere::audio::facility {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...
std::string_view short_name(SampleFormat format);

struct BufferSizeRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
};

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  BufferSizeRange buffer_size;
  // Whether the stream's buffers carry capture times (SampleBuffer::captured). A facility keeps its
  // timing up to date only for a stream that asks: that costs a round trip to the server now and then.
  bool capture_times = true;
};

// One buffer of interleaved samples in `format`; `samples` counts values, not frames. `captured` is
// when the sound server captured its first frame, on the monotonic clock (steady_clock), from the
// stream's own timing; none where the facility has no timing for it.
struct SampleBuffer {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  std::size_t samples = 0;
  std::optional<std::chrono::steady_clock::time_point> captured = std::nullopt;
};

using DataCallback = std::function<void(const SampleBuffer&)>;
using ErrorCallback = std::function<void(const std::string&)>;

template <typename T>
using FacilityResult = tl::expected<T, std::string>;

class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual FacilityResult<void> play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual bool supports_input() const = 0;
  virtual FacilityResult<std::string> name() const = 0;
  virtual FacilityResult<InputConfig> default_input_config() const = 0;
  // Builds a stream with the configuration's channels, rate and format and the facility's default
  // buffer size. Callbacks are not called before `play`.
  virtual FacilityResult<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                                          DataCallback on_data,
                                                                          ErrorCallback on_error) const = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // Every device in the facility's order.
  virtual FacilityResult<std::vector<std::shared_ptr<Device>>> devices() = 0;
  // None when there is no default input device.
  virtual std::shared_ptr<Device> default_input_device() = 0;
};

// The platform's default host (libpulse), unless a test installed another one.
std::shared_ptr<Host> default_host();
// For unit tests only: replaces the default host; an empty pointer restores the platform's.
void set_default_host(std::shared_ptr<Host> host);

}  // namespace voxmere::audio::facility
