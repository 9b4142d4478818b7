/*
 * Builds the system-audio capture chain through TapPlatform calls and keeps it alive from a
 * supervisor thread. build_tap_stack creates the tap, the aggregate device, the TapCtx and the IO
 * procedure, and records each piece in the TapStack as soon as it exists, so that any partial
 * stack can be released. tap_ioproc runs on the device's IO thread. It shares the atomics for
 * callbacks, frames, sample rate and place_next with the Supervisor, which polls them every 200
 * ms. The Supervisor decides when to tear the stack down and rebuild it, and it pads silent
 * stretches with zeros. The stop and rebuild flags are shared with SystemAudioCaptureHandle.
 * start_capture_on checks platform support first, builds the first stack on the caller's thread,
 * and only then starts the supervisor.
 */
#include "system_audio/tap.h"

#include <cstdlib>
#include <deque>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "util/log.h"
#include "util/thread.h"

namespace voxmere::system_audio {

std::string describe(const PlatformStatus& status) { return fmt::format("{} ({})", status.text, status.code); }

// The call is counted before any check on the input, so the supervisor sees the device as alive
// even when a buffer is empty or unusable. Only the first buffer is read, and its samples are
// taken as 32-bit floats.
void tap_ioproc(void* client_data, std::span<const TapBuffer> input) noexcept {
  auto* ctx = static_cast<TapCtx*>(client_data);
  if (!ctx) return;
  ctx->callbacks->fetch_add(1);
  if (input.empty()) return;
  const TapBuffer& buffer = input.front();
  // A buffer under 4 bytes does not hold even one float sample.
  if (!buffer.data || buffer.byte_size < 4) return;
  const auto* samples = static_cast<const float*>(buffer.data);
  const std::size_t count = buffer.byte_size / 4;
  try {
    std::vector<float> mono;
    // Each frame becomes the mean of its channels. For example, 7 floats in 2 channels give 3
    // frames, and the odd trailing sample is dropped.
    if (buffer.channels >= 2) {
      const std::size_t channels = buffer.channels;
      const std::size_t frames = count / channels;
      // Fewer samples than channels: nothing is sent, and the frames counter stays unchanged.
      if (frames == 0) return;
      mono.resize(frames);
      const float divisor = static_cast<float>(channels);
      for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = samples + f * channels;
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
        mono[f] = sum / divisor;
      }
    } else {
      mono.assign(samples, samples + count);
    }
    // Frames are counted before the send. pad_by_clock subtracts this counter from the clock's
    // expectation, so padding only fills the gap that real audio left.
    ctx->frames->fetch_add(mono.size());
    // The exchange consumes the flag, so only one chunk carries stream_start each time the flag is
    // raised. A missing place_next counts as false.
    const bool stream_start = ctx->place_next && ctx->place_next->exchange(false);
    ctx->sender.send(audio::AudioChunk{std::move(mono), ctx->sample_rate->load(), buffer.captured, stream_start});
  } catch (...) {
    // Out of memory on the IO thread: this buffer is lost, the procedure still returns normally.
  }
}

TapStack::TapStack(std::shared_ptr<TapPlatform> platform) : platform_(std::move(platform)) {}

// The destructor releases without a retry. Only teardown retries a failed stop.
TapStack::~TapStack() { release(false); }

void TapStack::teardown(std::unique_ptr<TapStack> stack) {
  if (stack) stack->release(true);
}

// The device is stopped before it is destroyed. ctx_ is freed only after that, because the IO
// procedure was registered with a raw pointer to it. Each optional piece is released only if
// build_tap_stack recorded it.
void TapStack::release(bool retry_stop) {
  if (device_) {
    if (device_->started && device_->io_proc) {
      auto stopped = platform_->stop_device(device_->id, *device_->io_proc);
      if (!stopped && retry_stop) (void)platform_->stop_device(device_->id, *device_->io_proc);
    }
    platform_->destroy_aggregate_device(device_->id);
    device_.reset();
  }
  ctx_.reset();
  if (tap_) {
    platform_->destroy_process_tap(*tap_);
    tap_.reset();
  }
  description_.reset();
  sample_rate.reset();
  callbacks.reset();
  frames.reset();
  place_next.reset();
}

namespace {

// Produces random version-4 UUID text in uppercase 8-4-4-4-12 form. The generator is per thread
// and is seeded once.
std::string new_uuid_text() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uint64_t hi = random(), lo = random();
  // These masks force the version nibble to 4 and the top two variant bits to 10.
  hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 1
  return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48,
                     lo & 0xFFFFFFFFFFFFull);
}

