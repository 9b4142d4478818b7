// The input facility on libpulse (PulseAudio, or PipeWire's pulse server). A device is a source that
// is not a sink's monitor; its name is the source's description. Each stream runs on a threaded main
// loop of its own, is torn down from outside that loop's thread, and never moves to another source:
// a source that goes away fails the stream and reaches the error callback.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "audio/input_facility.h"
#include "audio/pulse_client.h"
#include "audio/pulse_timing.h"

namespace voxmere::audio::facility {
namespace {

// Names the client both in the stream's application property and in the short-lived connections
// the host opens to list sources.
constexpr const char* kClientName = "voxmere";
// 20 ms per fragment; at 48000 Hz stereo float that is 960 frames × 2 channels × 4 bytes = 7680
// bytes per fragsize.
constexpr pa_usec_t kFragmentUsec = 20000;

// Owns a threaded main loop, its context and one record stream; open brings them up in order and
// play uncorks. The loop thread's callbacks set the flags under mutex_ and wake cv_, which is what
// wait_for blocks on.
class PulseStream : public InputStream {
 public:
  PulseStream(DataCallback on_data, ErrorCallback on_error) : on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  // A stream whose open never got a loop owns nothing. Callbacks are unhooked before disconnecting
  // so no read or state callback reaches this object once it is gone, and the loop is unlocked
  // before pa_threaded_mainloop_stop, which must not be called with the lock held.
  ~PulseStream() override {
    if (!loop_) return;
    // Locked only when the loop thread runs; before that no other thread touches these objects.
    if (started_) pa_threaded_mainloop_lock(loop_);
    capture_clock_.cancel();
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (started_) {
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  // Order matters: connect the context, start the loop thread, wait for the context to be ready,
  // then create and connect the stream. Any early return leaves the partial setup to the
  // destructor.
  FacilityResult<void> open(const std::string& source, const InputConfig& config) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return tl::make_unexpected(std::string("cannot create a main loop"));
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kClientName);
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), kClientName, props);
    pa_proplist_free(props);
    if (!context_) return tl::make_unexpected(std::string("cannot create a context"));
    pa_context_set_state_callback(context_, &PulseStream::on_context_state, this);
    // NOAUTOSPAWN: no server is started if none is running; the connect then fails here or through
    // the state callback.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return tl::make_unexpected(std::string(pa_strerror(pa_context_errno(context_))));
    if (pa_threaded_mainloop_start(loop_) < 0) return tl::make_unexpected(std::string("cannot start a main loop"));
    // Tells the destructor the loop thread exists and must be locked and stopped.
    started_ = true;
    if (auto waited = wait_for([&] { return context_ready_; }); !waited) return tl::make_unexpected(waited.error());

