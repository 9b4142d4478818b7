#pragma once
// The tap stack (process tap + aggregate device + IO procedure delivering mono chunks) and the
// supervisor that keeps it alive: stall detection, requested and forced rebuilds, a change of the
// default output, the rebuild rate limit and the back-off of failed rebuilds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/audio.h"
#include "system_audio/system_audio.h"
#include "system_audio/tap_platform.h"

namespace voxmere::system_audio {

// What the IO procedure receives as its client data; owned by the stack.
struct TapCtx {
  audio::ChunkSender sender;
  std::shared_ptr<std::atomic<std::uint32_t>> sample_rate;
  std::shared_ptr<std::atomic<std::uint64_t>> callbacks;
  // Mono frames sent, so the supervisor can keep silent stretches in step with the clock.
  std::shared_ptr<std::atomic<std::uint64_t>> frames;
  // The next chunk is placed by its capture time (ChannelTimeline): the first of this stack, and the
  // first after the supervisor padded a silent stretch by the clock.
  std::shared_ptr<std::atomic<bool>> place_next = std::make_shared<std::atomic<bool>>(true);
};

// The IO procedure: counts the call, down-mixes the first buffer to mono, sends it. Never throws.
void tap_ioproc(void* client_data, std::span<const TapBuffer> input) noexcept;

inline constexpr std::uint32_t kFallbackSampleRate = 48000;

class TapStack {
 public:
  explicit TapStack(std::shared_ptr<TapPlatform> platform);
  TapStack(const TapStack&) = delete;
  TapStack& operator=(const TapStack&) = delete;
  // Releasing without teardown stops the device once.
  ~TapStack();

  // Stops the device (once more if the first stop reports an error), then releases the rest.
  static void teardown(std::unique_ptr<TapStack> stack);

  std::shared_ptr<std::atomic<std::uint32_t>> sample_rate;
  std::shared_ptr<std::atomic<std::uint64_t>> callbacks;
  std::shared_ptr<std::atomic<std::uint64_t>> frames;
  std::shared_ptr<std::atomic<bool>> place_next;  // the context's
  ObjectId device_id = 0;
  ObjectId output_device = 0;  // the default output the stack was built on

 private:
  friend tl::expected<std::unique_ptr<TapStack>, SystemAudioError> build_tap_stack(
      const std::shared_ptr<TapPlatform>&, const audio::ChunkSender&);
  struct Device {
    ObjectId id = 0;
    std::optional<ObjectId> io_proc;
    bool started = false;
  };
  void release(bool retry_stop);

  // Released in this order.
  std::shared_ptr<TapPlatform> platform_;
  std::optional<Device> device_;
  std::unique_ptr<TapCtx> ctx_;
  std::optional<ObjectId> tap_;
  std::optional<AggregateDescription> description_;
};

tl::expected<std::unique_ptr<TapStack>, SystemAudioError> build_tap_stack(const std::shared_ptr<TapPlatform>& platform,
                                                                          const audio::ChunkSender& sender);

inline constexpr const char* kPermissionMessage =
    "Failed to create process tap (likely missing access to the sound server \xE2\x80\x94 it refused this client; "
    "check its authentication cookie and access settings): {}";

// Time as the supervisor sees it; tests replace it to run minutes of supervision at once.
class SupervisorClock {
 public:
  virtual ~SupervisorClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};
std::shared_ptr<SupervisorClock> real_clock();

// The two debug switches, read once per process: on only when the value is exactly "1".
bool force_stall_once_flag();
bool log_running_state_flag();
bool env_flag_on(const char* value);

namespace force_stall_once_requested {
extern std::atomic<bool> CONSUMED;
}

struct SupervisorEnv {
  std::shared_ptr<TapPlatform> platform;
  std::shared_ptr<SupervisorClock> clock = real_clock();
  // One log line without the "[speech] " prefix.
  std::function<void(const std::string&)> log;
  bool force_stall_once = force_stall_once_flag();
  bool log_running_state = log_running_state_flag();
  std::atomic<bool>* force_stall_consumed = &force_stall_once_requested::CONSUMED;
};

// Body of thread "speech-meeting-tap-supervisor".
void run_tap_supervisor(std::unique_ptr<TapStack> stack, audio::ChunkSender sender,
                        std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> rebuild,
                        SupervisorEnv env);

inline constexpr const char* kGateMessage = "System-audio capture requires a PulseAudio-compatible sound server";

// start_capture on a given platform: the gate, the first stack, then the supervisor thread.
tl::expected<SystemAudioCaptureHandle, SystemAudioError> start_capture_on(audio::ChunkSender sender,
                                                                          SupervisorEnv env);

// 0 granted, 1 denied, 2 unsupported.
std::uint8_t prime_permission_on(TapPlatform& platform);

}  // namespace voxmere::system_audio