SystemAudioError unavailable(std::string message) {
  return SystemAudioError{SystemAudioError::Kind::Unavailable, std::move(message)};
}

// A refusal by access control is the permission outcome wherever it happens; anything else is
// the step's own "unavailable" message.
SystemAudioError step_error(const PlatformStatus& status, std::string_view format) {
  // Access refusal is checked first, so a refusal at any step reports PermissionDenied with the
  // shared message rather than that step's own text.
  if (status.access_denied)
    return SystemAudioError{SystemAudioError::Kind::PermissionDenied,
                            fmt::format(fmt::runtime(kPermissionMessage), describe(status))};
  return unavailable(fmt::format(fmt::runtime(format), describe(status)));
}

}  // namespace

// On any failed step, the early return destroys `stack`, and its destructor releases everything
// already recorded in it.
tl::expected<std::unique_ptr<TapStack>, SystemAudioError> build_tap_stack(const std::shared_ptr<TapPlatform>& platform,
                                                                          const audio::ChunkSender& sender) {
  auto stack = std::make_unique<TapStack>(platform);
  auto output = platform->default_output_device();
  if (!output) return tl::make_unexpected(step_error(output.error(), "No default output device: {}"));
  auto output_uid = platform->device_uid(*output);
  if (!output_uid) return tl::make_unexpected(step_error(output_uid.error(), "Failed to read output device UID: {}"));
  auto tap = platform->create_process_tap();
  if (!tap) return tl::make_unexpected(step_error(tap.error(), "Failed to create process tap: {}"));
  // The tap is stored before its UID is read, so a failure in tap_uid still destroys the tap.
  stack->tap_ = *tap;
  auto tap_uid = platform->tap_uid(*tap);
  if (!tap_uid) return tl::make_unexpected(step_error(tap_uid.error(), "Failed to read tap UID: {}"));

  AggregateDescription description;
  // The output device is both the master and the only subdevice, with the tap alongside it. Each
  // build gets a fresh UID.
  description.master_uid = *output_uid;
  description.uid = new_uuid_text();
  description.subdevice_uids = {*output_uid};
  description.tap_uids = {*tap_uid};
  stack->description_ = description;
  auto device = platform->create_aggregate_device(description);
  if (!device) return tl::make_unexpected(step_error(device.error(), "Failed to create aggregate tap device: {}"));
  // The device is recorded before it has an IO procedure and before it is started, so release
  // destroys it without trying to stop it.
  stack->device_ = TapStack::Device{*device, std::nullopt, false};
  stack->device_id = *device;
  stack->output_device = *output;

  std::uint32_t rate = 0;
  // The range check comes before the cast: a negative value, NaN, or a value of 2^32 or more is
  // rejected. A rejected value, an error or a 0 falls back to 48000. For example, 44100.7 becomes
  // 44100.
  if (auto nominal = platform->nominal_sample_rate(*device); nominal && *nominal >= 0 && *nominal < 4294967296.0)
    rate = static_cast<std::uint32_t>(*nominal);
  if (rate == 0) rate = kFallbackSampleRate;
  stack->sample_rate = std::make_shared<std::atomic<std::uint32_t>>(rate);
  stack->callbacks = std::make_shared<std::atomic<std::uint64_t>>(0);
  stack->frames = std::make_shared<std::atomic<std::uint64_t>>(0);

  // The context holds the stack's own atomics. Its place_next starts true, so the first chunk of
  // every stack is marked as a stream start.
  stack->ctx_ = std::make_unique<TapCtx>(TapCtx{sender, stack->sample_rate, stack->callbacks, stack->frames});
  stack->place_next = stack->ctx_->place_next;
  auto proc = platform->create_io_proc(*device, &tap_ioproc, stack->ctx_.get());
  if (!proc) return tl::make_unexpected(step_error(proc.error(), "Failed to create tap IO proc: {}"));
  stack->device_->io_proc = *proc;
  auto started = platform->start_device(*device, *proc);
  if (!started) return tl::make_unexpected(step_error(started.error(), "Failed to start tap aggregate device: {}"));
  // `started` is set only after a successful start, so release never stops a device that never
  // ran.
  stack->device_->started = true;
  return stack;
}

