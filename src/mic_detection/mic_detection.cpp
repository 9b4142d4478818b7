#include "mic_detection/mic_detection.h"

#include <unistd.h>

#include <unordered_set>

#include "util/log.h"

namespace voxmere::mic_detection {

bool Scanner::scan(long self_pid) {
  if (!connection_ || !connection_->alive()) {
    connection_.reset();
    auto opened = audio::pulse::Connection::open("voxmere-mic-detection");
    if (!opened) return false;
    connection_ = std::move(*opened);
  }
  auto sources = connection_->sources();
  auto outputs = sources ? connection_->source_outputs() : decltype(connection_->source_outputs())();
  if (!sources || !outputs) {
    connection_.reset();
    return false;
  }
  std::unordered_set<std::uint32_t> monitors;
  for (const auto& source : *sources) {
    if (source.monitor) monitors.insert(source.index);
  }
  for (const auto& output : *outputs) {
    // Module-owned streams (remaps, loopbacks) have no client; corked ones are paused.
    if (!output.client || output.corked || !output.process_id) continue;
    if (*output.process_id == self_pid) continue;
    // Recording what the computer plays (a screen recorder) is not a call using the microphone.
    if (monitors.count(output.source)) continue;
    return true;
  }
  return false;
}

bool scan_running(long self_pid) {
  Scanner scanner;
  return scanner.scan(self_pid);
}

void emit_signal(const protocol::EventSender& events, bool active) {
  protocol::send_event(events, protocol::Json{{"event", "meeting-signal"}, {"kind", active ? "mic-active" : "mic-released"}});
}

Listener::Listener(std::shared_ptr<Control> control, util::ThreadHandle thread)
    : control_(std::move(control)), thread_(std::move(thread)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    end();
    control_ = std::move(other.control_);
    thread_ = std::move(other.thread_);
    other.thread_.reset();
  }
  return *this;
}

Listener::~Listener() { end(); }

void Listener::end() {
  if (control_) {
    {
      std::lock_guard lock(control_->mutex);
      control_->stop.store(true);
    }
    control_->wake.notify_all();
  }
  if (thread_) {
    // A scan in progress ends within its own server bounds, which may be longer than a request may
    // wait: past `kStopWait` the thread is left to end on its own, sending nothing more.
    if (!thread_->join_for(kStopWait)) {
      log_speech("mic-detect-poll did not stop within {}ms; detaching", kStopWait.count());
    }
    thread_.reset();
  }
}

namespace {

void poll(const std::shared_ptr<Listener::Control>& control, const protocol::EventSender& events, long self_pid,
          const ScanFn& scan) {
  bool active = scan(self_pid);
  if (control->stop.load()) return;
  if (active) emit_signal(events, true);
  while (true) {
    if (control->stop.load()) return;
    {
      // A condition-variable sleep, so that switching detection off returns at once.
      std::unique_lock lock(control->mutex);
      control->wake.wait_for(lock, kPollPeriod, [&] { return control->stop.load(); });
    }
    if (control->stop.load()) return;
    bool now = scan(self_pid);
    if (control->stop.load()) return;
    if (now != active) {
      emit_signal(events, now);
      active = now;
    }
  }
}

}  // namespace

std::optional<Listener> start(protocol::EventSender events, ScanFn scan) {
  long self_pid = static_cast<long>(getpid());
  auto control = std::make_shared<Listener::Control>();
  if (!scan) {
    // The thread owns its scanner (and so the server connection kept across scans).
    scan = [scanner = std::make_shared<Scanner>()](long self) { return scanner->scan(self); };
  }
  auto thread = util::spawn_thread("mic-detect-poll", [control, events = std::move(events), self_pid,
                                                       scan = std::move(scan)] { poll(control, events, self_pid, scan); });
  if (!thread) return std::nullopt;
  return Listener(control, std::move(*thread));
}

void DetectionState::start_listener(const protocol::EventSender& events) { listener_ = start(events, scan_); }

void DetectionState::set_enabled(bool enabled, const protocol::EventSender& events) {
  listener_.reset();
  if (enabled) start_listener(events);
}

}  // namespace voxmere::mic_detection
