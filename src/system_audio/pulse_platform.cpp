/*
 * Implements TapPlatform over a PulseAudio server: a process tap is a record stream, and its
 * aggregate device is that stream connected to an output sink's monitor source, whose fragments go
 * to the registered IO procedure. Each Connection owns a threaded main loop and a context; server
 * calls are issued under the loop lock and waited for at most kCallBound through a Waiter, being
 * cancelled on timeout. The expected order is default_output_device or device_uid (which cache the
 * sink and its monitor), create_process_tap, create_aggregate_device with that sink's name as
 * master, create_io_proc, then start_device; stop and destroy calls undo them. One mutex
 * serialises every public method.
 */
#include "system_audio/pulse_platform.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "audio/pulse_timing.h"

namespace voxmere::system_audio {
namespace {

using namespace std::chrono_literals;
// Bounds each wait on the server: connecting, each call and a stream settling.
constexpr std::chrono::milliseconds kCallBound = 1000ms;

PlatformStatus status_of(int error) {
  // Only PA_ERR_ACCESS marks a failure as access denied, which supports_process_taps still counts
  // as supported.
  return PlatformStatus{error, pa_strerror(error), error == PA_ERR_ACCESS};
}
PlatformStatus timeout_status() { return PlatformStatus{PA_ERR_TIMEOUT, pa_strerror(PA_ERR_TIMEOUT), false}; }

// Completion of one server call, signalled from the main loop thread.
template <typename T>
struct Waiter {
  // The callback writes value before finish() takes this mutex, so a reader that saw done under it
  // also sees value; ok is false when the server reported failure.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  T value{};
  void finish(bool success) {
    {
      std::lock_guard lock(mutex);
      done = true;
      ok = success;
    }
    cv.notify_all();
  }
};

class LoopLock {
 public:
  // Callbacks run on the loop thread with this lock held, so whatever they touch is read or
  // changed under it.
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One client connection with its own main loop thread. Destroying it disconnects and stops the
// loop; no callback of it runs afterwards.
class Connection {
 public:
  // Gives a context that reached the ready state within kCallBound; on any failure the partly
  // built Connection goes with the shared pointer, and its destructor undoes only the steps that
  // were taken.
  static tl::expected<std::shared_ptr<Connection>, PlatformStatus> open() {
    auto connection = std::shared_ptr<Connection>(new Connection());
    Connection& c = *connection;
    c.loop_ = pa_threaded_mainloop_new();
    if (!c.loop_) return tl::make_unexpected(status_of(PA_ERR_INTERNAL));
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "voxmere");
    c.context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c.loop_), "voxmere", props);
    pa_proplist_free(props);
    if (!c.context_) return tl::make_unexpected(status_of(PA_ERR_INTERNAL));
    // Registered before the loop thread starts, so the first state change cannot be missed.
    pa_context_set_state_callback(c.context_, &Connection::on_state, &c);
    if (pa_context_connect(c.context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return tl::make_unexpected(status_of(pa_context_errno(c.context_)));
    if (pa_threaded_mainloop_start(c.loop_) < 0) return tl::make_unexpected(status_of(PA_ERR_INTERNAL));
    c.started_ = true;
    std::unique_lock lock(c.mutex_);
    // Waits for on_state to settle the context; one still connecting after kCallBound fails with
    // the timeout status.
    if (!c.cv_.wait_for(lock, kCallBound, [&] { return c.settled_; })) return tl::make_unexpected(timeout_status());
    if (c.error_ != 0) return tl::make_unexpected(status_of(c.error_));
    return connection;
  }

  ~Connection() {
    if (context_) {
      // Locked only while the loop thread runs; the state callback is cleared first, so no state
      // change during the disconnect reaches this object.
      if (started_) pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      if (started_) pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_) {
      // Stopped after the loop lock is released, since stopping waits for the loop thread to end.
      if (started_) pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
    }
  }

  bool ready() {
    LoopLock lock(loop_);
    // The context's state changes on the loop thread, so it is read under the loop lock.
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Issues a call under the loop lock and waits for its callback at most kCallBound; a call that
  // does not finish in time is cancelled, so its callback never runs later.
  template <typename T>
  bool call(const std::function<pa_operation*(pa_context*, Waiter<T>*)>& issue, Waiter<T>& waiter) {
    pa_operation* op;
    {
      LoopLock lock(loop_);
      op = issue(context_, &waiter);
    }
    // A call the context refused to issue gives false with the waiter untouched.
    if (!op) return false;
    bool finished;
    {
      // The wait holds only the waiter's mutex, not the loop lock, so the loop thread can run the
      // callback meanwhile.
      std::unique_lock lock(waiter.mutex);
      finished = waiter.cv.wait_for(lock, kCallBound, [&] { return waiter.done; });
    }
    LoopLock lock(loop_);
    // Under the loop lock the callback is not running, and cancelling keeps it from running later;
    // it may still have run between the timeout and this lock, so the result is read again from
    // the waiter.
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
    std::lock_guard done_lock(waiter.mutex);
    return waiter.done && waiter.ok;
  }

 private:
  Connection() = default;

  static void on_state(pa_context* context, void* userdata) {
    auto* c = static_cast<Connection*>(userdata);
    const auto state = pa_context_get_state(context);
    // Only the first of READY, FAILED or TERMINATED settles the connection; intermediate states
    // and later changes are ignored.
    if (state != PA_CONTEXT_READY && state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED) return;
    {
      std::lock_guard lock(c->mutex_);
      if (c->settled_) return;
      c->settled_ = true;
      if (state != PA_CONTEXT_READY) {
        c->error_ = pa_context_errno(context);
        // A failure without an error code is reported as a terminated connection.
        if (c->error_ == 0) c->error_ = PA_ERR_CONNECTIONTERMINATED;
      }
    }
    c->cv_.notify_all();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool settled_ = false;
  int error_ = 0;
};

// An output sink as last read: its monitor source is what a tap records, and its rate sets the
// rate of the next tap.
struct SinkInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string monitor;
  pa_sink_state_t state = PA_SINK_INVALID_STATE;
  std::uint32_t rate = 0;
};

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* waiter = static_cast<Waiter<SinkInfo>*>(userdata);
  // The callback runs once per sink with eol 0, then once more with eol positive at the end or
  // negative on error; success needs a named sink to have been seen, and a later sink would
  // replace an earlier one.
  if (eol < 0) return waiter->finish(false);
  if (eol > 0) return waiter->finish(!waiter->value.name.empty());
  if (info)
    waiter->value = SinkInfo{info->index, info->name ? info->name : "",
                             info->monitor_source_name ? info->monitor_source_name : "", info->state,
                             info->sample_spec.rate};
}

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* waiter = static_cast<Waiter<std::string>*>(userdata);
  if (info && info->default_sink_name) waiter->value = info->default_sink_name;
  // A null info counts as failure; an answer without a default sink succeeds with an empty name,
  // which the caller rejects.
  waiter->finish(info != nullptr);
}

void on_success(pa_stream*, int success, void* userdata) {
  static_cast<Waiter<int>*>(userdata)->finish(success != 0);
}

// What the read callback needs; lives until the stream's callbacks are cleared under the loop lock.
struct StreamSlot {
  // Set by create_io_proc under the loop lock and read by on_read on the loop thread, so the pair
  // is never seen half set.
  IoProc proc = nullptr;
  void* client_data = nullptr;
  std::mutex mutex;
  std::condition_variable state_cv;
  // Counts state changes, so wait_stream_settled can tell a change came after its last look even
  // when the notification fired before it began waiting.
  std::uint64_t state_changes = 0;
  std::vector<unsigned char> hole;  // silence standing in for a hole, on the loop thread only
  audio::pulse::StreamCaptureClock capture_clock;  // on the loop thread only
};

void on_read(pa_stream* stream, std::size_t, void* userdata) {
  auto* slot = static_cast<StreamSlot*>(userdata);
  // The first audio waits for a timing that can place it (StreamCaptureClock); read on later.
  if (slot->capture_clock.hold_for_first_timing(stream, on_read, slot)) return;
  // Drains every fragment now readable: each is peeked, handed on and dropped, until the peek
  // fails or reports no bytes.
  for (;;) {
    // Asked before the peek: the read position is then this fragment's first frame.
    const auto captured = slot->capture_clock.read_position_captured_at(stream);
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    if (slot->proc) {
      const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
      if (!data) {
        // A hole: audio the server lost. It stays on the timeline as silence.
        slot->hole.assign(bytes, 0);
        data = slot->hole.data();
      }
      // Channels default to 2 when the spec is unavailable, matching the stereo spec requested in
      // create_process_tap.
      TapBuffer buffer{data, static_cast<std::uint32_t>(bytes), spec ? spec->channels : 2u, captured};
      slot->proc(slot->client_data, std::span<const TapBuffer>(&buffer, 1));
    }
    // Dropped even without an IO procedure, so the next peek reaches the next fragment.
    pa_stream_drop(stream);
  }
}

void on_stream_state(pa_stream*, void* userdata) {
  auto* slot = static_cast<StreamSlot*>(userdata);
  {
    std::lock_guard lock(slot->mutex);
    ++slot->state_changes;
  }
  slot->state_cv.notify_all();
}

class PulsePlatform final : public TapPlatform {
 public:
  ~PulsePlatform() override {
    // Each tap's stream is released and unreferenced under its own connection's loop lock before
    // the taps, and their holds on connections, go.
    std::lock_guard lock(mutex_);
    for (auto& [id, tap] : taps_) release_stream(tap, true);
    taps_.clear();
    connection_.reset();
  }