namespace {

class RealClock final : public SupervisorClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<SupervisorClock> real_clock() {
  // One clock instance serves the whole process.
  static auto clock = std::make_shared<RealClock>();
  return clock;
}

// An unset variable (null) counts as off.
bool env_flag_on(const char* value) { return value && std::string_view(value) == "1"; }

bool force_stall_once_flag() {
  static const bool on = env_flag_on(std::getenv("QUILLVANE_TAP_FORCE_STALL_ONCE"));
  return on;
}

bool log_running_state_flag() {
  static const bool on = env_flag_on(std::getenv("QUILLVANE_TAP_LOG_RUNNING_STATE"));
  return on;
}

namespace force_stall_once_requested {
// This flag is process-wide, so with the default environment the forced stall fires at most once
// per process, across all supervisors.
std::atomic<bool> CONSUMED{false};
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Poll period, stall threshold with audio playing, limit for an unreadable running state,
// rate-limit window and count, and how far the padding stays behind the clock.
constexpr milliseconds kPoll{200};
constexpr seconds kStallAfter{6};
constexpr seconds kUnresolvedAfter{5};
constexpr seconds kRateWindow{60};
constexpr std::size_t kRateLimit = 5;
constexpr milliseconds kPadLag{300};

long long whole_seconds(Clock::duration d) { return std::chrono::duration_cast<seconds>(d).count(); }

const char* running_text(const std::optional<bool>& running) {
  if (!running) return "None";
  return *running ? "Some(true)" : "Some(false)";
}

// Owns the current stack. stack_ is null only between a teardown and the next successful build,
// which is why finish checks it.
class Supervisor {
 public:
  Supervisor(std::unique_ptr<TapStack> stack, audio::ChunkSender sender, std::shared_ptr<std::atomic<bool>> stop,
             std::shared_ptr<std::atomic<bool>> rebuild, SupervisorEnv env)
      : stack_(std::move(stack)),
        sender_(std::move(sender)),
        stop_(std::move(stop)),
        rebuild_(std::move(rebuild)),
        env_(std::move(env)) {
    // A caller-supplied log sink replaces the default speech log. Tests can use this to capture
    // the lines.
    if (!env_.log) env_.log = [](const std::string& line) { util::log_speech("{}", line); };
  }

  void run() {
    // The flag is not cleared here: it was made false with the stack this thread starts on, so a
    // request already raised came after that build (a rearm right after the start) and is served.
    log(fmt::format("system-audio tap (re)built at {} Hz", stack_->sample_rate->load()));
    for (;;) {
      arm();
      auto reason = poll_until_reason();
      if (!reason) return finish();
      // A suppressed rebuild goes back to arm(), which restarts the stall window on the existing
      // tap.
      if (!rate_limit_allows(*reason)) continue;
      // One entry is added per accepted reason, however many build attempts follow. For example,
      // five rebuilds within 60 s block a sixth until the oldest is more than 60 s old.
      rebuild_times_.push_back(now());
      log(fmt::format("system-audio tap {}; tearing down and rebuilding (a short gap in \"them\" audio is expected "
                      "while it reconnects)",
                      *reason));
      TapStack::teardown(std::move(stack_));
      if (!rebuild_with_backoff()) return finish();
    }
  }

 private:
  Clock::time_point now() { return env_.clock->now(); }
  void log(const std::string& line) { env_.log(line); }
  bool stopping() const { return stop_->load(); }

  void finish() {
    if (stack_) TapStack::teardown(std::move(stack_));
  }

  // The baselines are taken from the current stack, so they must be reset after every rebuild.
  void arm() {
    last_count_ = stack_->callbacks->load();
    window_start_ = now();
    unresolved_since_.reset();
    restart_clock_padding();
  }

  void restart_clock_padding() {
    pad_origin_ = now();
    pad_rate_ = stack_->sample_rate->load();
    pad_origin_frames_ = stack_->frames->load();
    padded_ = 0;
  }

  // While the tap delivers nothing and the output is silent (or cannot be read), "them" gets zeros
  // by the clock so it stays in step with "me". Padding never counts as a callback.
  void pad_by_clock() {
    const std::uint32_t rate = stack_->sample_rate->load();
    // When the rate changes, the origin restarts, so frames delivered at the old rate are never
    // measured against the new one.
    if (rate != pad_rate_) restart_clock_padding();
    // A little behind the clock, so that audio coming back finds its place still open.
    const double elapsed = std::chrono::duration<double>(now() - kPadLag - pad_origin_).count();
    if (elapsed <= 0.0) return;
    // Example at 48000 Hz, 1.3 s after the origin: elapsed is 1.0 s and expected is 48000. If
    // 12000 real frames arrived and 0 were padded, 36000 zeros are sent. At the next poll, 0.2 s
    // later, expected is 57600 and have is 48000, so 9600 more are sent.
    const auto expected = static_cast<std::uint64_t>(elapsed * rate);
    const std::uint64_t have = (stack_->frames->load() - pad_origin_frames_) + padded_;
    if (expected <= have) return;
    const std::uint64_t missing = expected - have;
    padded_ += missing;
    sender_.send(audio::AudioChunk{std::vector<float>(missing, 0.0f), rate});
    // Audio that comes back goes at its capture time, after this silence.
    stack_->place_next->store(true);
  }

