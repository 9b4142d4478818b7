#pragma once
// Microphone-use detection: while enabled, thread "mic-detect-poll" asks the sound server once a
// second whether any other process records from a microphone, and sends "meeting-signal" events
// ("mic-active" / "mic-released") whenever the answer changes.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "audio/pulse_client.h"
#include "protocol/protocol.h"
#include "util/thread.h"

namespace voxmere::mic_detection {

inline constexpr std::chrono::milliseconds kPollPeriod{1000};
// How long ending a listener waits for its thread; a scan stuck on the server is left to end on its
// own (its stop flag is raised, so it sends nothing more).
inline constexpr std::chrono::milliseconds kStopWait{1000};

// One server connection kept across scans (reopened when it drops).
class Scanner {
 public:
  // True when a process other than `self_pid` records from a source that is not a monitor, with a
  // stream that is not corked. Anything the server cannot answer counts as no.
  bool scan(long self_pid);

 private:
  std::unique_ptr<audio::pulse::Connection> connection_;
};

// One scan on a connection of its own.
bool scan_running(long self_pid);

void emit_signal(const protocol::EventSender& events, bool active);

// One scan as the poll thread makes it: true when another process records. Empty means the server's
// scanner (a `Scanner` owned by the thread); tests give their own.
using ScanFn = std::function<bool(long self_pid)>;

class Listener {
 public:
  struct Control {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable wake;
  };

  Listener(std::shared_ptr<Control> control, util::ThreadHandle thread);
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Raises stop, wakes the thread and waits for it, at most `kStopWait`.
  ~Listener();

 private:
  void end();
  std::shared_ptr<Control> control_;
  std::optional<util::ThreadHandle> thread_;
};

// Starts thread "mic-detect-poll"; none when it cannot be created.
std::optional<Listener> start(protocol::EventSender events, ScanFn scan = {});

class DetectionState {
 public:
  explicit DetectionState(ScanFn scan = {}) : scan_(std::move(scan)) {}
  // Ends the current listener (waiting for its thread, at most `kStopWait`), then starts a new one
  // when `enabled`.
  void set_enabled(bool enabled, const protocol::EventSender& events);
  bool enabled() const { return listener_.has_value(); }
  // The two halves of `set_enabled`, for an owner that ends the old listener outside its own lock.
  std::optional<Listener> take_listener() { return std::exchange(listener_, std::nullopt); }
  void start_listener(const protocol::EventSender& events);

 private:
  ScanFn scan_;
  std::optional<Listener> listener_;
};

}  // namespace voxmere::mic_detection