  bool supports_process_taps() override {
    std::lock_guard lock(mutex_);
    auto connected = ensure_connected();
    // A server that refused access still counts as supporting taps, since the failure is one of
    // permission.
    return connected || connected.error().access_denied;
  }

  PlatformResult<ObjectId> default_output_device() override {
    std::lock_guard lock(mutex_);
    auto connected = ensure_connected();
    if (!connected) return tl::make_unexpected(connected.error());
    Waiter<std::string> server;
    // Two calls in turn: the server info names the default sink, then that sink's info by name
    // gives its index, monitor and rate.
    if (!connection_->call<std::string>(
            [](pa_context* c, Waiter<std::string>* w) { return pa_context_get_server_info(c, on_server_info, w); },
            server))
      return tl::make_unexpected(failure());
    if (server.value.empty()) return tl::make_unexpected(PlatformStatus{PA_ERR_NOENTITY, "no default sink", false});
    Waiter<SinkInfo> sink;
    const std::string name = server.value;
    if (!connection_->call<SinkInfo>(
            [&](pa_context* c, Waiter<SinkInfo>* w) {
              return pa_context_get_sink_info_by_name(c, name.c_str(), on_sink_info, w);
            },
            sink))
      return tl::make_unexpected(failure());
    // Cached under its name, so create_aggregate_device can find the monitor when given this name
    // as master uid; the rate is kept for the next create_process_tap.
    sink_names_[name] = sink.value;
    output_rate_ = sink.value.rate;
    return sink.value.index;
  }