  // Polls until a rebuild reason shows up; none when stop is seen.
  std::optional<std::string> poll_until_reason() {
    for (;;) {
      env_.clock->sleep_for(kPoll);
      if (stopping()) return std::nullopt;
      // The rate is refreshed on every poll. A read below 1 or at 2^32 and above keeps the
      // previous rate.
      if (auto rate = env_.platform->nominal_sample_rate(stack_->device_id)) {
        if (*rate >= 1.0 && *rate < 4294967296.0) stack_->sample_rate->store(static_cast<std::uint32_t>(*rate));
      }
      if (rebuild_->load()) return std::string("rebuild requested (e.g. system resume)");
      // The exchange marks the hook consumed, so only the first poll that sees it returns this
      // reason.
      if (env_.force_stall_once && !env_.force_stall_consumed->exchange(true))
        return std::string("forced stall (QUILLVANE_TAP_FORCE_STALL_ONCE debug hook)");

      // A failure to read the default output is not a reason in itself; only a different device id
      // is.
      auto output = env_.platform->default_output_device();
      if (output && *output != stack_->output_device) return std::string("default output changed");

      const std::uint64_t count = stack_->callbacks->load();
      const bool new_activity = count != last_count_;
      if (env_.log_running_state) {
        log(fmt::format(
            "tap-debug: activity={} has_new_activity={} output_device_is_running_somewhere={} "
            "elapsed_since_last_activity={:.1f}s",
            count, new_activity, running_text(running_state(output)),
            std::chrono::duration<double>(now() - window_start_).count()));
      }
      // Any new callback restarts the stall window. The running state is consulted only when no
      // callbacks arrived.
      if (new_activity) {
        last_count_ = count;
        window_start_ = now();
        continue;
      }
      // With audio playing, no callbacks for 6 whole seconds is a stall. whole_seconds truncates,
      // so 5.9 s counts as 5.
      auto running = running_state(output);
      if (running && *running) {
        unresolved_since_.reset();
        if (whole_seconds(now() - window_start_) >= kStallAfter.count())
          return std::string("stalled (no IOProc callbacks while audio is playing)");
      } else if (running) {
        // Silence restarts the window, so the stall count begins fresh when playback resumes.
        window_start_ = now();
        unresolved_since_.reset();
        pad_by_clock();
      } else {
        // An unreadable running state is padded like silence until it has lasted 5 whole seconds.
        // After that it is treated as a stall.
        if (!unresolved_since_) unresolved_since_ = now();
        if (whole_seconds(now() - *unresolved_since_) >= kUnresolvedAfter.count()) {
          log(fmt::format("system-audio tap: output_device_is_running_somewhere() has returned None for over {}s "
                          "(possible wedged HAL) \xE2\x80\x94 treating as a stall rather than silence",
                          kUnresolvedAfter.count()));
          return std::string("output device unresolvable for a sustained period (possible wedged HAL)");
        }
        window_start_ = now();
        pad_by_clock();
      }
    }
  }

  std::optional<bool> running_state(const PlatformResult<ObjectId>& output) {
    if (!output) return std::nullopt;
    auto running = env_.platform->device_is_running_somewhere(*output);
    if (!running) return std::nullopt;
    return *running;
  }

  bool rate_limit_allows(const std::string& reason) {
    const auto at = now();
    while (!rebuild_times_.empty() && at - rebuild_times_.front() > kRateWindow) rebuild_times_.pop_front();
    if (rebuild_times_.size() < kRateLimit) return true;
    log(fmt::format("system-audio tap {}, but suppressing the rebuild: already rebuilt {} times in the last {}s (rate "
                    "limit) \xE2\x80\x94 leaving the current tap in place and re-arming the stall window instead of "
                    "tearing it down again",
                    reason, kRateLimit, kRateWindow.count()));
    return false;
  }