    // The stream always asks for 32-bit float whatever the source holds. pa_sample_spec_valid
    // turns away a zero rate or zero channel count.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec)) return tl::make_unexpected(std::string(pa_strerror(PA_ERR_INVALID)));
    pa_channel_map map;
    // With no default map for that channel count, a null map lets the server choose.
    const pa_channel_map* map_ptr = pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) ? &map : nullptr;
    pa_buffer_attr attr;
    // -1 leaves each field to the server; only fragsize matters for a record stream, and with
    // ADJUST_LATENCY it sets how much the server gathers before delivering.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    {
      // The loop thread already runs, so creating the stream and hooking its callbacks must hold
      // the loop lock.
      pa_threaded_mainloop_lock(loop_);
      stream_ = pa_stream_new(context_, "Microphone", &spec, map_ptr);
      int rc = -1;
      if (stream_) {
        pa_stream_set_state_callback(stream_, &PulseStream::on_stream_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        // Timing kept up to date and interpolated, so each fragment's capture time can be read; a
        // stream that needs no capture times is spared the updates.
        capture_times_ = config.capture_times;
        // START_CORKED keeps data back until play; DONT_MOVE makes a vanished source fail the
        // stream instead of following it elsewhere.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                    PA_STREAM_DONT_MOVE | (capture_times_ ? pulse::kTimingFlags : 0));
        rc = pa_stream_connect_record(stream_, source.c_str(), &attr, flags);
      }
      // The error text is read while the lock is still held, before the loop thread can change the
      // context's error.
      std::string text = rc < 0 ? pa_strerror(pa_context_errno(context_)) : "";
      pa_threaded_mainloop_unlock(loop_);
      if (rc < 0) return tl::make_unexpected(text);
    }
    // Succeeds once on_stream_state reports READY; a failure or timeout gives the server's text.
    return wait_for([&] { return stream_ready_; });
  }

  FacilityResult<void> play() override {
    // Raised before uncorking so the first fragments after uncorking reach on_data_; lowered again
    // if the uncork cannot be sent.
    playing_ = true;
    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = stream_ ? pa_stream_cork(stream_, 0, &PulseStream::on_uncorked, this) : nullptr;
    std::string text = op ? "" : pa_strerror(pa_context_errno(context_));
    pa_threaded_mainloop_unlock(loop_);
    if (!op) {
      playing_ = false;
      return tl::make_unexpected(text);
    }
    auto waited = wait_for([&] { return uncorked_; });
    pa_threaded_mainloop_lock(loop_);
    // On timeout or failure the pending operation is cancelled, so on_uncorked cannot fire later.
    if (!waited) pa_operation_cancel(op);
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop_);
    return waited;
  }

 private:
  // Waits (bounded) until `reached` holds or the connection fails; the error is the server's text.
  template <typename Pred>
  FacilityResult<void> wait_for(Pred reached) {
    std::unique_lock lock(mutex_);
    // failed_ also ends the wait early, and is checked first, so a failure wins over a state that
    // was reached.
    bool settled = cv_.wait_for(lock, pulse::kServerWait, [&] { return reached() || failed_; });
    if (failed_) return tl::make_unexpected(error_);
    if (!settled) return tl::make_unexpected(std::string(pa_strerror(PA_ERR_TIMEOUT)));
    return {};
  }

  // Called on the loop thread.
  void fail(int error) {
    std::string text = pa_strerror(error);
    bool report;
    {
      std::lock_guard lock(mutex_);
      report = !failed_ && stream_ready_;
      failed_ = true;
      error_ = text;
    }
    cv_.notify_all();
    if (report && on_error_) on_error_(text);
  }

  static void on_context_state(pa_context* context, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY: {
        { std::lock_guard lock(self->mutex_); self->context_ready_ = true; }
        self->cv_.notify_all();
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        // An error code of PA_OK still counts as a failure, reported as a terminated connection.
        self->fail(pa_context_errno(context) != PA_OK ? pa_context_errno(context) : PA_ERR_CONNECTIONTERMINATED);
        break;
      default:
        break;
    }
  }

  static void on_stream_state(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    switch (pa_stream_get_state(stream)) {
      case PA_STREAM_READY: {
        { std::lock_guard lock(self->mutex_); self->stream_ready_ = true; }
        self->cv_.notify_all();
        break;
      }
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED: {
        int error = pa_context_errno(pa_stream_get_context(stream));
        // With no error code on the context the failure is reported as killed.
        self->fail(error != PA_OK ? error : PA_ERR_KILLED);
        break;
      }
      default:
        break;
    }
  }

  // The success flag is ignored: a refused uncork still ends play's wait as done.
  static void on_uncorked(pa_stream*, int, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    { std::lock_guard lock(self->mutex_); self->uncorked_ = true; }
    self->cv_.notify_all();
  }

  // Drains every readable fragment in one call. Each buffer counts floats, not frames: 7680 bytes
  // give 1920 values, 960 stereo frames.
  static void on_read(pa_stream* stream, std::size_t, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    // The first audio waits for a timing that can place it (StreamCaptureClock); read on later.
    if (self->capture_times_ && self->capture_clock_.hold_for_first_timing(stream, &PulseStream::on_read, self)) return;
    while (pa_stream_readable_size(stream) > 0) {
      // Asked before the peek: the read position is then this fragment's first frame.
      const auto captured = self->capture_times_ ? self->capture_clock_.read_position_captured_at(stream)
                                                 : std::optional<pulse::CaptureTime>();
      const void* data = nullptr;
      std::size_t bytes = 0;
      // No data at all gives zero bytes, and then nothing is dropped.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
      // Fragments that come before play are still dropped, just not delivered.
      if (self->playing_.load(std::memory_order_relaxed) && self->on_data_) {
        if (data) {
          self->on_data_(SampleBuffer{SampleFormat::F32, data, bytes / sizeof(float), captured});
        } else {
          // A hole: audio the server lost. It stays on the timeline as silence.
          self->hole_.assign(bytes / sizeof(float), 0.0f);
          // hole_ is reused across holes and lives only until on_data_ returns.
          self->on_data_(SampleBuffer{SampleFormat::F32, self->hole_.data(), self->hole_.size(), captured});
        }
      }
      // Runs for every peeked fragment, delivered or not, so the read position moves on.
      pa_stream_drop(stream);
    }
  }

  DataCallback on_data_;
  ErrorCallback on_error_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool started_ = false;
  bool capture_times_ = true;  // set before the stream connects
  std::atomic<bool> playing_{false};
  std::vector<float> hole_;  // silence standing in for a hole, on the loop thread only
  pulse::StreamCaptureClock capture_clock_;  // on the loop thread only

  std::mutex mutex_;
  std::condition_variable cv_;
  bool context_ready_ = false;
  bool stream_ready_ = false;
  bool uncorked_ = false;
  bool failed_ = false;
  std::string error_;
};