  PlatformResult<std::string> device_uid(ObjectId device) override {
    std::lock_guard lock(mutex_);
    auto sink = sink_info(device);
    if (!sink) return tl::make_unexpected(sink.error());
    // A sink's uid is its name; caching it lets that name serve as an aggregate's master uid.
    sink_names_[sink->name] = *sink;
    return sink->name;
  }

  PlatformResult<ObjectId> create_process_tap() override {
    std::lock_guard lock(mutex_);
    auto connected = ensure_connected();
    if (!connected) return tl::make_unexpected(connected.error());
    // At the output's own rate, so the server neither resamples nor switches the sink's rate for us.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, output_rate_ ? output_rate_ : 48000u, 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    Tap tap;
    // The tap holds its own share of the connection, so a later reconnection leaves this stream's
    // loop running until the tap is destroyed.
    tap.connection = connection_;
    tap.slot = std::make_unique<StreamSlot>();
    {
      LoopLock loop(connection_->loop());
      // Only created here; create_aggregate_device connects it to a monitor.
      tap.stream = pa_stream_new(connection_->context(), kTapDeviceName, &spec, &map);
      if (!tap.stream) return tl::make_unexpected(status_of(pa_context_errno(connection_->context())));
      pa_stream_set_state_callback(tap.stream, on_stream_state, tap.slot.get());
    }
    // Taps and aggregate devices draw ids from the one counter, so an id never names both.
    const ObjectId id = next_id_++;
    taps_.emplace(id, std::move(tap));
    return id;
  }