  // Builds a new stack, backing off after failures; false when stop ends the attempts.
  bool rebuild_with_backoff() {
    // `failures` counts only within this call, so each reason starts its back-off again at 1 s.
    for (std::uint64_t failures = 0;;) {
      if (stopping()) return false;
      // Cleared before the attempt, not after it: a request raised while the stack is being built
      // may have come after the build looked at the device, so it gets a rebuild of its own.
      rebuild_->store(false);
      auto built = build_tap_stack(env_.platform, sender_);
      if (built) {
        stack_ = std::move(*built);
        log(fmt::format("system-audio tap (re)built at {} Hz", stack_->sample_rate->load()));
        return true;
      }
      ++failures;
      const std::uint64_t exponent = std::min<std::uint64_t>(failures - 1, 31);
      // The waits are 1, 2, 4, 8 and 16 s, then 30 s from then on. The exponent is capped at 31 so
      // the shift stays within 64 bits.
      const milliseconds wait{std::min<std::uint64_t>(std::uint64_t{1} << exponent, 30) * 1000};
      log(fmt::format("system-audio tap rebuild failed ({} consecutive), retrying in {}ms: {}", failures,
                      wait.count(), built.error().message));
      // The wait is slept in poll-sized slices, so a stop is seen within about 200 ms even during
      // a 30 s back-off.
      for (milliseconds left = wait; left.count() > 0; left -= kPoll) {
        if (stopping()) return false;
        env_.clock->sleep_for(std::min(left, kPoll));
      }
    }
  }

  std::unique_ptr<TapStack> stack_;
  audio::ChunkSender sender_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> rebuild_;
  SupervisorEnv env_;

  std::deque<Clock::time_point> rebuild_times_;
  std::uint64_t last_count_ = 0;
  Clock::time_point window_start_;
  std::optional<Clock::time_point> unresolved_since_;

  Clock::time_point pad_origin_;
  std::uint32_t pad_rate_ = 0;
  std::uint64_t pad_origin_frames_ = 0;
  std::uint64_t padded_ = 0;
};

}  // namespace

void run_tap_supervisor(std::unique_ptr<TapStack> stack, audio::ChunkSender sender,
                        std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> rebuild,
                        SupervisorEnv env) {
  // This blocks the calling thread until stop is seen. The last stack is torn down before it
  // returns.
  Supervisor(std::move(stack), std::move(sender), std::move(stop), std::move(rebuild), std::move(env)).run();
}

tl::expected<SystemAudioCaptureHandle, SystemAudioError> start_capture_on(audio::ChunkSender sender,
                                                                          SupervisorEnv env) {
  // The support check comes before any server object is created.
  if (!env.platform->supports_process_taps()) return tl::make_unexpected(unavailable(kGateMessage));
  // The first stack is built on the caller's thread, so its failure, including PermissionDenied,
  // goes back to the caller.
  auto stack = build_tap_stack(env.platform, sender);
  if (!stack) return tl::make_unexpected(stack.error());
  SystemAudioCaptureHandle handle;
  handle.stop_flag = std::make_shared<std::atomic<bool>>(false);
  // Both flags start false, matching the comment in run about the first stack.
  handle.rebuild = std::make_shared<std::atomic<bool>>(false);
  // The stack sits in a shared holder that the thread body moves out of. If the spawn fails, the
  // holder still owns the stack, and it is torn down here.
  auto shared_stack = std::make_shared<std::unique_ptr<TapStack>>(std::move(*stack));
  auto thread = util::spawn_thread(
      "speech-meeting-tap-supervisor",
      util::share_body([shared_stack, sender = std::move(sender), stop = handle.stop_flag, rebuild = handle.rebuild,
                        env]() mutable {
        run_tap_supervisor(std::move(*shared_stack), std::move(sender), stop, rebuild, std::move(env));
      }));
  if (!thread) {
    TapStack::teardown(std::move(*shared_stack));
    return tl::make_unexpected(unavailable(fmt::format("Failed to spawn tap supervisor thread: {}", thread.error())));
  }
  handle.thread = std::move(*thread);
  return handle;
}

// Creates a tap and destroys it at once. Any failure to create the tap returns 1, not only an
// access refusal.
std::uint8_t prime_permission_on(TapPlatform& platform) {
  if (!platform.supports_process_taps()) return 2;
  auto tap = platform.create_process_tap();
  if (!tap) return 1;
  platform.destroy_process_tap(*tap);
  return 0;
}

}  // namespace voxmere::system_audio