class PulseDevice : public Device {
 public:
  // The source entry is held by value; streams connect by its name, while name() reports its
  // description.
  explicit PulseDevice(pulse::SourceEntry source) : source_(std::move(source)) {}
  bool supports_input() const override { return true; }
  FacilityResult<std::string> name() const override { return source_.description; }
  FacilityResult<InputConfig> default_input_config() const override {
    if (source_.rate == 0 || source_.channels == 0)
      return tl::make_unexpected(std::string(pa_strerror(PA_ERR_INVALID)));
    // The server converts to 32-bit float for us, whatever the source's own format.
    return InputConfig{source_.channels, source_.rate, SampleFormat::F32, {source_.rate / 100, source_.rate / 50}};
  }
  FacilityResult<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, DataCallback on_data,
                                                                  ErrorCallback on_error) const override {
    // Refused because every stream on this facility is opened as float32.
    if (config.format != SampleFormat::F32)
      return tl::make_unexpected(std::string("only F32 streams are built on this facility"));
    auto stream = std::make_unique<PulseStream>(std::move(on_data), std::move(on_error));
    auto opened = stream->open(source_.name, config);
    // On failure the unique_ptr destroys the half-open stream, whose destructor releases what open
    // made.
    if (!opened) return tl::make_unexpected(opened.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  pulse::SourceEntry source_;
};

class PulseHost : public Host {
 public:
  // Opens a fresh connection for each listing; sink monitors are left out.
  FacilityResult<std::vector<std::shared_ptr<Device>>> devices() override {
    auto connection = pulse::Connection::open(kClientName);
    if (!connection) return tl::make_unexpected(connection.error());
    auto sources = (*connection)->sources();
    if (!sources) return tl::make_unexpected(sources.error());
    std::vector<std::shared_ptr<Device>> out;
    for (auto& source : *sources) {
      if (!source.monitor) out.push_back(std::make_shared<PulseDevice>(std::move(source)));
    }
    return out;
  }

  // Any failure, an empty default name, or a default that is a monitor gives null rather than an
  // error.
  std::shared_ptr<Device> default_input_device() override {
    auto connection = pulse::Connection::open(kClientName);
    if (!connection) return nullptr;
    auto name = (*connection)->default_source_name();
    if (!name || name->empty()) return nullptr;
    auto sources = (*connection)->sources();
    if (!sources) return nullptr;
    for (auto& source : *sources) {
      if (source.name == *name) return source.monitor ? nullptr : std::make_shared<PulseDevice>(std::move(source));
    }
    return nullptr;
  }
};

}  // namespace

// The platform host default_host builds when no test host is installed.
std::shared_ptr<Host> make_pulse_host() { return std::make_shared<PulseHost>(); }

}  // namespace voxmere::audio::facility