  void destroy_process_tap(ObjectId id) override {
    std::unique_lock lock(mutex_);
    auto it = taps_.find(id);
    if (it == taps_.end()) return;
    release_stream(it->second, true);
    // Moved out so that its destruction runs at the end of the function, after mutex_ is released
    // below.
    Tap gone = std::move(it->second);
    taps_.erase(it);
    lock.unlock();  // the last hold on an old connection stops its loop here
  }

  PlatformResult<std::string> tap_uid(ObjectId id) override {
    std::lock_guard lock(mutex_);
    if (!taps_.count(id)) return tl::make_unexpected(PlatformStatus{PA_ERR_NOENTITY, "no such tap", false});
    // For id 0x40000000 this is kTapDeviceName followed by ":1073741824"; tap_by_uid matches the
    // same form.
    return fmt::format("{}:{}", kTapDeviceName, id);
  }

  PlatformResult<ObjectId> create_aggregate_device(const AggregateDescription& description) override {
    std::lock_guard lock(mutex_);
    // One tap per aggregate: the tap's stream is the device.
    if (description.tap_uids.size() != 1)
      return tl::make_unexpected(PlatformStatus{PA_ERR_INVALID, "one tap expected", false});
    Tap* tap = tap_by_uid(description.tap_uids.front());
    if (!tap) return tl::make_unexpected(PlatformStatus{PA_ERR_NOENTITY, "no such tap", false});
    // master_uid must be a sink name cached by default_output_device or device_uid on the current
    // connection, since a reconnection clears the cache.
    auto sink = sink_names_.find(description.master_uid);
    if (sink == sink_names_.end() || sink->second.monitor.empty())
      return tl::make_unexpected(PlatformStatus{PA_ERR_NOENTITY, "no monitor for the output device", false});
    // 10 ms fragments keep the latency low.
    std::uint32_t fragment = 3840;
    {
      LoopLock loop(tap->connection->loop());
      // The default 3840 is 10 ms at the requested spec: 480 frames at 48000 Hz times 8 bytes per
      // float32 stereo frame; the stream's actual spec replaces it.
      if (const pa_sample_spec* spec = pa_stream_get_sample_spec(tap->stream))
        fragment = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, spec));
    }
    // Every field but the fragment size is left to the server with -1.
    pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                        static_cast<std::uint32_t>(-1), fragment};
    // Timing kept up to date and interpolated, so each fragment's capture time can be read.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_ADJUST_LATENCY | audio::pulse::kTimingFlags);
    {
      LoopLock loop(tap->connection->loop());
      // Started corked, so no audio flows until start_device uncorks the stream; DONT_MOVE keeps
      // it on this monitor.
      if (pa_stream_connect_record(tap->stream, sink->second.monitor.c_str(), &attr, flags) < 0)
        return tl::make_unexpected(status_of(pa_context_errno(tap->connection->context())));
    }
    // Marked connected before settling, so release_stream disconnects it even when settling fails.
    tap->connected = true;
    auto state = wait_stream_settled(*tap);
    if (state != PA_STREAM_READY) {
      // Still creating after kCallBound is a timeout; a failed or terminated stream reports the
      // context's error.
      if (state == PA_STREAM_CREATING) return tl::make_unexpected(timeout_status());
      LoopLock loop(tap->connection->loop());
      return tl::make_unexpected(status_of(pa_context_errno(tap->connection->context())));
    }
    const ObjectId device = next_id_++;
    tap->aggregate = device;
    return device;
  }

  void destroy_aggregate_device(ObjectId device) override {
    std::lock_guard lock(mutex_);
    if (Tap* tap = tap_by_aggregate(device)) {
      // The stream is disconnected but kept until destroy_process_tap unreferences it; the tap no
      // longer answers to this device id.
      release_stream(*tap, false);
      tap->aggregate = 0;
    }
  }

  PlatformResult<double> nominal_sample_rate(ObjectId device) override {
    std::lock_guard lock(mutex_);
    Tap* tap = tap_by_aggregate(device);
    if (!tap || !tap->stream) return tl::make_unexpected(PlatformStatus{PA_ERR_NOENTITY, "no such device", false});
    LoopLock loop(tap->connection->loop());
    // The rate is read only from a ready stream, that is after create_aggregate_device succeeded.
    if (pa_stream_get_state(tap->stream) != PA_STREAM_READY)
      return tl::make_unexpected(PlatformStatus{PA_ERR_BADSTATE, pa_strerror(PA_ERR_BADSTATE), false});
    const pa_sample_spec* spec = pa_stream_get_sample_spec(tap->stream);
    if (!spec) return tl::make_unexpected(PlatformStatus{PA_ERR_BADSTATE, pa_strerror(PA_ERR_BADSTATE), false});
    return static_cast<double>(spec->rate);
  }

  PlatformResult<ObjectId> create_io_proc(ObjectId device, IoProc proc, void* client_data) override {
    std::lock_guard lock(mutex_);
    Tap* tap = tap_by_aggregate(device);
    if (!tap || !tap->stream) return tl::make_unexpected(PlatformStatus{PA_ERR_NOENTITY, "no such device", false});
    LoopLock loop(tap->connection->loop());
    tap->slot->proc = proc;
    tap->slot->client_data = client_data;
    pa_stream_set_read_callback(tap->stream, on_read, tap->slot.get());
    // A fixed id; start_device and stop_device ignore it.
    return ObjectId{1};
  }

  PlatformResult<void> start_device(ObjectId device, ObjectId) override {
    std::lock_guard lock(mutex_);
    Tap* tap = tap_by_aggregate(device);
    if (!tap || !tap->stream) return tl::make_unexpected(PlatformStatus{PA_ERR_NOENTITY, "no such device", false});
    pa_stream* stream = tap->stream;
    Waiter<int> uncorked;
    if (!tap->connection->call<int>(
            [stream](pa_context*, Waiter<int>* w) { return pa_stream_cork(stream, 0, on_success, w); }, uncorked)) {
      LoopLock loop(tap->connection->loop());
      int error = pa_context_errno(tap->connection->context());
      // done means the server answered with failure, giving the context's error (or PA_ERR_UNKNOWN
      // without one); not done means no answer in time or the cork not issued, both reported as a
      // timeout.
      return tl::make_unexpected(uncorked.done ? status_of(error ? error : PA_ERR_UNKNOWN) : timeout_status());
    }
    return {};
  }

  PlatformResult<void> stop_device(ObjectId device, ObjectId) override {
    std::lock_guard lock(mutex_);
    // Stopping disconnects the stream and succeeds even for an unknown device.
    if (Tap* tap = tap_by_aggregate(device)) release_stream(*tap, false);
    return {};
  }

  PlatformResult<bool> device_is_running_somewhere(ObjectId device) override {
    std::lock_guard lock(mutex_);
    auto sink = sink_info(device);
    if (!sink) return tl::make_unexpected(sink.error());
    // Only a running sink counts; any other state gives false.
    return sink->state == PA_SINK_RUNNING;
  }

 private:
  struct Tap {
    std::shared_ptr<Connection> connection;
    pa_stream* stream = nullptr;
    std::unique_ptr<StreamSlot> slot;
    bool connected = false;
    ObjectId aggregate = 0;
  };

  // The current connection, made anew when there is none or it broke.
  PlatformResult<void> ensure_connected() {
    // A connection that dropped is replaced; taps keep their old one through their own shared
    // pointer.
    if (connection_ && connection_->ready()) return {};
    auto opened = Connection::open();
    if (!opened) {
      connection_.reset();
      return tl::make_unexpected(opened.error());
    }
    connection_ = std::move(*opened);
    // Cached sinks were read on the old connection and are dropped with it.
    sink_names_.clear();
    return {};
  }

  PlatformStatus failure() {
    if (!connection_) return status_of(PA_ERR_CONNECTIONTERMINATED);
    LoopLock loop(connection_->loop());
    int error = pa_context_errno(connection_->context());
    // A lost context gives its error (or terminated); a ready one with an error gives that, and a
    // ready one without any means the call ran out of time.
    if (pa_context_get_state(connection_->context()) != PA_CONTEXT_READY) return status_of(error ? error : PA_ERR_CONNECTIONTERMINATED);
    return error ? status_of(error) : timeout_status();
  }

  PlatformResult<SinkInfo> sink_info(ObjectId index) {
    // Unlike the public calls that need a connection, this does not reconnect: the connection must
    // be ready already.
    if (!connection_ || !connection_->ready()) return tl::make_unexpected(status_of(PA_ERR_CONNECTIONTERMINATED));
    Waiter<SinkInfo> sink;
    if (!connection_->call<SinkInfo>(
            [index](pa_context* c, Waiter<SinkInfo>* w) {
              return pa_context_get_sink_info_by_index(c, index, on_sink_info, w);
            },
            sink))
      return tl::make_unexpected(failure());
    return sink.value;
  }

  pa_stream_state_t wait_stream_settled(Tap& tap) {
    // Waits for the stream to leave creating or unconnected, at most kCallBound in all across
    // wake-ups; on timeout UNCONNECTED is reported as CREATING so the caller treats it as a
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + kCallBound;
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(tap.slot->mutex);
        // The count is taken before the state is read, so a change between the two wakes the wait
        // at once instead of being missed.
        seen = tap.slot->state_changes;
      }
      pa_stream_state_t state;
      {
        LoopLock loop(tap.connection->loop());
        state = pa_stream_get_state(tap.stream);
      }
      if (state != PA_STREAM_CREATING && state != PA_STREAM_UNCONNECTED) return state;
      std::unique_lock lock(tap.slot->mutex);
      if (!tap.slot->state_cv.wait_until(lock, deadline, [&] { return tap.slot->state_changes != seen; })) {
        LoopLock loop(tap.connection->loop());
        state = pa_stream_get_state(tap.stream);
        return state == PA_STREAM_UNCONNECTED ? PA_STREAM_CREATING : state;
      }
    }
  }

  // Clears the stream's callbacks and disconnects it under the loop lock: from here on no callback
  // can reach the slot or the IO procedure's context. With `unref` the stream itself goes too.
  static void release_stream(Tap& tap, bool unref) {
    if (!tap.stream) return;
    LoopLock loop(tap.connection->loop());
    pa_stream_set_read_callback(tap.stream, nullptr, nullptr);
    tap.slot->capture_clock.cancel();
    // Disconnected only if it was connected and is still ready or creating; a failed or terminated
    // stream is left as it is.
    if (tap.connected) {
      const auto state = pa_stream_get_state(tap.stream);
      if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa_stream_disconnect(tap.stream);
      tap.connected = false;
    }
    if (unref) {
      // The state callback is cleared only when the stream goes; a released but kept stream still
      // counts state changes.
      pa_stream_set_state_callback(tap.stream, nullptr, nullptr);
      pa_stream_unref(tap.stream);
      tap.stream = nullptr;
    }
  }

  Tap* tap_by_uid(const std::string& uid) {
    for (auto& [id, tap] : taps_)
      if (fmt::format("{}:{}", kTapDeviceName, id) == uid) return &tap;
    return nullptr;
  }
  Tap* tap_by_aggregate(ObjectId device) {
    // 0 marks a tap with no aggregate, so it never names a device.
    if (device == 0) return nullptr;
    for (auto& [id, tap] : taps_)
      if (tap.aggregate == device) return &tap;
    return nullptr;
  }

  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
  std::map<std::string, SinkInfo> sink_names_;
  std::uint32_t output_rate_ = 0;  // of the default output last read
  std::map<ObjectId, Tap> taps_;
  ObjectId next_id_ = 0x40000000;
};

}  // namespace

// Each platform starts without a connection; the first call that needs one opens it.
std::shared_ptr<TapPlatform> make_pulse_platform() { return std::make_shared<PulsePlatform>(); }

}  // namespace voxmere::system_audio
