#pragma once
// The narrow platform layer the tap stack and its supervisor are written against: an output device,
// a process tap on everything played, an aggregate device that carries the tap to an IO procedure.
// One backend talks to a PulseAudio-compatible server; tests script another.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace voxmere::system_audio {

// A failed platform call: a status number and its text. `access_denied` marks a refusal by the
// system's access control (the only failure that means missing permission).
struct PlatformStatus {
  std::int32_t code = 0;
  std::string text;
  bool access_denied = false;
};
template <typename T>
using PlatformResult = tl::expected<T, PlatformStatus>;

// "text (code)", the form every build message shows.
std::string describe(const PlatformStatus& status);

using ObjectId = std::uint32_t;

// One buffer of interleaved 32-bit float samples as the IO procedure receives it, with the moment
// the server captured its first frame on the monotonic clock (none where the platform gives no
// timing).
struct TapBuffer {
  const void* data = nullptr;
  std::uint32_t byte_size = 0;
  std::uint32_t channels = 0;
  std::optional<std::chrono::steady_clock::time_point> captured = std::nullopt;
};
using IoProc = void (*)(void* client_data, std::span<const TapBuffer> input);

inline constexpr const char* kTapDeviceName = "QuillvaneMeetingTap";

struct AggregateDescription {
  bool is_private = true;
  bool stacked = false;
  bool tap_auto_start = true;
  std::string name = kTapDeviceName;
  std::string master_uid;
  std::string uid;  // new for every build
  std::vector<std::string> subdevice_uids;
  std::vector<std::string> tap_uids;
};

class TapPlatform {
 public:
  virtual ~TapPlatform() = default;

  // The gate: can this system tap its output at all? Asked at every start and probe.
  virtual bool supports_process_taps() = 0;

  virtual PlatformResult<ObjectId> default_output_device() = 0;
  virtual PlatformResult<std::string> device_uid(ObjectId device) = 0;
  // A stereo tap on the output of every process.
  virtual PlatformResult<ObjectId> create_process_tap() = 0;
  virtual void destroy_process_tap(ObjectId tap) = 0;
  virtual PlatformResult<std::string> tap_uid(ObjectId tap) = 0;
  virtual PlatformResult<ObjectId> create_aggregate_device(const AggregateDescription& description) = 0;
  virtual void destroy_aggregate_device(ObjectId device) = 0;
  virtual PlatformResult<double> nominal_sample_rate(ObjectId device) = 0;
  virtual PlatformResult<ObjectId> create_io_proc(ObjectId device, IoProc proc, void* client_data) = 0;
  virtual PlatformResult<void> start_device(ObjectId device, ObjectId io_proc) = 0;
  // Once this returns (whatever its result) the IO procedure is never called again for the device.
  virtual PlatformResult<void> stop_device(ObjectId device, ObjectId io_proc) = 0;
  virtual PlatformResult<bool> device_is_running_somewhere(ObjectId device) = 0;
};

}  // namespace voxmere::system_audio
